#pragma once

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

// Replaces the logging sink for its lifetime and records every line.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogEntry> entries() const;
    // Lines whose message contains the text, at the given level or any level.
    std::size_t count(const std::string &text) const;
    std::size_t count(HidLogLevel level, const std::string &text) const;
    bool contains(const std::string &text) const { return count(text) > 0; }
    void clear();

private:
    HidLoggerFunction m_previous;
    mutable std::mutex m_mutex;
    std::vector<LogEntry> m_entries;
};

} // namespace tvx::test
