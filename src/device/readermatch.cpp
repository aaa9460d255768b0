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
                                     std::optional<PathList> serialLessBefore, std::string lastPath)
{
    ReaderMatch match(std::move(candidates));
    match.m_knownSerial = std::move(knownSerial);
    match.m_serialLessBefore = std::move(serialLessBefore);
    match.m_lastPath = std::move(lastPath);
    return match;
}

std::vector<VidPid> ReaderMatch::identities() const
{
    std::vector<VidPid> identities;
    for (const auto &[vid, pid, serial] : m_candidates) {
        addOnce(identities, {vid, pid});
    }
    return identities;
}

std::vector<VidPid> ReaderMatch::serialLessIdentities(const CandidateList &candidates)
{
    std::vector<VidPid> identities;
    for (const auto &[vid, pid, serial] : candidates) {
        if (serial.empty()) {
            addOnce(identities, {vid, pid});
        }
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
    return !serial.empty() || newSinceReboot(entry);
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
    if (!m_knownSerial.empty()) {
        return !entry.serialUnreadable && entry.serial == m_knownSerial;
    }
    const bool serialLess = entry.serial.empty() && !entry.serialUnreadable;
    return !serialLess || newSinceReboot(entry);
}

bool ReaderMatch::ambiguousWhenSeveral(const Candidate &candidate) const
{
    return std::get<2>(candidate).empty() && m_serialLessBefore.has_value();
}

bool ReaderMatch::claims(const UsbEntry &entry) const
{
    return exact(entry) || (!m_lastPath.empty() && entry.path == m_lastPath);
}

bool ReaderMatch::newSinceReboot(const UsbEntry &entry) const
{
    return !m_serialLessBefore ||
           std::find(m_serialLessBefore->begin(), m_serialLessBefore->end(), entry.path) == m_serialLessBefore->end();
}

} // namespace tevrix::device::library::detail::device
