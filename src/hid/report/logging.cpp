#include "hid/report/logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/chrono.h>

#include "hid/report/neverdestroyed.h"

namespace tvx::devices::tevrix::hid {

void defaultLogPrinter(HidLogLevel /*level*/, const std::string &category, std::string message)
{
    try {
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        // fmt::localtime uses the reentrant conversion of the platform.
        const std::tm local = fmt::localtime(now);
        const std::string line = fmt::format("{:%Y-%m-%d %X} {}: {}\n", local, category, message);
        // One fwrite per line: stdio locks the stream for the call, so lines of
        // different threads never interleave.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    } catch (...) {
        // A line that cannot be printed is lost; logging never fails its caller.
    }
}

void logLine(HidLogLevel level, std::string_view category, std::string message) noexcept
{
    // Lines are written from the middle of the engine's bookkeeping: a sink
    // that throws loses its line, never the step that logged it.
    try {
        if (hid_logger_function) {
            hid_logger_function(level, std::string(category), std::move(message));
        }
    } catch (...) {
    }
}

} // namespace tvx::devices::tevrix::hid

namespace {

// Initialised in this file's order: the sink with the default printer when
// the library is loaded, then the name every caller uses for it.
tvx::devices::tevrix::hid::NeverDestroyed<HidLoggerFunction> sink(tvx::devices::tevrix::hid::defaultLogPrinter);

} // namespace

HidLoggerFunction &hid_logger_function = *sink;
