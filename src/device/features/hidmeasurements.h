#pragma once

namespace tevrix::device::library::detail {
class ApiMemory;
}

namespace tevrix::device::library::detail::device {
class HidSerialDevice;
}

namespace tevrix::device::library::detail::device::features {

// The measurement feature of one device object: absorbance, luminescence and
// fluorescence measurements turned into the caller's records. Built by the
// device object with itself and the record registry; its operations come
// with the measurement exports.
class HidMeasurements {
public:
    HidMeasurements(HidSerialDevice &device, ApiMemory &memory) : m_device(device), m_memory(memory) {}
    HidMeasurements(const HidMeasurements &) = delete;
    HidMeasurements &operator=(const HidMeasurements &) = delete;

    HidSerialDevice &device() const { return m_device; }
    ApiMemory &memory() const { return m_memory; }

private:
    HidSerialDevice &m_device;
    ApiMemory &m_memory;
};

} // namespace tevrix::device::library::detail::device::features
