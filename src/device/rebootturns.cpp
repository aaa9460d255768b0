/*
 * Serialises the holders of USB identities: a caller gets a move-only Turn while none of its
 * identities is in the shared list m_held, and the end of that Turn takes them out and wakes the
 * waiters. take and tryTake check the list and enter it under one hold of m_mutex, so no other
 * thread gets in between. A Turn keeps a plain pointer to its RebootTurns, which has to outlive
 * it.
 */
#include "device/rebootturns.h"

#include <algorithm>
#include <utility>

namespace tevrix::device::library::detail::device {

RebootTurns::Turn::Turn(RebootTurns *turns, std::vector<VidPid> identities)
    : m_turns(turns), m_identities(std::move(identities))
{
}

RebootTurns::Turn::~Turn() { giveBack(); }

// Clearing the source's pointer leaves one owner, so the identities are given back once.
RebootTurns::Turn::Turn(Turn &&other) noexcept
    : m_turns(std::exchange(other.m_turns, nullptr)), m_identities(std::move(other.m_identities))
{
}

RebootTurns::Turn &RebootTurns::Turn::operator=(Turn &&other) noexcept
{
    if (this != &other) {
        giveBack();
        m_turns = std::exchange(other.m_turns, nullptr);
        m_identities = std::move(other.m_identities);
    }
    return *this;
}

void RebootTurns::Turn::giveBack() noexcept
{
    if (auto *turns = std::exchange(m_turns, nullptr)) {
        turns->giveBack(m_identities);
    }
}

RebootTurns::Turn RebootTurns::take(const std::vector<VidPid> &identities, std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    // The wait answers false only when a stop was requested while an identity was still held;
    // identities free at that moment are taken all the same.
    if (!m_changed.wait(lock, stop, [&] { return !anyHeld(identities); })) {
        return {};
    }
    return hold(identities);
}

RebootTurns::Turn RebootTurns::tryTake(const std::vector<VidPid> &identities)
{
    std::lock_guard lock(m_mutex);
    return anyHeld(identities) ? Turn() : hold(identities);
}

RebootTurns::Turn RebootTurns::hold(const std::vector<VidPid> &identities)
{
    m_held.insert(m_held.end(), identities.begin(), identities.end());
    return Turn(this, identities);
}

void RebootTurns::giveBack(const std::vector<VidPid> &identities) noexcept
{
    {
        std::lock_guard lock(m_mutex);
        for (const VidPid &identity : identities) {
            // Removes one entry per identity, mirroring hold: a turn for {A, A} enters A twice and
            // takes out two.
            if (const auto it = std::find(m_held.begin(), m_held.end(), identity); it != m_held.end()) {
                m_held.erase(it);
            }
        }
    }
    // Wakes all waiters, since each may wait for other identities.
    m_changed.notify_all();
}

bool RebootTurns::anyHeld(const std::vector<VidPid> &identities) const
{
    return std::any_of(identities.begin(), identities.end(), [this](const VidPid &identity) {
        return std::find(m_held.begin(), m_held.end(), identity) != m_held.end();
    });
}

} // namespace tevrix::device::library::detail::device
