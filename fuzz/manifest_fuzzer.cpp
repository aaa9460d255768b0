// Feeds arbitrary bytes to the manifest reader as the content of "manifest.json".

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hid/feature/fwupdate.h"
#include "hid/report/logging.h"

using tvx::devices::tevrix::hid::feature::FwUpdate;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hid_logger_function = nullptr; // the fuzzer's own output only
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::vector<char> content(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
    const auto manifest = FwUpdate::readManifestContent(content);
    if (manifest) {
        for (const auto &image : manifest->stmUpdates) {
            if (image.maxFlashSize != 0 || !image.file.content.empty()) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
