#pragma once

#include "hid/report/logging.h"

namespace tvx::test {

// Empties the logging sink for its lifetime, where formatting and printing
// the lines would dominate what is measured.
class SilentLog {
public:
    SilentLog() : m_previous(hid_logger_function) { hid_logger_function = {}; }
    ~SilentLog() { hid_logger_function = m_previous; }
    SilentLog(const SilentLog &) = delete;
    SilentLog &operator=(const SilentLog &) = delete;

private:
    HidLoggerFunction m_previous;
};

} // namespace tvx::test
