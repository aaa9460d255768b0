#include "device/busclaim.h"

#include <algorithm>
#include <utility>

namespace tevrix::device::library::detail::device {

BusClaim::BusClaim(UsbEntry chosen) : m_chosenPath(chosen.path), m_open(std::move(chosen)) {}

void BusClaim::holdOpen(std::optional<UsbEntry> entry)
{
    std::lock_guard lock(m_mutex);
    m_open = std::move(entry);
}

void BusClaim::holdReconnectTargets(CandidateList candidates, std::optional<PathList> serialLessBefore,
                                    std::string lastPath)
{
    std::lock_guard lock(m_mutex);
    m_reconnect = Reconnect{std::move(candidates), std::move(serialLessBefore), std::move(lastPath)};
}

void BusClaim::releaseReconnectTargets()
{
    std::lock_guard lock(m_mutex);
    m_reconnect.reset();
}

void BusClaim::release()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_open.reset();
    m_reconnect.reset();
}

bool BusClaim::released() const
{
    std::lock_guard lock(m_mutex);
    return m_released;
}

bool BusClaim::holds(const UsbEntry &entry) const
{
    std::lock_guard lock(m_mutex);
    if (m_open && m_open->path == entry.path) {
        return true;
    }
    if (!m_reconnect) {
        return false;
    }
    // Where hidapi keeps a device's path across its restart, the reader
    // comes back under the path it left.
    if (!m_reconnect->lastPath.empty() && m_reconnect->lastPath == entry.path) {
        return true;
    }
    return std::any_of(m_reconnect->candidates.begin(), m_reconnect->candidates.end(), [&](const Candidate &c) {
        return matchesExactly(c, entry, m_reconnect->serialLessBefore);
    });
}

} // namespace tevrix::device::library::detail::device
