#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "device/hidworker.h"

namespace tevrix::device::library::detail::device {

// What one device session holds of the USB bus: the entry its transport has
// open, and while the device reboots, every entry its reconnect may take
// exactly (the reader may come back under another identity, or without a
// serial number). A registry of sessions answers other opens and other
// reconnects from it. The registry keeps it as long as the device object
// lives, which may be longer than its handle: a call still under way keeps
// the device, and with it the reader.
//
// Threads: the device's threads write it (the opening caller, the protocol
// thread before and after a reboot, the task worker when it reconnects or
// lets the transport go, the closing thread); any thread reads it, the
// registry under its own lock. The mutex is a leaf.
class BusClaim {
public:
    BusClaim() = default;
    // The claim of a session about to open the entry an enumeration chose:
    // held from now on, and the only entry the session opens.
    explicit BusClaim(UsbEntry chosen);

    // The chosen entry's path; empty when none was chosen.
    const std::string &chosenPath() const { return m_chosenPath; }

    // The entry the transport has open, or none.
    void holdOpen(std::optional<UsbEntry> entry);
    // From before the reboot report until the reconnect has its outcome.
    // lastPath is the entry the device had open when the reboot began.
    void holdReconnectTargets(CandidateList candidates, std::optional<PathList> serialLessBefore,
                              std::string lastPath);
    void releaseReconnectTargets();
    // The device object is gone: nothing is held from now on.
    void release();
    bool released() const;

    bool holds(const UsbEntry &entry) const;

private:
    struct Reconnect {
        CandidateList candidates;
        std::optional<PathList> serialLessBefore;
        std::string lastPath;
    };

    const std::string m_chosenPath;
    mutable std::mutex m_mutex;
    std::optional<UsbEntry> m_open;
    std::optional<Reconnect> m_reconnect;
    bool m_released = false;
};

} // namespace tevrix::device::library::detail::device
