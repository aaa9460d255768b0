/*
 * Takes the place of the global hid_logger_function while the object lives, storing each line and
 * passing it to an optional callback. The function it replaced gets no lines meanwhile and is put
 * back by the destructor, so nested captures must end in the reverse order of their start. Queries
 * work under the mutex and return copies or counts.
 */
#include "logcapture.h"

namespace tvx::test {

LogCapture::LogCapture() : LogCapture(OnLine{}) {}

LogCapture::LogCapture(OnLine onLine) : m_previous(hid_logger_function), m_onLine(std::move(onLine))
{
    hid_logger_function = [this](HidLogLevel level, const std::string &category, std::string message) {
        LogEntry entry{level, category, std::move(message)};
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(entry);
        }
        // Called after the lock is released, so the callback can query this capture without
        // blocking on m_mutex.
        if (m_onLine) {
            m_onLine(entry);
        }
    };
}

LogCapture::~LogCapture() { hid_logger_function = m_previous; }

std::vector<LogEntry> LogCapture::entries() const
{
    std::lock_guard lock(m_mutex);
    return m_entries;
}

// Counts entries, not occurrences; an empty text matches every entry.
std::size_t LogCapture::count(const std::string &text) const
{
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto &e : m_entries) {
        n += e.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

std::size_t LogCapture::count(HidLogLevel level, const std::string &text) const
{
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto &e : m_entries) {
        n += (e.level == level && e.message.find(text) != std::string::npos) ? 1 : 0;
    }
    return n;
}

std::vector<std::string> LogCapture::messages(const std::string &category) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> found;
    for (const auto &e : m_entries) {
        if (e.category == category) {
            found.push_back(e.message);
        }
    }
    return found;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

} // namespace tvx::test
