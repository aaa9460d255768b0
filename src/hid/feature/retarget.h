#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx::devices::tevrix::hid::feature {

struct RetargetResult {
    enum Code : std::int32_t {
        Success = 0,
        BadMagic = 1,         // shorter than the header, or not the magic
        BadFormat = 2,        // format version not 1, reserved field not 0
        BadHeader = 3,        // header size, header CRC or total length wrong
        BadImage = 4,         // inflated image of the wrong size or with the wrong CRC A
        BadSiteTable = 5,     // site table inconsistent with itself or with the image
        UnknownTarget = 6,    // target is neither base address A nor B
        CrcBMismatch = 7,     // relocated image does not have CRC B
        BaseMismatch = 8,     // base addresses differ in their low 16 bits
        TargetTooSmall = 9,   // target slot smaller than the image
        TargetSizeZero = 10,  // target slot of size 0
        InflateFailed = 11,   // a compressed part cannot be inflated within its limit
    };

    std::int32_t error = Success;
    std::vector<char> image; // the image for the target slot; empty on error
    std::uint32_t from = 0;  // base address A
    std::uint32_t to = 0;    // the address the image now runs at
    std::uint32_t sites = 0; // number of sites shifted
};

// Largest plain image inflated from a packed image, whatever its header
// claims; it matches the largest image entry taken from a package.
inline constexpr std::size_t MAX_RETARGET_IMAGE_SIZE = std::size_t{64} << 20;

// Checks a packed image and returns the plain image for the flash slot at
// targetAddress (base address A or B of the packed image) of targetSize bytes.
// Every fault of the packed image or the slot is a code; nothing is thrown for
// bad data.
RetargetResult applyRetarget(const std::vector<char> &packedImage, std::uint32_t targetAddress,
                             std::uint32_t targetSize);

} // namespace tvx::devices::tevrix::hid::feature
