#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "device/hidworker.h"

namespace tevrix::device::library::detail::device {

// Turns for the reboots that bring a reader back without a serial number
// (the 96-well absorbance reader into its bootloader): the reconnect can
// tell its reader from others of the identity only as the one entry that
// was not on the bus when the reboot began. Two such reboots of one process
// at once would each see the other's reader arrive; with a turn per USB
// identity they follow one another, and each sees the other's reader
// already there. A turn lasts from before the reboot report until the
// reconnect has found its reader, or failed.
//
// One per process, held by the process object, which outlives every device.
// Threads: the protocol threads of rebooting devices take turns (and wait
// for them: why that is safe is told where a device waits, in its
// prepare-reconnect); whichever device thread ends a reconnect, or the
// closing thread, gives them back. A wait ends early when the device's stop
// is requested (it is being closed).
class RebootTurns {
public:
    // Held turns; given back when destroyed. Empty when the wait was stopped.
    class Turn {
    public:
        Turn() = default;
        ~Turn();
        Turn(Turn &&other) noexcept;
        Turn &operator=(Turn &&other) noexcept;
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;

        explicit operator bool() const { return m_turns != nullptr; }

    private:
        friend class RebootTurns;
        Turn(RebootTurns *turns, std::vector<VidPid> identities);
        void giveBack() noexcept;

        RebootTurns *m_turns = nullptr;
        std::vector<VidPid> m_identities;
    };

    RebootTurns() = default;
    RebootTurns(const RebootTurns &) = delete;
    RebootTurns &operator=(const RebootTurns &) = delete;

    // Waits until no other turn holds any of the identities, then takes
    // them all at once (so two devices never wait for each other).
    Turn take(const std::vector<VidPid> &identities, std::stop_token stop);

private:
    void giveBack(const std::vector<VidPid> &identities) noexcept;
    bool anyHeld(const std::vector<VidPid> &identities) const;

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    // Identities of the turns held now.
    std::vector<VidPid> m_held;
};

} // namespace tevrix::device::library::detail::device
