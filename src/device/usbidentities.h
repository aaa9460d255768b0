#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tevrix::device::library::detail::device {

// Device kinds as the C interface numbers them (tevrix_device_types).
enum class DeviceKind : uint32_t {
    Unknown = 0,
    Ovra96 = 1,
    OvraSolo = 2,
    Dorv96 = 3,
    OvraShared = 4, // the identity both absorbance readers enumerate under
    Dorv384 = 5,
    Sivo96 = 6,
};

struct UsbIdentity {
    uint16_t vid;
    uint16_t pid;
    DeviceKind kind;
};

inline constexpr uint16_t TEVRIX_USB_VENDOR_ID = 0x2E5A;

// The USB identities of the readers, in lookup order: every lookup takes the
// first row that matches. The single-sample absorbance reader and a 96-well
// absorbance reader in its bootloader share the first row and are told apart
// once opened; the fluorescence reader has two product ids. No row carries
// the 384-well luminescence kind.
inline constexpr std::array<UsbIdentity, 5> USB_DEVICE_IDS{{
    {TEVRIX_USB_VENDOR_ID, 0x0A40, DeviceKind::OvraShared},
    {TEVRIX_USB_VENDOR_ID, 0x0A96, DeviceKind::Ovra96},
    {TEVRIX_USB_VENDOR_ID, 0x0D96, DeviceKind::Dorv96},
    {TEVRIX_USB_VENDOR_ID, 0x0F96, DeviceKind::Sivo96},
    {TEVRIX_USB_VENDOR_ID, 0x0F97, DeviceKind::Sivo96},
}};

// The kind of the first row with this identity.
constexpr DeviceKind kindFromVidPid(uint16_t vid, uint16_t pid)
{
    for (const auto &row : USB_DEVICE_IDS) {
        if (row.vid == vid && row.pid == pid) {
            return row.kind;
        }
    }
    return DeviceKind::Unknown;
}

// The first row of a kind (the 384-well kind has none).
constexpr std::optional<UsbIdentity> firstIdentityOf(DeviceKind kind)
{
    for (const auto &row : USB_DEVICE_IDS) {
        if (row.kind == kind) {
            return row;
        }
    }
    return std::nullopt;
}

} // namespace tevrix::device::library::detail::device
