/*
 * Decides which attached HID entries a session's search may take and which of them its claim keeps
 * from other sessions. The factories store the candidates, the entries listed before a reboot and
 * the entry last open. The exact and approximate tests then filter an entry through the chosen
 * path, the refused list and the other readers' serial numbers, and claims builds on the same
 * tests. Each enumeration goes to observe, which marks vacated paths in a Watch shared by all
 * copies; a question asked before that is answered from the older marks.
 */
#include "device/readermatch.h"

#include <algorithm>

namespace tevrix::device::library::detail::device {

namespace {

void addOnce(std::vector<VidPid> &identities, VidPid identity)
{
    if (std::find(identities.begin(), identities.end(), identity) == identities.end()) {
        identities.push_back(identity);
    }
}

// The pointer refers into the list passed in, so it must not outlive that list.
const UsbEntry *atPath(const EntryList &listed, const std::string &path)
{
    const auto it = std::find_if(listed.begin(), listed.end(), [&path](const UsbEntry &e) { return e.path == path; });
    return it == listed.end() ? nullptr : &*it;
}

} // namespace

ReaderMatch::ReaderMatch(CandidateList candidates) : m_candidates(std::move(candidates)) {}

ReaderMatch ReaderMatch::firstOpen(Candidate candidate, std::string chosenPath)
{
    ReaderMatch match({std::move(candidate)});
    match.m_chosenPath = std::move(chosenPath);
    return match;
}

ReaderMatch ReaderMatch::afterReboot(CandidateList candidates, std::string knownSerial,
                                     std::optional<EntryList> before, std::optional<UsbEntry> last,
                                     SerialLess serialLess, std::string keptSerial)
{
    // Of the reader the session took last and one showing the first open's
    // serial number, both there, the search takes the one it took last: an
    // update under way goes on with the reader it writes to.
    CandidateList ordered;
    // The kept serial number is tried under every identity before any original candidate. With
    // candidates (A, "S1"), (B, "") and kept "S2", the order becomes (A, "S2"), (B, "S2"), (A,
    // "S1"), (B, ""). The loop below drops a candidate that is already in front.
    if (!keptSerial.empty()) {
        for (const auto &[vid, pid] : identitiesOf(candidates)) {
            ordered.emplace_back(vid, pid, keptSerial);
        }
    }
    for (Candidate &candidate : candidates) {
        if (std::find(ordered.begin(), ordered.end(), candidate) == ordered.end()) {
            ordered.push_back(std::move(candidate));
        }
    }
    ReaderMatch match(std::move(ordered));
    match.m_knownSerial = std::move(knownSerial);
    match.m_keptSerial = std::move(keptSerial);
    match.m_before = std::move(before);
    match.m_last = std::move(last);
    match.m_serialLess = serialLess;
    // Sized from match.m_before, since the parameter was moved from above. Three listed entries
    // give four slots: slot 0 for the last open entry, 1 to 3 for the list. All start as not left.
    match.m_watch = std::make_shared<Watch>(1 + (match.m_before ? match.m_before->size() : 0));
    return match;
}

std::vector<VidPid> ReaderMatch::identitiesOf(const CandidateList &candidates)
{
    std::vector<VidPid> identities;
    for (const auto &[vid, pid, serial] : candidates) {
        addOnce(identities, {vid, pid});
    }
    return identities;
}

std::vector<VidPid> ReaderMatch::serialLessIdentities(const CandidateList &candidates,
                                                      const std::optional<UsbEntry> &last)
{
    std::vector<VidPid> identities;
    if (last && last->serialLess()) {
        identities.push_back(last->identity());
    }
    for (const auto &[vid, pid, serial] : candidates) {
        if (serial.empty()) {
            addOnce(identities, {vid, pid});
        }
    }
    return identities;
}

bool ReaderMatch::admits(const UsbEntry &entry) const
{
    if (!m_chosenPath.empty() && entry.path != m_chosenPath) {
        return false;
    }
    // Compares whole entries, so a refused reader that comes back with another path or serial
    // number is admitted again.
    return std::find(m_refused.begin(), m_refused.end(), entry) == m_refused.end();
}

bool ReaderMatch::exact(const Candidate &candidate, const UsbEntry &entry) const
{
    const auto &[vid, pid, serial] = candidate;
    // An unreadable serial number is listed as empty, so without its own test such an entry would
    // equal a candidate that has none.
    if (!admits(entry) || entry.vid != vid || entry.pid != pid || entry.serialUnreadable || entry.serial != serial ||
        showsAnotherReadersSerial(entry)) {
        return false;
    }
    return !serial.empty() || serialLessFits(entry);
}

bool ReaderMatch::exact(const UsbEntry &entry) const
{
    return std::any_of(m_candidates.begin(), m_candidates.end(),
                       [&](const Candidate &candidate) { return exact(candidate, entry); });
}

bool ReaderMatch::approximate(const UsbEntry &entry) const
{
    if (!admits(entry) || showsAnotherReadersSerial(entry)) {
        return false;
    }
    if (exact(entry)) {
        return true;
    }
    // From here on an entry without a serial number is out: it can be taken exactly, never by
    // approximation.
    if (entry.serialLess()) {
        return false;
    }
    if (showsThisSessionsSerial(entry)) {
        return true;
    }
    // Without the entries listed before the reboot, nothing tells a reader
    // showing another serial number from another reader.
    if (!m_before) {
        return m_knownSerial.empty();
    }
    return !otherReader(entry);
}

bool ReaderMatch::ambiguousWhenSeveral(const Candidate &candidate) const
{
    // A list that is present but empty still counts as a planned reboot here.
    return std::get<2>(candidate).empty() && m_before.has_value();
}

bool ReaderMatch::showsThisSessionsSerial(const UsbEntry &entry) const
{
    return entry.shows(m_knownSerial) ||
           std::any_of(m_candidates.begin(), m_candidates.end(),
                       [&entry](const Candidate &candidate) { return entry.shows(std::get<2>(candidate)); });
}

bool ReaderMatch::claims(const UsbEntry &entry, bool showsAskersSerial) const
{
    if (exact(entry)) {
        return true;
    }
    // Beyond exact matches, the claim covers just the path of the last open entry, and yields
    // there to an asker whose own serial number shows.
    if (showsAskersSerial || !m_last || entry.path != m_last->path || !admits(entry)) {
        return false;
    }
    // Without a serial number only the reader that never left: once it did,
    // such an entry there is one the search takes exactly, or none of its.
    return !entry.serialLess() || lastStayed();
}

bool ReaderMatch::holdsOpen(const UsbEntry &open, const UsbEntry &entry, bool showsAskersSerial)
{
    // A path changes hands: an entry showing the asker's serial number is
    // the asker's unless it is still the one opened there.
    return open.path == entry.path && (!showsAskersSerial || open.sameSerial(entry));
}

bool ReaderMatch::serialLessFits(const UsbEntry &entry) const
{
    if (m_serialLess == SerialLess::WhereItWas) {
        return m_last && entry.path == m_last->path && lastStayed();
    }
    return !otherReader(entry);
}

bool ReaderMatch::otherReader(const UsbEntry &entry) const
{
    if (!m_before) {
        return false;
    }
    for (std::size_t i = 0; i < m_before->size(); ++i) {
        const UsbEntry &then = (*m_before)[i];
        const bool atItsPath = then.path == entry.path && trusted(i + 1);
        // The serial number comparison ignores the path's trust. Say "S1" was listed at path P and
        // P was since found vacant: "S2" arriving at P is no other reader, while "S1" showing at
        // path Q still is. An entry without a serial number is judged by path alone, and only
        // against a listed one that had none either.
        if (entry.serialLess() ? then.serialLess() && atItsPath : atItsPath || then.sameSerial(entry)) {
            return true;
        }
    }
    return false;
}

bool ReaderMatch::showsAnotherReadersSerial(const UsbEntry &entry) const
{
    // The kept serial number passes before the list is searched, so the session's last reader is
    // not excluded even if a listed entry showed the same number.
    if (!m_before || m_keptSerial.empty() || entry.shows(m_keptSerial)) {
        return false;
    }
    return std::any_of(m_before->begin(), m_before->end(),
                       [&entry](const UsbEntry &then) { return then.sameSerial(entry); });
}

bool ReaderMatch::lastStayed() const { return m_last && trusted(0); }

bool ReaderMatch::trusted(std::size_t slot) const
{
    // The acquire load pairs with the release store in markLeft. A match without a Watch trusts no
    // path.
    return m_watch && !m_watch->left[slot].load(std::memory_order_acquire);
}

void ReaderMatch::markLeft(std::size_t slot) const
{
    // Const because it changes the shared Watch and not this object; every copy sees the mark, and
    // nothing here resets it.
    if (m_watch) {
        m_watch->left[slot].store(true, std::memory_order_release);
    }
}

void ReaderMatch::observe(VidPid identity, const EntryList &listed) const
{
    if (!m_watch) {
        return;
    }
    // The entry the session had open stays only as it was, where it was.
    if (m_last) {
        const UsbEntry *now = atPath(listed, m_last->path);
        // An enumeration of the entry's own identity marks it left when the path is missing or
        // anything about the entry changed; one of another identity does so when the path shows up
        // there. The list must therefore be complete for its identity, or an absent entry counts
        // as gone.
        if (m_last->identity() == identity ? now == nullptr || !(*now == *m_last) : now != nullptr) {
            markLeft(0);
        }
    }
    // A reader listed before has left once its path is vacant: under its own
    // identity nothing shows there, or another identity shows it.
    if (m_before) {
        for (std::size_t i = 0; i < m_before->size(); ++i) {
            const UsbEntry &then = (*m_before)[i];
            const bool present = atPath(listed, then.path) != nullptr;
            // Looser than the test for slot 0: a different serial number at the same path under
            // the same identity does not count as leaving.
            if (then.identity() == identity ? !present : present) {
                markLeft(i + 1);
            }
        }
    }
}

void ReaderMatch::lastEntryLeft() const { markLeft(0); }

void ReaderMatch::listedEntryLeft(const UsbEntry &entry) const
{
    if (!m_before) {
        return;
    }
    for (std::size_t i = 0; i < m_before->size(); ++i) {
        // The whole entry must match, so a report about a later arrival at the same path with
        // another serial number leaves the slot trusted.
        if ((*m_before)[i] == entry) {
            markLeft(i + 1);
        }
    }
}

ReaderMatch ReaderMatch::refusing(const UsbEntry &entry) const
{
    // The copy has its own refused list but shares the Watch, so marks made through either match
    // reach both, while the original still admits the entry.
    ReaderMatch match(*this);
    match.m_refused.push_back(entry);
    return match;
}

} // namespace tevrix::device::library::detail::device
