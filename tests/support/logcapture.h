#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hid/report/logging.h"

namespace tvx::test {

struct LogEntry {
    HidLogLevel level;
    std::string category;
    std::string message;
};

// Replaces the logging sink for its lifetime and records every line. A test
// may also act on each line as it is written, on the thread that writes it
// (after it was recorded, with no lock held); what the action throws leaves
// the sink.
class LogCapture {
public:
    using OnLine = std::function<void(const LogEntry &)>;

    LogCapture();
    explicit LogCapture(OnLine onLine);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogEntry> entries() const;
    // Lines whose message contains the text, at the given level or any level.
    std::size_t count(const std::string &text) const;
    std::size_t count(HidLogLevel level, const std::string &text) const;
    bool contains(const std::string &text) const { return count(text) > 0; }
    // The messages of the lines under the category, in order.
    std::vector<std::string> messages(const std::string &category) const;
    void clear();

private:
    HidLoggerFunction m_previous;
    OnLine m_onLine;
    mutable std::mutex m_mutex;
    std::vector<LogEntry> m_entries;
};

} // namespace tvx::test
