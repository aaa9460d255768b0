#pragma once

#include <cstdint>
#include <functional>

#include "api/tevrixdevicelibrary.h"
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
// the device object itself calls (the data-field write) and the last
// protocol error.
//
// Threads: writeDeviceField on any thread (the device object calls it on the
// protocol thread); its completion runs on the protocol thread.
// getDeviceError on callers' threads. Lives as long as its device object,
// which owns it.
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

    // The code the device's last protocol error left, at once and without a
    // request: 3 for a null pointer, 2 (nothing written) while the transport
    // is not open.
    tevrix_error_code getDeviceError(uint32_t *error) const;

    HidSerialDevice &device() const { return m_device; }
    ApiMemory &memory() const { return m_memory; }

private:
    HidSerialDevice &m_device;
    ApiMemory &m_memory;
};

} // namespace tevrix::device::library::detail::device::features
