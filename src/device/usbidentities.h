#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "api/tevrixdevicelibrary.h"

namespace tevrix::device::library::detail::device {

struct UsbIdentity {
    uint16_t vid;
    uint16_t pid;
    tevrix_device_types kind;
};

inline constexpr uint16_t TEVRIX_USB_VENDOR_ID = 0x2E5A;

// The USB identities of the readers, in lookup order: every lookup takes the
// first row that matches. The single-sample absorbance reader and a 96-well
// absorbance reader in its bootloader share the first row and are told apart
// once opened; the fluorescence reader has two product ids. No row carries
// the 384-well luminescence kind.
inline constexpr std::array<UsbIdentity, 5> USB_DEVICE_IDS{{
    {TEVRIX_USB_VENDOR_ID, 0x0A40, TEVRIX_DEVICE_TYPE_OVRA_SHARED},
    {TEVRIX_USB_VENDOR_ID, 0x0A96, TEVRIX_DEVICE_TYPE_OVRA96},
    {TEVRIX_USB_VENDOR_ID, 0x0D96, TEVRIX_DEVICE_TYPE_DORV96},
    {TEVRIX_USB_VENDOR_ID, 0x0F96, TEVRIX_DEVICE_TYPE_SIVO96},
    {TEVRIX_USB_VENDOR_ID, 0x0F97, TEVRIX_DEVICE_TYPE_SIVO96},
}};

// The kind of the first row with this identity.
constexpr tevrix_device_types kindFromVidPid(uint16_t vid, uint16_t pid)
{
    for (const auto &row : USB_DEVICE_IDS) {
        if (row.vid == vid && row.pid == pid) {
            return row.kind;
        }
    }
    return TEVRIX_DEVICE_TYPE_UNKNOWN;
}

// The first row of a kind (the 384-well kind has none).
constexpr std::optional<UsbIdentity> firstIdentityOf(tevrix_device_types kind)
{
    for (const auto &row : USB_DEVICE_IDS) {
        if (row.kind == kind) {
            return row;
        }
    }
    return std::nullopt;
}

} // namespace tevrix::device::library::detail::device
