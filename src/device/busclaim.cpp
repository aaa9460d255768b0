#include "device/busclaim.h"

#include <utility>

namespace tevrix::device::library::detail::device {

BusClaim::OpenHold::OpenHold(std::shared_ptr<BusClaim> claim, std::uint64_t generation)
    : m_claim(std::move(claim)), m_generation(generation)
{
}

BusClaim::OpenHold::~OpenHold() { giveBack(); }

BusClaim::OpenHold::OpenHold(OpenHold &&other) noexcept
    : m_claim(std::move(other.m_claim)), m_generation(std::exchange(other.m_generation, 0))
{
}

BusClaim::OpenHold &BusClaim::OpenHold::operator=(OpenHold &&other) noexcept
{
    if (this != &other) {
        giveBack();
        m_claim = std::move(other.m_claim);
        m_generation = std::exchange(other.m_generation, 0);
    }
    return *this;
}

void BusClaim::OpenHold::giveBack() noexcept
{
    if (const auto claim = std::exchange(m_claim, nullptr)) {
        claim->letGo(m_generation);
    }
}

BusClaim::BusClaim(UsbEntry chosen) : m_chosenPath(chosen.path), m_open(std::move(chosen)) {}

BusClaim::OpenHold BusClaim::holdOpen(UsbEntry entry)
{
    std::lock_guard lock(m_mutex);
    m_open = std::move(entry);
    m_openGeneration = ++m_lastGeneration;
    return OpenHold(shared_from_this(), m_openGeneration);
}

void BusClaim::reserve(UsbEntry entry)
{
    std::lock_guard lock(m_mutex);
    m_open = std::move(entry);
    m_openGeneration = 0;
}

void BusClaim::giveBack(const UsbEntry &entry)
{
    std::lock_guard lock(m_mutex);
    if (m_openGeneration == 0 && m_open == entry) {
        m_open.reset();
    }
}

void BusClaim::keepReader()
{
    std::lock_guard lock(m_mutex);
    if (!m_open || m_open->serial.empty() || m_open->serialUnreadable) {
        return;
    }
    // Taken again, it goes to the end: the search looks for the one taken
    // last first.
    std::erase(m_kept, m_open->serial);
    m_kept.push_back(m_open->serial);
}

std::string BusClaim::keptSerial() const
{
    std::lock_guard lock(m_mutex);
    return m_kept.empty() ? std::string() : m_kept.back();
}

void BusClaim::letGo(std::uint64_t generation) noexcept
{
    std::lock_guard lock(m_mutex);
    if (m_openGeneration == generation) {
        m_open.reset();
        // A transport let go for a restart hands the reader to the
        // reconnect; let go otherwise, the session's reader is gone.
        if (!m_reconnect) {
            m_kept.clear();
        }
    }
}

void BusClaim::holdReconnectTargets(ReaderMatch targets)
{
    std::lock_guard lock(m_mutex);
    m_reconnect = std::move(targets);
}

void BusClaim::releaseReconnectTargets()
{
    std::lock_guard lock(m_mutex);
    m_reconnect.reset();
    // Ended without a reader: a reader showing what the session's showed
    // comes back as one restarting on its own.
    if (!m_open) {
        m_kept.clear();
    }
}

void BusClaim::release()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_open.reset();
    m_reconnect.reset();
    m_kept.clear();
}

bool BusClaim::released() const
{
    std::lock_guard lock(m_mutex);
    return m_released;
}

bool BusClaim::holds(const UsbEntry &entry, bool showsAskersSerial) const
{
    std::lock_guard lock(m_mutex);
    if (m_open && ReaderMatch::holdsOpen(*m_open, entry, showsAskersSerial)) {
        return true;
    }
    // The session's readers, at whatever node each shows: taken first, a
    // reader is the session's whatever serial number the asker looks for.
    if ((m_open && entry.sameSerial(*m_open)) || entry.showsOneOf(m_kept)) {
        return true;
    }
    return m_reconnect && m_reconnect->claims(entry, showsAskersSerial);
}

void BusClaim::readerLeft(const UsbEntry &entry) const
{
    std::lock_guard lock(m_mutex);
    if (m_reconnect) {
        m_reconnect->listedEntryLeft(entry);
    }
}

} // namespace tevrix::device::library::detail::device
