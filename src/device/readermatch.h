#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tevrix::device::library::detail::device {

// A device a connect may open: vendor id, product id, UTF-8 serial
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
    // The entry shows a serial number that has no UTF-8 form (listed empty):
    // it is some reader's, and never one looked for without a serial number.
    bool serialUnreadable = false;

    // The entry shows no serial number at all.
    bool serialLess() const { return serial.empty() && !serialUnreadable; }
    bool operator==(const UsbEntry &) const = default;
};
using EntryList = std::vector<UsbEntry>;

// Which attached entries can be one session's reader: the rule that the
// connect's search and the session's bus claim both read, so that what a
// reconnect may take and what it keeps from other sessions never differ.
//
// A first open takes the one entry its enumeration chose. After a reboot
// the entries of the candidates' identities that were on the bus when the
// reboot began, except the one the session had open, are other readers:
// never counted, never taken, whatever they show now (an entry is one of
// them when it shows the path of one or the serial number one showed; one
// without a serial number, when it shows the path of one that had none).
// The reader is looked for under the candidates:
// - exactly: an entry of a candidate's identity and serial number; where
//   the candidate has none, only an entry without one that the reader may
//   be (see SerialLess);
// - approximately, once the search has waited long enough: besides those,
//   an entry under any candidate identity that shows a serial number and
//   is not another reader: the session's own, or another one, as a reader
//   may show after a restart. The count taken then leaves the other
//   readers out: an entry that cannot be the reader makes nothing
//   ambiguous. With no entries listed before (no reboot planned the
//   search), a session that knows its reader's serial number takes only
//   an entry showing that number.
//
// A value: built once per connect, copied into the search and the claim.
// Threads: const after construction; read from any thread.
class ReaderMatch {
public:
    // Which entry without a serial number a candidate without one takes
    // after a reboot.
    enum class SerialLess {
        // One that was not on the bus when the reboot began: the reader is
        // on its way into a bootloader that shows none, or the session never
        // saw its serial number.
        New,
        // Only the one the session had open, a bootloader that never left:
        // one arriving while the reader is away on its way back cannot be
        // told from another reader's.
        WhereItWas,
    };

    // Any entry of the candidates, as a reconnect with no reboot planned.
    ReaderMatch(CandidateList candidates = {});

    // The first open: the entry the enumeration chose (none named: the
    // candidate's identity and serial number, exactly).
    static ReaderMatch firstOpen(Candidate candidate, std::string chosenPath);
    // The search after a reboot. knownSerial: the serial number the session
    // saw on its reader (empty: none). before: the entries of the candidates'
    // identities on the bus when the reboot began, except the one the
    // session had open (none: no reboot planned the search). lastPath: the
    // entry the session had open.
    static ReaderMatch afterReboot(CandidateList candidates, std::string knownSerial, std::optional<EntryList> before,
                                   std::string lastPath, SerialLess serialLess);

    const CandidateList &candidates() const { return m_candidates; }
    // The identities to enumerate, each once, in candidate order.
    std::vector<VidPid> identities() const { return identitiesOf(m_candidates); }
    static std::vector<VidPid> identitiesOf(const CandidateList &candidates);

    // The entry is the one this candidate looks for.
    bool exact(const Candidate &candidate, const UsbEntry &entry) const;
    bool exact(const UsbEntry &entry) const;
    // The entry may be counted and taken once the search approximates.
    bool approximate(const UsbEntry &entry) const;
    // Several entries without a serial number fit a candidate without one:
    // the reader cannot be told among them, and none may be taken.
    bool ambiguousWhenSeveral(const Candidate &candidate) const;
    // What a session's bus claim holds of a reconnect under way: every entry
    // the search takes exactly, and the entry under the path the reader left
    // (hidapi may keep a device's path across its restart).
    bool claims(const UsbEntry &entry) const;

private:
    // The entry may be opened at all (a first open takes only its chosen one).
    bool admits(const UsbEntry &entry) const;
    // An entry without a serial number that the reader may be.
    bool serialLessFits(const UsbEntry &entry) const;
    // The entry is one of the readers on the bus when the reboot began.
    bool otherReader(const UsbEntry &entry) const;

    CandidateList m_candidates;
    std::string m_chosenPath;
    std::string m_knownSerial;
    std::optional<EntryList> m_before;
    std::string m_lastPath;
    SerialLess m_serialLess = SerialLess::New;
};

} // namespace tevrix::device::library::detail::device
