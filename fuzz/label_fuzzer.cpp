// Feeds arbitrary text to the label readers the device information takes its
// serial and reference numbers with, and checks what they give against the
// label's patterns. Through a device exchange the text arrives only inside a
// well-formed data-field reply, which few mutations keep whole.

#include <cstddef>
#include <cstdint>
#include <string>

#include "device/features/devicelabel.h"
#include "labelpatterns.h"

namespace features = tevrix::device::library::detail::device::features;

namespace {

// The patterns' matcher recurses once per character it takes: beyond this
// the readers run on their own.
constexpr std::size_t kComparedUpTo = 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const tvx::test::LabelPatterns patterns;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string serial = features::serialFromLabel(text);
    const std::string reference = features::referenceFromLabel(text);
    if (size <= kComparedUpTo && (serial != patterns.serial(text) || reference != patterns.reference(text))) {
        __builtin_trap();
    }
    return 0;
}
