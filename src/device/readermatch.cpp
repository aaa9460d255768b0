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

} // namespace

ReaderMatch::ReaderMatch(CandidateList candidates) : m_candidates(std::move(candidates)) {}

ReaderMatch ReaderMatch::firstOpen(Candidate candidate, std::string chosenPath)
{
    ReaderMatch match({std::move(candidate)});
    match.m_chosenPath = std::move(chosenPath);
    return match;
}

ReaderMatch ReaderMatch::afterReboot(CandidateList candidates, std::string knownSerial,
                                     std::optional<EntryList> before, std::string lastPath, SerialLess serialLess)
{
    ReaderMatch match(std::move(candidates));
    match.m_knownSerial = std::move(knownSerial);
    match.m_before = std::move(before);
    match.m_lastPath = std::move(lastPath);
    match.m_serialLess = serialLess;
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

bool ReaderMatch::admits(const UsbEntry &entry) const { return m_chosenPath.empty() || entry.path == m_chosenPath; }

bool ReaderMatch::exact(const Candidate &candidate, const UsbEntry &entry) const
{
    const auto &[vid, pid, serial] = candidate;
    if (!admits(entry) || entry.vid != vid || entry.pid != pid || entry.serialUnreadable || entry.serial != serial) {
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
    if (!admits(entry)) {
        return false;
    }
    if (exact(entry)) {
        return true;
    }
    if (entry.serialLess()) {
        return false;
    }
    if (!m_knownSerial.empty() && !entry.serialUnreadable && entry.serial == m_knownSerial) {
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
    return std::get<2>(candidate).empty() && m_before.has_value();
}

bool ReaderMatch::claims(const UsbEntry &entry) const
{
    return exact(entry) || (!m_lastPath.empty() && entry.path == m_lastPath);
}

bool ReaderMatch::serialLessFits(const UsbEntry &entry) const
{
    if (m_serialLess == SerialLess::WhereItWas) {
        return !m_lastPath.empty() && entry.path == m_lastPath;
    }
    return !otherReader(entry);
}

bool ReaderMatch::otherReader(const UsbEntry &entry) const
{
    if (!m_before) {
        return false;
    }
    return std::any_of(m_before->begin(), m_before->end(), [&entry](const UsbEntry &then) {
        if (entry.serialLess()) {
            return then.serialLess() && then.path == entry.path;
        }
        // A serial number without a UTF-8 form is listed empty: it tells
        // nothing.
        const bool sameSerial =
            !then.serial.empty() && !then.serialUnreadable && !entry.serialUnreadable && then.serial == entry.serial;
        return then.path == entry.path || sameSerial;
    });
}

} // namespace tevrix::device::library::detail::device
