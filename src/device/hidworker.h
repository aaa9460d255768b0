#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "device/readermatch.h"
#include "device/timings.h"

namespace tvx::devices::tevrix::hid::report {
class ProtocolHandler;
}

namespace tevrix::device::library::detail::device {

using tvx::devices::tevrix::hid::report::ProtocolHandler;

class DeviceNotFound : public std::runtime_error {
public:
    DeviceNotFound() : std::runtime_error("Device not found.") {}
};

class DeviceAmbiguous : public std::runtime_error {
public:
    DeviceAmbiguous() : std::runtime_error("More then one device found that would fitt the reconnect aproximation") {}
};

class HidWorkerPrivate;

// The USB HID transport of one open device: finds and opens it, then moves
// 64-byte reports between the device and the device's ProtocolHandler on a
// thread of its own, the HID I/O thread.
//
// Threads: the constructor and destructor run on the owner's thread (a
// caller's thread or the task worker, never the HID I/O thread, which only
// calls into the protocol handler; so the destructor never joins its own
// thread). isOpen, setIgnoreError and isIgnoreError may be called from any
// thread; vid, pid and serial are fixed once the constructor returned. Only
// the HID I/O thread touches the hidapi handle: it opens, reads, writes and
// closes it. The static enumerations run on the caller's thread.
class HidWorker {
public:
    // The connect timeout of a reconnect.
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{20};

    // What the owner tells a connect beyond the entries it may take.
    struct ConnectHooks {
        // Checked between attempts: true ends the connect as not found
        // (the owner is being destroyed).
        std::function<bool()> cancelled;
        // True for an attached entry that another open session holds: it
        // is never opened and, in reconnect mode, not counted.
        // showsAskersSerial: the match's ReaderMatch::showsThisSessionsSerial.
        std::function<bool(const UsbEntry &, bool showsAskersSerial)> heldElsewhere;
        // Claims the entry chosen for the session unless another session
        // holds it, in one step, before the open; false when another does.
        // None: heldElsewhere alone decides.
        std::function<bool(const UsbEntry &, bool showsAskersSerial)> take;
        // Gives back an entry taken whose open failed.
        std::function<void(const UsbEntry &)> giveBack;
        // A read or write of the open entry failed, its handle not yet
        // closed; on the HID I/O thread.
        std::function<void(const UsbEntry &)> lost;
        // When the search began (none: now). A search resumed after the
        // owner refused the reader it found keeps its approximate point and
        // its deadline.
        std::optional<std::chrono::steady_clock::time_point> began;
    };

    // Blocks until the connect has a result; returns with the device open or
    // throws DeviceNotFound, DeviceAmbiguous or what the connect threw.
    // `match` names the candidates, in order of preference, and which
    // entries of theirs may be taken; it hears of every enumeration the
    // search makes. An entry opened stays taken (ConnectHooks::take) for the
    // owner to hold or give back. An entry the match takes exactly is
    // preferred; once a reconnect approximates, an entry it takes only
    // approximately is taken while it is the one such entry. Two entries
    // that a candidate without a serial number takes exactly after a
    // reboot, or two taken approximately, make the connect ambiguous at
    // once: the device is never guessed. A timeout of 0 makes exactly one
    // attempt.
    HidWorker(ProtocolHandler &handler, ReaderMatch match, bool reconnect, std::chrono::milliseconds timeout,
              const Timings &timings = {}, ConnectHooks hooks = {});
    ~HidWorker();
    HidWorker(const HidWorker &) = delete;
    HidWorker &operator=(const HidWorker &) = delete;

    // While set, a USB error closes the transport without cancelling the
    // device's pending requests (the device is rebooting).
    void setIgnoreError(bool ignore);
    bool isIgnoreError() const;
    bool isOpen() const;

    uint16_t vid() const;
    uint16_t pid() const;
    std::string serial() const;
    // The opened entry as the enumeration showed it.
    UsbEntry entry() const;

    // Attached HID entries of the identities, each identity enumerated on its
    // own (an identity listed twice counts twice).
    static std::size_t deviceCount(const std::vector<VidPid> &identities);
    // The same entries in hidapi's order, with UTF-8 serial numbers (empty
    // for an entry without one or with one that is not valid text).
    static CandidateList availableDevices(const std::vector<VidPid> &identities);
    // The same with each entry's path.
    static std::vector<UsbEntry> attachedEntries(const std::vector<VidPid> &identities);

private:
    friend class HidWorkerPrivate;
    std::unique_ptr<HidWorkerPrivate> d;
};

} // namespace tevrix::device::library::detail::device
