#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "device/hidworker.h"

namespace tevrix::device::library::detail::device {

// Turns for the restarts that leave from or arrive at an entry without a
// serial number (the 96-well absorbance reader into its bootloader and out
// of it again, at the end of an update or when an open finds it there): a
// reconnect tells such an entry from others of the identity only by where
// it is, the one that was not on the bus when the restart began, or the one
// that stayed at the node the session watched. Two such restarts of one
// process at once would each see the other's reader arrive, or take it at
// the node its own reader had just freed; with a turn per USB identity they
// follow one another, and each sees the other's reader stay where it is. A
// turn lasts from before the reboot report until the reconnect has found
// its reader, or failed.
//
// One per process, held by the process object, which outlives every device.
// Threads: a rebooting device tries for its turn on its protocol thread
// (tryTake) and, when the turn is held, waits for it on a thread of its own
// (take: why that wait ends is told where the device starts it, in its
// waitForTurn); whichever device thread ends a reconnect, or the closing
// thread, gives them back. A wait ends early when the device's stop is
// requested (it is being closed).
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
    // Takes them only when none is held now; empty otherwise.
    Turn tryTake(const std::vector<VidPid> &identities);

private:
    // With m_mutex held, none of the identities held.
    Turn hold(const std::vector<VidPid> &identities);
    void giveBack(const std::vector<VidPid> &identities) noexcept;
    bool anyHeld(const std::vector<VidPid> &identities) const;

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    // Identities of the turns held now.
    std::vector<VidPid> m_held;
};

} // namespace tevrix::device::library::detail::device
