#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/readermatch.h"

namespace tevrix::device::library::detail::device {

// What one device session holds of the USB bus: the entry its transport has
// open (or its search has taken and is about to open); while the device
// reboots, every entry its reconnect may take exactly (the reader may come
// back under another identity, or without a serial number), read through the
// same ReaderMatch the reconnect searches with; and every reader the
// session took (the one it opened, and each its searches took), by the
// serial number each showed when taken, wherever it shows it. A reader
// restarts at another node when its old node is still held open, and shows
// no path twice for sure: its serial number is what finds it again. A search
// may take another reader than the one the session had (nothing tells), and
// the one it had may come back later: both stay the session's, so that no
// other session takes a reader into which this one may have written. A
// registry of sessions answers other opens and other reconnects from it.
// The registry keeps it as long as the device object lives, which may be
// longer than its handle: a call still under way keeps the device, and with
// it the reader.
//
// Threads: the device's threads write it (the opening caller, the protocol
// thread before and after a reboot, the task worker when it reconnects or
// lets the transport go, the closing thread); any thread reads it, the
// registry under its own lock. The mutex is a leaf.
class BusClaim : public std::enable_shared_from_this<BusClaim> {
public:
    // Holds the entry an open transport has open for as long as it lives; its
    // owner destroys the transport first (see HidSerialDevice), so no other
    // session can take the entry while the handle on it is still open. A
    // hold gives back only what it took: given back after a later hold was
    // taken, it leaves that one's entry held.
    class OpenHold {
    public:
        OpenHold() = default;
        ~OpenHold();
        OpenHold(OpenHold &&other) noexcept;
        OpenHold &operator=(OpenHold &&other) noexcept;
        OpenHold(const OpenHold &) = delete;
        OpenHold &operator=(const OpenHold &) = delete;

    private:
        friend class BusClaim;
        OpenHold(std::shared_ptr<BusClaim> claim, std::uint64_t generation);
        void giveBack() noexcept;

        std::shared_ptr<BusClaim> m_claim;
        std::uint64_t m_generation = 0;
    };

    BusClaim() = default;
    // The claim of a session about to open the entry an enumeration chose:
    // held from now on, and the only entry the session opens.
    explicit BusClaim(UsbEntry chosen);

    // The chosen entry's path; empty when none was chosen.
    const std::string &chosenPath() const { return m_chosenPath; }

    // The entry a transport has open, held until the hold is destroyed.
    // Only for a claim owned by a std::shared_ptr.
    OpenHold holdOpen(UsbEntry entry);
    // The entry a search has taken: held from now on, until a transport's
    // hold takes its place or it is given back. Called by whoever checked,
    // under the same lock, that no other session holds it: choosing an entry
    // and claiming it are one step.
    void reserve(UsbEntry entry);
    // The open of a reserved entry failed, or its transport was not kept.
    void giveBack(const UsbEntry &entry);
    // The entry the transport has open is the session's reader (it passed the
    // start-up): held by the serial number it shows as well, at any node,
    // across its restarts, until the session lets its readers go, all of
    // them at once: its transport let go with no reconnect under way (a
    // silent reader, a failed start-up, the device closing; a reader
    // unplugged leaves the transport in place), a reconnect that ends without
    // a reader, or the device object gone. Each reader kept before stays kept
    // until then; one kept again moves to the end of the list. An entry
    // showing no serial number (a bootloader without one) adds none: the
    // reader shows its number again when it comes back from there.
    void keepReader();
    // The serial number of the reader kept last, which the session's search
    // looks for first; empty for none.
    std::string keptSerial() const;
    // From before the reboot report until the reconnect has its outcome:
    // what the reconnect searches for.
    void holdReconnectTargets(ReaderMatch targets);
    void releaseReconnectTargets();
    // The device object is gone: nothing is held from now on.
    void release();
    bool released() const;

    // Asked by another session; showsAskersSerial as its ReaderMatch answered
    // it for the entry (see ReaderMatch::holdsOpen and ReaderMatch::claims):
    // it takes from the session what the session holds by a path, never what
    // it holds by the serial number of the entry open or of a reader kept.
    bool holds(const UsbEntry &entry, bool showsAskersSerial = false) const;
    // Another session saw its reader leave the entry: the reconnect under
    // way, if it listed the entry as another reader, hears so.
    void readerLeft(const UsbEntry &entry) const;

private:
    void letGo(std::uint64_t generation) noexcept;

    const std::string m_chosenPath;
    mutable std::mutex m_mutex;
    std::optional<UsbEntry> m_open;
    // Which hold m_open belongs to; 0 for an entry chosen or reserved before
    // a transport opened it.
    std::uint64_t m_openGeneration = 0;
    std::uint64_t m_lastGeneration = 0;
    std::optional<ReaderMatch> m_reconnect;
    // The readable serial numbers the session's readers showed when kept,
    // the one kept last at the end.
    std::vector<std::string> m_kept;
    bool m_released = false;
};

} // namespace tevrix::device::library::detail::device
