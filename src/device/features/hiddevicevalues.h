#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/tevrixdevicelibrary.h"
#include "hid/report/report.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/status.h"

namespace tevrix::device::library::detail {
class ApiMemory;
}

namespace tevrix::device::library::detail::device {
class HidSerialDevice;
}

namespace tevrix::device::library::detail::device::features {

// The device values feature of one device object: status, identity texts,
// environment, slot, uptime and the model flags, the last protocol error,
// the capability queries that go with them, and three helpers the device
// object and the measurements use (a decoded status request, a data-field
// read into a text, a data-field write). It keeps nothing between calls:
// every operation carries its state in its task and callbacks.
//
// Threads: the operations and queries on callers' threads (never on the
// device's own threads: some wait for a task); their tasks on the task
// worker; completions on the protocol thread (on the task worker for a
// request its command refuses at once). Outputs are written before the
// answer is set. Lives as long as its device object, which owns it.
class HidDeviceValues {
public:
    using ReturnCode = tvx::devices::tevrix::hid::report::Report::ReturnCode;
    using FieldValue = tvx::devices::tevrix::hid::report::request::DataFieldValue;
    using StatusResult = tvx::devices::tevrix::hid::report::request::Status::StatusResult;
    // Takes the write's return code; may be empty.
    using WriteDone = std::function<void(ReturnCode)>;
    // Takes the request's return code and, on success, the decoded status.
    using StatusDone = std::function<void(ReturnCode, std::optional<StatusResult>)>;
    // Takes whether the read succeeded; may be null.
    using ReadDone = std::shared_ptr<const std::function<void(bool)>>;
    // Receives the text a read found, after the transform.
    using TextSink = std::function<void(const std::string &)>;
    using TextTransform = std::function<std::string(const std::string &)>;

    HidDeviceValues(HidSerialDevice &device, ApiMemory &memory);
    HidDeviceValues(const HidDeviceValues &) = delete;
    HidDeviceValues &operator=(const HidDeviceValues &) = delete;

    std::future<tevrix_error_code> getDeviceStatus(tevrix_device_state *state);
    // Only records of the registry's device-information storage.
    std::future<tevrix_error_code> getDeviceInfo(tevrix_device_info_t *info);
    std::future<tevrix_error_code> getTemperature(float *temperature);
    std::future<tevrix_error_code> getHumidity(float *humidity);
    std::future<tevrix_error_code> getReadoutOrientation(tevrix_device_readout_orientation *orientation);
    std::future<tevrix_error_code> getSlotStatus(tevrix_device_slot_state *slot);
    std::future<tevrix_error_code> getUptime(uint32_t *uptime);
    // Waits on the caller's thread for partsAlignedSupported first.
    std::future<tevrix_error_code> getPartsAligned(bool *aligned);
    // The code and whether the device is initialised without an error.
    std::future<std::pair<tevrix_error_code, bool>> getInitialized();
    // May need a data-field read from the device.
    std::future<bool> partsAlignedSupported() const;
    // The code the device's last protocol error left, at once and without a
    // request: 3 for a null pointer, 2 (nothing written) while the transport
    // is not open.
    tevrix_error_code getDeviceError(uint32_t *error) const;

    bool temperatureSupported() const;
    bool humiditySupported() const;
    bool readoutOrientationSupported() const;
    bool slotStatusSupported() const;
    bool uptimeSupported() const;
    bool initializedSupported() const;

    // A status request sent at once.
    void requestStatusReport(StatusDone &&done) const;
    // Reads a data field; a text value goes through the transform (when
    // given) to the sink, any other value is dropped. Then done (when not
    // null) hears whether the read succeeded.
    void readDeviceField(uint16_t fieldId, TextSink sink, ReadDone done, TextTransform transform = {}) const;
    // Reads the field first, so that the write carries the field's
    // description as the device gave it, then writes the value into it. A
    // failed read ends there with the read's code.
    void writeDeviceField(uint16_t fieldId, const FieldValue &value, WriteDone done) const;

    HidSerialDevice &device() const { return m_device; }
    ApiMemory &memory() const { return m_memory; }

private:
    tevrix_device_types kind() const;

    HidSerialDevice &m_device;
    ApiMemory &m_memory;
};

} // namespace tevrix::device::library::detail::device::features
