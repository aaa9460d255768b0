#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootloaderfirmware.h"
#include "commandfirmware.h"
#include "flashslotfirmware.h"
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
// shows in that mode. The bootloader runs VirtualBootloader (the application
// takes its wireless-module transfer too); a reader with flash slots runs
// VirtualFlashSlots in its application. A reboot (report 0x100, or any
// firmware that calls reboot()) fires the reboot hook; whoever plays the USB
// bus decides when the reader leaves and comes back, and calls restart then.
// The model, the settings made through this class, the flash slots and what
// the transfers wrote survive reboots; faults scripted on the VirtualReader,
// the bootloader or the slots last until the firmware restarts.
//
// Not thread-safe on its own: the owner serialises every call, the
// firmware's included.
class VirtualDevice {
public:
    using RebootHook = std::function<void()>;

    VirtualDevice(ReaderKind kind, std::string serial, DeviceMode mode = DeviceMode::Application,
                  bool flashSlots = false);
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
    VirtualBootloader &bootloader();
    // Null unless the application runs from one of two flash slots.
    VirtualFlashSlots *flashSlots();
    bool hasFlashSlots() const { return m_hasFlashSlots; }
    // The application runs from one of two flash slots and lists them.
    void setFlashSlots(bool flashSlots);
    // How often report 0x100 reached the firmware since it last restarted.
    int rebootRequests() const;

    // Restarts the firmware in the given mode.
    void switchMode(DeviceMode mode);
    // The firmware restarts after a reboot: in the application when a flash
    // slot was prepared for it (that slot runs then), otherwise in the other
    // program. A main image taken since the last start (by the bootloader,
    // or into a flash slot that runs now) and wireless-module images bring
    // the versions of what the reader runs then. Answers the mode it
    // restarted in.
    DeviceMode restart();
    // The firmware restarts after the reader lost its power: in the program
    // it ran, or in the application from a flash slot prepared for the next
    // start. Answers the mode it restarted in.
    DeviceMode powerCycle();
    void setRebootHook(RebootHook hook) { m_rebootHook = std::move(hook); }
    // The firmware asks for a restart: fires the reboot hook.
    void reboot();

    // What the transfers wrote, across restarts: the last main image the
    // bootloader took, and every wireless-module region in order.
    std::vector<uint8_t> mainImageWritten() const;
    std::vector<VirtualBootloader::EspWrite> espWritten() const;

    // Settings of the current mode, kept across its restarts.
    void setField(uint16_t id, VirtualDataFields::Field field);
    void setFieldText(uint16_t id, const std::string &text);
    void setFieldNumber(uint16_t id, uint32_t value);
    void removeField(uint16_t id);
    void setSupportedReports(std::vector<uint16_t> ids);
    // The report ids the reader lists in its current mode.
    std::vector<uint16_t> supportedReports();
    void setApiVersion(uint32_t version);
    // The same for a mode, whichever runs now.
    void setApiVersion(DeviceMode mode, uint32_t version);
    void setPlates(std::size_t plates);
    // The next time the firmware starts in the mode, it refuses its first
    // `times` requests of the report with the code.
    void nackAtNextStart(DeviceMode mode, uint16_t reportId, uint16_t code, int times);

    // What a reader of the kind reports by default, in both modes: the
    // reference number (data field 8), the main and wireless chip names
    // (fields 10 and 12) and the versions (sys, stm, stmDev, esp, espDev,
    // stmBoot). Update packages for virtual readers are made to match them.
    static std::string referenceNumber(ReaderKind kind);
    // The label (data field 3): the product, then the serial number and the
    // reference number, each after its label ("SN: ", "REF: "), so that the
    // serial number read from it is the one the reader shows on the bus.
    std::string label() const;
    static constexpr char kStmRevision[] = "r2040";
    static constexpr char kEspRevision[] = "e0102";
    static std::array<uint32_t, 6> defaultVersions();
    // What such a reader reports once it runs the images of an update
    // package made for it (tvx_make_update_package): sys and stm (the main
    // image's) and esp (the wireless module's) one step above the defaults,
    // release builds.
    static std::array<uint32_t, 6> updatedVersions();

    // The main chip's name (data field 10) from the next restart on.
    std::string chipName = kStmRevision;
    // What the reader reports once it starts after the next main image was
    // written (by the bootloader, or into a flash slot that then runs); none:
    // the package's main image as a release build (sys and stm of
    // updatedVersions, stmDev 0), the rest as it was.
    std::optional<std::array<uint32_t, 6>> versionsAfterMainImage;
    // The wireless module's version once the reader starts after
    // wireless-module images were written (espDev 0).
    uint32_t moduleVersionAfterImage = updatedVersions()[3];

    // The report ids the reader lists by default in a mode.
    static std::vector<uint16_t> defaultReports(ReaderKind kind, DeviceMode mode, bool flashSlots = false);
    // The text of data field 4 in a mode; empty when the field is missing.
    static std::string versionText(ReaderKind kind, DeviceMode mode);
    static std::optional<ReaderKind> kindFromName(const std::string &name);
    static const char *name(ReaderKind kind);

private:
    struct Firmware;
    struct Nack {
        uint16_t reportId;
        uint16_t code;
        int times;
    };
    struct Settings {
        std::optional<std::vector<uint16_t>> reports;
        std::optional<uint32_t> apiVersion;
        std::map<uint16_t, std::optional<VirtualDataFields::Field>> fields;
        std::size_t plates = 1;
        // Taken by the next start in the mode.
        std::vector<Nack> nacksAtStart;
    };

    // Restarts the firmware in `next`, unless a prepared flash slot takes
    // over; a new main image brings the versions set for it.
    DeviceMode startAgain(DeviceMode next);
    void build();
    // Keeps what the firmware about to be replaced wrote.
    void keepWritten();
    Settings &settings() { return settings(m_mode); }
    Settings &settings(DeviceMode mode) { return m_settings[static_cast<int>(mode)]; }

    ReaderKind m_kind;
    std::string m_serial;
    DeviceMode m_mode;
    bool m_hasFlashSlots;
    std::shared_ptr<ReaderModel> m_model;
    std::array<Settings, 2> m_settings;
    RebootHook m_rebootHook;
    std::vector<VirtualFlashSlots::Slot> m_slots;
    std::vector<uint8_t> m_mainImage;
    std::vector<VirtualBootloader::EspWrite> m_espWrites;
    std::unique_ptr<Firmware> m_firmware;
};

} // namespace tvx::test
