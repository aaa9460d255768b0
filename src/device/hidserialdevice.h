#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "api/tevrixdevicelibrary.h"
#include "device/hidworker.h"
#include "device/timings.h"

namespace tvx::devices::tevrix::hid::report::request {
class RequestReport;
}

namespace tevrix::device::library::detail::device {

class ApiWorker;
class BusClaim;

namespace features {
class HidDeviceValues;
class HidMeasurements;
class HidUpdate;
} // namespace features

class DeviceApiToNew : public std::runtime_error {
public:
    DeviceApiToNew() : std::runtime_error("The device is too new for this interface.") {}
};

class DeviceDisconnected : public std::runtime_error {
public:
    DeviceDisconnected() : std::runtime_error("The connection to the device was lost during initialisation.") {}
};

// What opening does about the bootloader.
enum class OpenMode : int {
    // A device found in its bootloader is rebooted into its application.
    Application = 0,
    // A device found in its application is rebooted into its bootloader.
    Bootloader = 1,
    // No reboot (the reconnect after a reboot).
    Unchanged = 2,
};

class HidSerialDevicePrivate;

// One open reader: its protocol engine with the report classes of its kind,
// its feature objects, its task worker and its USB transport, which it
// creates, replaces around every reboot and drops. The constructor opens the
// device and returns it open, or throws. Its bus claim tells the other
// sessions which reader is its own, also while it reboots; a restart into
// or out of a bootloader that shows no serial number (the 96-well
// absorbance reader's) waits for the process's reboot turn first. From the
// moment a restart begins the device answers as one whose reader restarts
// (isOpen false).
//
// Threads: the constructor runs on the opening caller's thread; the
// accessors, isOpen, error and deviceInformation on any thread. Each device
// runs three threads: the HID I/O thread (the transport), the protocol
// thread (every completion callback, the error callback and the reboot
// callbacks run there) and the task worker (features' tasks, the heartbeat,
// dropping and reopening the transport); a restart that waits for a reboot
// turn waits on a fourth, for as long as the wait lasts. Whoever holds the
// last std::shared_ptr destroys it on its own thread, which must be none of
// the device's (no task or callback owns its device); what the close leaves
// unrun (a reconnect's next step, a feature's task) answers its caller there,
// as failed.
class HidSerialDevice {
public:
    // One attached reader.
    struct Device {
        tevrix_device_types type = TEVRIX_DEVICE_TYPE_UNKNOWN;
        std::string serial; // UTF-8
        uint16_t vid = 0;
        uint16_t pid = 0;
    };
    // One attached reader as an enumeration lists it, with hidapi's path of
    // its entry.
    struct Listed {
        Device device;
        std::string path;
    };

    // How a device asks the program's other sessions about an entry.
    struct BusQuery {
        // The entry shows the serial number of the asking device's reader,
        // as its ReaderMatch answers (ReaderMatch::showsThisSessionsSerial).
        bool showsAskersSerial = false;
        // Not null: when no other session holds the entry, this claim
        // reserves it in the same step, so that no two sessions take one
        // reader.
        BusClaim *taker = nullptr;
    };
    // True for an attached USB entry that another open device holds: a
    // connect never opens it. Called on the HID I/O thread of a connect.
    using HeldElsewhere = std::function<bool(const UsbEntry &, const BusQuery &)>;
    // How a device meets the program's other sessions on the bus.
    struct SharedBus {
        SharedBus() = default;
        SharedBus(HeldElsewhere held) : heldElsewhere(std::move(held)) {}

        HeldElsewhere heldElsewhere;
        // The device saw its reader leave the entry, before it closed its
        // handle on it (until then no other device can take the entry's
        // node): a session that listed the entry as another reader learns
        // that its path is vacant. Called on the device's HID I/O thread.
        std::function<void(const UsbEntry &)> readerLeft;
        // Requested when the process unloads the library: from then on the
        // device is marked as at its close, so it begins no restart, a
        // restart waiting for its turn ends unsent and a search ends within
        // one attempt; a device still being opened fails at the next of
        // these steps, or before it opens its reader. The stop's caller runs
        // the mark, briefly, on its own thread.
        std::stop_token unloading;
    };

    // Opens the device described (its type is not used: the kind is
    // detected). Throws DeviceNotFound when the reader is not attached,
    // DeviceApiToNew when its protocol is too new, DeviceDisconnected when
    // its initialisation or the reboot the mode asks for failed, or the
    // process's unload stopped it (see SharedBus::unloading). The claim,
    // when given, is the one a registry of sessions keeps for the device:
    // when it names the entry an enumeration chose, only that entry is
    // opened; it is released once the device object is gone.
    HidSerialDevice(const Device &device, OpenMode mode, SharedBus bus = {}, const Timings &timings = {},
                    std::shared_ptr<BusClaim> claim = {});
    ~HidSerialDevice();
    HidSerialDevice(const HidSerialDevice &) = delete;
    HidSerialDevice &operator=(const HidSerialDevice &) = delete;

    ProtocolHandler &protocolHandler();
    ApiWorker &apiWorker();
    features::HidDeviceValues &deviceValues();
    features::HidMeasurements &measurements();
    features::HidUpdate &updateFeature();

    // The first step of closing, for a closer of several devices that pauses
    // once for all of them: while the transport is open the heartbeat is
    // switched off, and the answer is how long to pause, for the task worker
    // to send the switch-off, before the reader is let go; zero without an
    // open transport.
    std::chrono::milliseconds switchHeartbeatOff();
    // Lets the reader go for good while others may still hold the device:
    // every request still pending is answered Cancelled, a reconnect under
    // way gives up, and from then on the device answers as one whose
    // connection was lost. The future is ready once the transport is gone
    // (its thread joined, the USB device closed) and every pending request
    // answered; the device's own threads do both, so the closer can bound
    // its wait: one stuck in a blocking call never holds it for good. The
    // threads end when the last holder destroys the device. Not for the
    // device's own threads.
    std::future<void> disconnect();

    // A transport exists and is open, and no restart is under way.
    bool isOpen() const;
    // True from the moment a restart begins (after a measurement in flight
    // has its answer) until its reconnect has its outcome (the reader back
    // and its start-up over, or none found), or until the restart ends with
    // the transport kept: held back, or its request failed without going
    // out or unanswered. False while no restart runs.
    bool restartUnderWay() const;
    // The device let its reader go for not answering (a request given up),
    // and has not connected one since.
    bool readerSilent() const;
    // The code of the last protocol error (0 when the last report found none).
    int error() const;
    std::string errorMessage() const;
    OpenMode openMode() const;
    // The device lists the bootloader's main-image transfer.
    bool inBootloaderMode() const;
    // The reader listed every report the class claims when its last start-up
    // completed. Unlike RequestReport::supported, this outlasts the reader:
    // a device that lost it (given up on, or not found again after a
    // restart) still answers what its reader offered, and a reader of
    // another kind found in its place offers nothing of its own here.
    bool offers(const tvx::devices::tevrix::hid::report::request::RequestReport &report) const;
    // The detected kind, the serial number of the first open and the USB
    // identity of the reader taken last: a reader of another kind found
    // after a restart, and let go, changes nothing here.
    Device deviceInformation() const;
    // The USB entry the open transport holds, as the enumeration showed it;
    // none without an open transport.
    std::optional<UsbEntry> heldEntry() const;
    // What the device holds of the bus, now and while it reconnects: what a
    // registry of sessions answers other opens and reconnects from.
    std::shared_ptr<const BusClaim> busClaim() const;

    // Attached HID entries of every known USB identity.
    static std::size_t deviceCount();
    // Every attached reader of a known identity, with the identity's kind.
    static std::vector<Device> availableDevices();
    // The same with the path of each reader's entry.
    static std::vector<Listed> listedDevices();

private:
    friend class HidSerialDevicePrivate;
    std::unique_ptr<HidSerialDevicePrivate> d;
};

} // namespace tevrix::device::library::detail::device
