#pragma once

#include <cstdint>
#include <functional>

#include "hid/report/report.h"
#include "hid/report/request/datafields.h"

namespace tevrix::device::library::detail {
class ApiMemory;
}

namespace tevrix::device::library::detail::device {
class HidSerialDevice;
}

namespace tevrix::device::library::detail::device::features {

// The device values feature of one device object. For now it carries what
// the device object itself calls: the data-field write.
//
// Threads: writeDeviceField on any thread (the device object calls it on the
// protocol thread); its completion runs on the protocol thread. Lives as long
// as its device object, which owns it.
class HidDeviceValues {
public:
    using ReturnCode = tvx::devices::tevrix::hid::report::Report::ReturnCode;
    using FieldValue = tvx::devices::tevrix::hid::report::request::DataFieldValue;
    // Takes the write's return code; may be empty.
    using WriteDone = std::function<void(ReturnCode)>;

    HidDeviceValues(HidSerialDevice &device, ApiMemory &memory);
    HidDeviceValues(const HidDeviceValues &) = delete;
    HidDeviceValues &operator=(const HidDeviceValues &) = delete;

    // Reads the field first, so that the write carries the field's
    // description as the device gave it, then writes the value into it. A
    // failed read ends there with the read's code.
    void writeDeviceField(uint16_t fieldId, const FieldValue &value, WriteDone done) const;

    HidSerialDevice &device() const { return m_device; }
    ApiMemory &memory() const { return m_memory; }

private:
    HidSerialDevice &m_device;
    ApiMemory &m_memory;
};

} // namespace tevrix::device::library::detail::device::features
