// Feeds arbitrary bytes to applyRetarget in two ways and checks the promises
// of the result:
// - as a packed image, aimed at both of the bases its header names;
// - as the parts of one (bases, CRC B, site count, plain image, plain site
//   table), which the harness compresses and wraps in a header with valid CRCs,
//   so that mutations reach the site table and the relocation behind the
//   checksums and zlib streams.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hid/feature/retarget.h"
#include "hid/report/logging.h"
#include "updatefixtures.h"

using tvx::devices::tevrix::hid::feature::applyRetarget;
using tvx::devices::tevrix::hid::feature::RetargetResult;

namespace {

std::uint32_t le32(const std::uint8_t *at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void expect(bool promise)
{
    if (!promise) {
        __builtin_trap();
    }
}

void checkResult(const RetargetResult &result, std::uint32_t target, std::uint32_t imageSize)
{
    expect(result.error >= RetargetResult::Success && result.error <= RetargetResult::InflateFailed);
    if (result.error != RetargetResult::Success) {
        expect(result.image.empty() && result.from == 0 && result.to == 0 && result.sites == 0);
        return;
    }
    expect(result.image.size() == imageSize && result.to == target);
}

// Layout of the input: base A, base B, CRC B (32 bits each), site count and
// image length (16 bits each), then the image and after it the site table.
void fuzzBuiltImage(const std::uint8_t *data, std::size_t size)
{
    constexpr std::size_t PARTS_AT = 16;
    if (size < PARTS_AT) {
        return;
    }
    const auto *bytes = reinterpret_cast<const char *>(data);
    const std::size_t imageSize = std::min<std::size_t>(data[14] | data[15] << 8, size - PARTS_AT);
    tvx::test::PackedImage packed;
    packed.baseA = le32(data);
    packed.baseB = le32(data + 4);
    packed.imageCrcB = le32(data + 8);
    packed.setImage(tvx::test::Bytes(bytes + PARTS_AT, bytes + PARTS_AT + imageSize));
    packed.setSiteTable(tvx::test::Bytes(bytes + PARTS_AT + imageSize, bytes + size),
                        static_cast<std::uint32_t>(data[12] | data[13] << 8));
    const std::uint32_t slot = packed.imageSize == 0 ? 1 : packed.imageSize;
    checkResult(applyRetarget(packed.serialize(), packed.baseB, slot), packed.baseB, packed.imageSize);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hid_logger_function = nullptr; // the fuzzer's own output only
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::vector<char> packed(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
    std::uint32_t baseA = 0;
    std::uint32_t imageSize = 0;
    std::uint32_t baseB = 0;
    if (size >= 36) {
        baseA = le32(data + 16);
        imageSize = le32(data + 20);
        baseB = le32(data + 32);
    }
    checkResult(applyRetarget(packed, baseA, 0xFFFFFFFF), baseA, imageSize);
    checkResult(applyRetarget(packed, baseB, imageSize), baseB, imageSize);
    fuzzBuiltImage(data, size);
    return 0;
}
