// Feeds arbitrary bytes to applyRetarget in two ways and checks the promises
// of the result:
// - as a packed image, aimed at both of the bases its header names;
// - as the parts of one (bases, CRC B, site count, plain image, plain site
//   table), which the harness compresses and wraps in a header with valid CRCs,
//   so that mutations reach the site table and the relocation behind the
//   checksums and zlib streams.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <zlib.h>

#include "hid/feature/retarget.h"
#include "hid/report/logging.h"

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

void putLe32(std::vector<char> &out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

std::vector<char> compress(const std::uint8_t *data, std::size_t size)
{
    uLongf length = compressBound(static_cast<uLong>(size));
    std::vector<char> out(length);
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &length, data, static_cast<uLong>(size), 1) != Z_OK) {
        std::abort();
    }
    out.resize(length);
    return out;
}

std::uint32_t crc(const void *data, std::size_t size)
{
    return static_cast<std::uint32_t>(crc32(0, static_cast<const Bytef *>(data), static_cast<uInt>(size)));
}

// Layout of the input: base A, base B, CRC B (32 bits each), site count and
// image length (16 bits each), then the image and after it the site table.
void fuzzBuiltImage(const std::uint8_t *data, std::size_t size)
{
    constexpr std::size_t PARTS_AT = 16;
    if (size < PARTS_AT) {
        return;
    }
    const std::uint32_t baseA = le32(data);
    const std::uint32_t baseB = le32(data + 4);
    const std::uint32_t crcB = le32(data + 8);
    const std::uint32_t siteCount = static_cast<std::uint32_t>(data[12] | data[13] << 8);
    const std::size_t imageSize = std::min<std::size_t>(static_cast<std::size_t>(data[14] | data[15] << 8), size - PARTS_AT);
    const std::uint8_t *image = data + PARTS_AT;
    const std::uint8_t *table = image + imageSize;
    const std::size_t tableSize = size - PARTS_AT - imageSize;

    const std::vector<char> packedImage = compress(image, imageSize);
    const std::vector<char> packedTable = compress(table, tableSize);
    std::vector<char> packed{'T', 'V', 'X', 'R', 'E', 'T', 'G', 'T', 1, 0, 0, 0};
    for (const std::uint32_t field : {std::uint32_t{52}, baseA, static_cast<std::uint32_t>(imageSize), crc(image, imageSize),
                                      static_cast<std::uint32_t>(packedImage.size()), baseB, crcB, siteCount,
                                      static_cast<std::uint32_t>(packedTable.size())}) {
        putLe32(packed, field);
    }
    putLe32(packed, crc(packed.data(), packed.size()));
    packed.insert(packed.end(), packedImage.begin(), packedImage.end());
    packed.insert(packed.end(), packedTable.begin(), packedTable.end());

    const auto size32 = static_cast<std::uint32_t>(imageSize);
    checkResult(applyRetarget(packed, baseB, size32 == 0 ? 1 : size32), baseB, size32);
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
