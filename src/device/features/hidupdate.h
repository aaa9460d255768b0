#pragma once

#include <atomic>
#include <cstdint>

#include "api/tevrixdevicelibrary.h"

namespace tvx::devices::tevrix::hid::report {
class ProtocolHandler;
}

namespace tevrix::device::library::detail::device {
class HidSerialDevice;
}

namespace tevrix::device::library::detail::device::features {

// The update feature of one device object. For now it keeps what every
// initialisation tells it: the detected kind and the USB product id, from
// which the update takes its defaults.
//
// Threads: setDeviceType on the protocol thread (inside an initialisation);
// the accessors on any thread.
class HidUpdate {
public:
    HidUpdate(HidSerialDevice &device, tvx::devices::tevrix::hid::report::ProtocolHandler &handler)
        : m_device(device), m_handler(handler)
    {
    }
    HidUpdate(const HidUpdate &) = delete;
    HidUpdate &operator=(const HidUpdate &) = delete;

    void setDeviceType(tevrix_device_types kind, uint16_t productId)
    {
        m_kind = kind;
        m_productId = productId;
    }

    tevrix_device_types deviceType() const { return m_kind; }
    uint16_t productId() const { return m_productId; }

    HidSerialDevice &device() const { return m_device; }
    tvx::devices::tevrix::hid::report::ProtocolHandler &protocolHandler() const { return m_handler; }

private:
    HidSerialDevice &m_device;
    tvx::devices::tevrix::hid::report::ProtocolHandler &m_handler;
    // atomic: written on the protocol thread, read anywhere.
    std::atomic<tevrix_device_types> m_kind{TEVRIX_DEVICE_TYPE_UNKNOWN};
    std::atomic<uint16_t> m_productId{0};
};

} // namespace tevrix::device::library::detail::device::features
