#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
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
    // The entry shows this serial number, readably: the one test of a reader
    // by its serial number, for the searches and the bus claims alike.
    bool shows(const std::string &number) const { return !number.empty() && !serialUnreadable && serial == number; }
    bool showsOneOf(const std::vector<std::string> &numbers) const
    {
        return std::any_of(numbers.begin(), numbers.end(), [this](const std::string &n) { return shows(n); });
    }
    // Both show the same readable serial number.
    bool sameSerial(const UsbEntry &other) const { return !other.serialUnreadable && shows(other.serial); }
    VidPid identity() const { return {vid, pid}; }
    bool operator==(const UsbEntry &) const = default;
};
using EntryList = std::vector<UsbEntry>;

// Which attached entries can be one session's reader: the rule that the
// connect's search and the session's bus claim both read, so that what a
// reconnect may take and what it keeps from other sessions never differ.
// What a session holds by the serial numbers its readers showed when taken
// is the bus claim's (BusClaim::keepReader); both tell an entry by its
// serial number with one test, UsbEntry::shows.
//
// A first open takes the one entry its enumeration chose. After a reboot
// the entries of the candidates' identities that were on the bus when the
// reboot began, except the one the session had open, are other readers:
// never counted, and taken only when they show the serial number the reader
// the session took last showed then (see below; an entry is one of them when
// it shows the path of one or the serial number one showed; one without a
// serial number, when it shows the path of one that had none).
// The reader is looked for under the candidates:
// - exactly: an entry of a candidate's identity and serial number; where
//   the candidate has none, only an entry without one that the reader may
//   be (see SerialLess). First the serial number the reader the session
//   took last showed then (BusClaim::keptSerial), under every candidate
//   identity, wherever it shows: of that reader and one showing the first
//   open's serial number, both back, it is the one an update under way
//   writes to. The first open's serial number, once the session took
//   another reader last, takes no entry while a reader on the bus when the
//   reboot began showed it: that other reader is the one the session goes
//   on with, and it may be back;
// - approximately, once the search has waited long enough: besides those,
//   an entry under any candidate identity that shows a serial number and
//   is not another reader: the session's own, or another one, as a reader
//   may show after a restart. The count taken then leaves the other
//   readers out: an entry that cannot be the reader makes nothing
//   ambiguous. With no entries listed before (no reboot planned the
//   search), a session that knows its reader's serial number takes only
//   an entry showing that number.
// Entries the device refused once it had opened them (another kind of
// reader) are never taken again in the same search.
//
// Paths are no identities: Linux gives a freed /dev/hidrawN node to the
// next device that arrives, of any kind (a node is freed once its device
// left and every handle on it is closed). What each rule that reads a path
// does when the path changed hands:
// - An entry at the path of a reader listed when the reboot began stays
//   another reader until a look at the bus found that path vacant (nothing
//   under the listed identity there, or another identity there), or another
//   session of the program saw its reader leave that entry: whatever
//   arrives there later came after the reboot began. A path that changed
//   hands unseen goes on excluding what holds it: this fails closed, and
//   may keep the session from its own reader, never give it another.
// - The entry the session had open is the reader without a serial number
//   (SerialLess::WhereItWas) only while it never left: its transport did
//   not see it go (the node passes to no other device while that handle is
//   open), and every look at the bus since the reboot began found it there
//   as it was. The device looks once per connect attempt's pause from the
//   reboot on. A reader that leaves after its handle was closed and whose
//   node an entry of its identity without a serial number takes before the
//   next look cannot be told from it: this fails open, the device takes
//   that entry for its reader, and the kind check after the open tells
//   only a reader of another kind. SerialLess::New fails open the same way
//   for a reader without a serial number that arrives meanwhile at a path
//   not listed (two such make the search ambiguous). Within one process no
//   other session's reader is such an entry: every restart that leaves or
//   reaches an entry without a serial number holds the reboot turn of its
//   identities (RebootTurns) until its search ended, so no other session's
//   reader of the identity restarts while a session watches. What remains
//   is a reader no turn covers: another program's, or one that arrives
//   unannounced (plugged in, or restarting on its own).
// - The bus claim holds the path the reader left (a device may come back
//   under the path it had) only for entries the session could take there:
//   one without a serial number only while the reader never left, one
//   showing a serial number only while it is not a serial number the session
//   asking looks for (its reader's, wherever it comes back). What another
//   session holds by the serial numbers its readers showed when taken it
//   holds from every asker: taken first, a reader stays the taker's.
// - The transport checks after each open that the path still shows the
//   entry it chose (see HidWorker).
//
// A value: built once per connect, copied into the search and the claim.
// The copies share what the searches saw of the bus (Watch), which any
// thread reads; the rest is const after construction.
class ReaderMatch {
public:
    // Which entry without a serial number a candidate without one takes
    // after a reboot.
    enum class SerialLess {
        // One that was not on the bus when the reboot began: the reader is
        // on its way into a bootloader that shows none.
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
    // session had open (none: no reboot planned the search). last: the entry
    // the session had open (none: no transport was open). keptSerial: the
    // serial number the reader the session took last showed then (see
    // BusClaim::keptSerial; empty: none), looked for first, under every
    // identity of the candidates.
    static ReaderMatch afterReboot(CandidateList candidates, std::string knownSerial, std::optional<EntryList> before,
                                   std::optional<UsbEntry> last, SerialLess serialLess, std::string keptSerial = {});

    const CandidateList &candidates() const { return m_candidates; }
    // The identities to enumerate, each once, in candidate order.
    std::vector<VidPid> identities() const { return identitiesOf(m_candidates); }
    static std::vector<VidPid> identitiesOf(const CandidateList &candidates);
    // The identities of the entries without a serial number that a restart
    // leaves (last: the entry the session has open) or may take (a candidate
    // without one), each once: what its reboot turn covers (see
    // RebootTurns). None when the restart neither leaves nor looks for one.
    static std::vector<VidPid> serialLessIdentities(const CandidateList &candidates,
                                                    const std::optional<UsbEntry> &last);

    // The entry is the one this candidate looks for.
    bool exact(const Candidate &candidate, const UsbEntry &entry) const;
    bool exact(const UsbEntry &entry) const;
    // The entry may be counted and taken once the search approximates.
    bool approximate(const UsbEntry &entry) const;
    // Several entries without a serial number fit a candidate without one:
    // the reader cannot be told among them, and none may be taken.
    bool ambiguousWhenSeveral(const Candidate &candidate) const;
    // The entry shows a serial number this match's session looks for (that
    // of the reader it took last, the first open's): no other session holds
    // it by the path its reader left. Every question a session asks the
    // others about an entry carries this answer, as showsAskersSerial (the
    // asker being this session).
    bool showsThisSessionsSerial(const UsbEntry &entry) const;
    // What a session's bus claim holds of a reconnect under way, asked by
    // another session: every entry the search takes exactly, and what it may
    // take under the path the reader left (see above), unless the entry
    // shows the asking session's own serial number (showsAskersSerial).
    bool claims(const UsbEntry &entry, bool showsAskersSerial = false) const;
    // What a session holds of the entry its transport has open (or its
    // search reserved), asked by another session: whatever shows at that
    // path; an entry showing the asking session's own serial number only
    // while it shows what the open one showed.
    static bool holdsOpen(const UsbEntry &open, const UsbEntry &entry, bool showsAskersSerial = false);

    // What one enumeration of the identity listed, every entry of it: the
    // paths that left are trusted no longer, in every copy.
    void observe(VidPid identity, const EntryList &listed) const;
    // The transport of the entry the session had open saw the reader go.
    void lastEntryLeft() const;
    // Another session of the program saw its reader leave the entry: listed
    // before, it is another reader no longer by its path.
    void listedEntryLeft(const UsbEntry &entry) const;
    // The same match, the entry left out from now on: the device refused
    // the reader it found there.
    ReaderMatch refusing(const UsbEntry &entry) const;

private:
    // What the searches saw of the paths the match trusts: slot 0 the entry
    // the session had open, slot i + 1 the i-th entry listed before. Shared
    // by every copy; a slot only ever goes from trusted to not.
    struct Watch {
        explicit Watch(std::size_t slots) : left(slots) {}
        std::vector<std::atomic<bool>> left;
    };

    // The entry may be opened at all (a first open takes only its chosen
    // one, no search takes one the device refused).
    bool admits(const UsbEntry &entry) const;
    // An entry without a serial number that the reader may be.
    bool serialLessFits(const UsbEntry &entry) const;
    // The entry is one of the readers on the bus when the reboot began.
    bool otherReader(const UsbEntry &entry) const;
    // The entry shows a serial number a reader on the bus when the reboot
    // began showed, not that of the reader the session took last: the
    // serial number of the first open once a search took a reader showing
    // another.
    bool showsAnotherReadersSerial(const UsbEntry &entry) const;
    // The entry the session had open never left.
    bool lastStayed() const;
    bool trusted(std::size_t slot) const;
    void markLeft(std::size_t slot) const;

    CandidateList m_candidates;
    std::string m_chosenPath;
    std::string m_knownSerial;
    std::string m_keptSerial;
    std::optional<EntryList> m_before;
    std::optional<UsbEntry> m_last;
    SerialLess m_serialLess = SerialLess::New;
    EntryList m_refused;
    std::shared_ptr<Watch> m_watch;
};

} // namespace tevrix::device::library::detail::device
