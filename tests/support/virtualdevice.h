#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commandfirmware.h"
#include "measurementfirmware.h"
#include "virtualdatafields.h"
#include "virtualreader.h"

namespace tvx::test {

// Which of its two programs a reader runs.
enum class DeviceMode {
    Application,
    Bootloader,
};

// One whole reader of a kind: the firmware models assembled as the reader
// runs them in its application or its bootloader, and the USB identity it
// shows in that mode. A reboot (report 0x100, or any firmware that calls
// reboot()) fires the reboot hook; whoever plays the USB bus decides when the
// reader leaves and comes back, and calls switchMode then. The model and the
// settings made through this class survive reboots; faults scripted on the
// VirtualReader last until the firmware restarts.
//
// Not thread-safe on its own: the owner serialises every call, the
// firmware's included.
class VirtualDevice {
public:
    using RebootHook = std::function<void()>;

    VirtualDevice(ReaderKind kind, std::string serial, DeviceMode mode = DeviceMode::Application);
    ~VirtualDevice();
    VirtualDevice(const VirtualDevice &) = delete;
    VirtualDevice &operator=(const VirtualDevice &) = delete;

    ReaderKind kind() const { return m_kind; }
    DeviceMode mode() const { return m_mode; }
    const std::string &serial() const { return m_serial; }

    // The USB identity of the current mode, taken from the library's table.
    uint16_t vid() const;
    uint16_t pid() const;
    // Empty when the reader shows no serial number in this mode.
    std::optional<std::string> usbSerial() const;

    VirtualReader &reader();
    ReaderModel &model() { return *m_model; }
    // Null in the bootloader and for kinds without the measurement.
    MeasurementFirmware *measurement();

    // Restarts the firmware in the given mode.
    void switchMode(DeviceMode mode);
    void setRebootHook(RebootHook hook) { m_rebootHook = std::move(hook); }
    // The firmware restarts: fires the reboot hook.
    void reboot();

    // Settings of the current mode, kept across its restarts.
    void setField(uint16_t id, VirtualDataFields::Field field);
    void setFieldText(uint16_t id, const std::string &text);
    void setFieldNumber(uint16_t id, uint32_t value);
    void removeField(uint16_t id);
    void setSupportedReports(std::vector<uint16_t> ids);
    void setApiVersion(uint32_t version);
    void setPlates(std::size_t plates);

    // For the main-image firmware of the bootloader: what the reader shows
    // after the next main image was written.
    std::string chipName = "STM32H7";
    std::optional<std::array<uint32_t, 6>> versionsAfterMainImage;

    // The report ids the reader lists by default in a mode.
    static std::vector<uint16_t> defaultReports(ReaderKind kind, DeviceMode mode);
    // The text of data field 4 in a mode; empty when the field is missing.
    static std::string versionText(ReaderKind kind, DeviceMode mode);
    static std::optional<ReaderKind> kindFromName(const std::string &name);
    static const char *name(ReaderKind kind);

private:
    struct Firmware;
    struct Settings {
        std::optional<std::vector<uint16_t>> reports;
        std::optional<uint32_t> apiVersion;
        std::map<uint16_t, std::optional<VirtualDataFields::Field>> fields;
        std::size_t plates = 1;
    };

    void build();
    Settings &settings() { return m_settings[static_cast<int>(m_mode)]; }

    ReaderKind m_kind;
    std::string m_serial;
    DeviceMode m_mode;
    std::shared_ptr<ReaderModel> m_model;
    std::array<Settings, 2> m_settings;
    RebootHook m_rebootHook;
    std::unique_ptr<Firmware> m_firmware;
};

} // namespace tvx::test
