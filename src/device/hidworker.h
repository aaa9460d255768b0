#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "device/timings.h"

namespace tvx::devices::tevrix::hid::report {
class ProtocolHandler;
}

namespace tevrix::device::library::detail::device {

using tvx::devices::tevrix::hid::report::ProtocolHandler;

// A device the transport may open: vendor id, product id, UTF-8 serial
// number (empty matches a device without one).
using Candidate = std::tuple<uint16_t, uint16_t, std::string>;
using CandidateList = std::vector<Candidate>;
// A USB identity to enumerate: vendor id, product id.
using VidPid = std::pair<uint16_t, uint16_t>;

// One attached HID entry as an enumeration shows it: its identity, its
// serial number in UTF-8 (empty for none, or for one without a UTF-8 form)
// and hidapi's path, the one thing that tells two entries of one identity
// without a serial number apart.
struct UsbEntry {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string serial;
    std::string path;

    bool operator==(const UsbEntry &) const = default;
};

// hidapi paths of attached entries.
using PathList = std::vector<std::string>;

// True when a connect looking for the candidate takes the entry without
// approximating: same identity, and the same serial number byte for byte.
// A candidate without a serial number matches an entry without one; after a
// reboot (serialLessBefore set: the paths of the entries without a serial
// number that were on the bus when it began) only such an entry that is not
// among them, since any of those is another reader.
bool matchesExactly(const Candidate &candidate, const UsbEntry &entry, const std::optional<PathList> &serialLessBefore);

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

    // What the owner tells a connect beyond the candidates.
    struct ConnectHooks {
        // Checked between attempts: true ends the connect as not found
        // (the owner is being destroyed).
        std::function<bool()> cancelled;
        // True for an attached entry that another open session holds: it
        // is never opened and, in reconnect mode, not counted.
        std::function<bool(const UsbEntry &)> heldElsewhere;
        // Not empty: the entry an enumeration chose; no other is opened.
        std::string path;
        // Set after a reboot (see matchesExactly): an entry without a serial
        // number among these paths is never opened nor counted, and two
        // entries a candidate without a serial number matches exactly make
        // the connect ambiguous at once: the device is never guessed.
        std::optional<PathList> serialLessBefore;
    };

    // Blocks until the connect has a result; returns with the device open or
    // throws DeviceNotFound, DeviceAmbiguous or what the connect threw.
    // A timeout of 0 makes exactly one attempt.
    HidWorker(ProtocolHandler &handler, const CandidateList &candidates, bool reconnect,
              std::chrono::milliseconds timeout, const Timings &timings = {}, ConnectHooks hooks = {});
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
    // hidapi's path of the opened entry.
    std::string path() const;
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
