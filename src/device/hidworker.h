#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
        // True for an attached device that another open session holds: it
        // is never opened and, in reconnect mode, not counted.
        std::function<bool(const Candidate &)> heldElsewhere;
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

    // Attached HID entries of the identities, each identity enumerated on its
    // own (an identity listed twice counts twice).
    static std::size_t deviceCount(const std::vector<VidPid> &identities);
    // The same entries in hidapi's order, with UTF-8 serial numbers (empty
    // for an entry without one or with one that is not valid text).
    static CandidateList availableDevices(const std::vector<VidPid> &identities);

private:
    friend class HidWorkerPrivate;
    std::unique_ptr<HidWorkerPrivate> d;
};

} // namespace tevrix::device::library::detail::device
