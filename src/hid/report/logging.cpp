#include "hid/report/logging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <fmt/chrono.h>

#include "hid/report/neverdestroyed.h"

namespace tvx::devices::tevrix::hid {

namespace {

#if defined(_WIN32)
int descriptorOf(FILE *stream) { return _fileno(stream); }
int writeSome(int descriptor, const char *data, std::size_t size)
{
    return _write(descriptor, data, static_cast<unsigned int>(std::min<std::size_t>(size, INT_MAX)));
}
#else
int descriptorOf(FILE *stream) { return fileno(stream); }
ssize_t writeSome(int descriptor, const char *data, std::size_t size) { return write(descriptor, data, size); }
#endif

// Writes the whole text to standard output past its stdio buffer, which is
// the program's: a library thread that wrote or flushed it could be inside
// that write when the exit, which takes no lock, flushes the same buffer
// again. A stream without a descriptor (a memory stream, say) gets the text
// through stdio; writing there cannot block.
void writeOut(std::string_view text)
{
    FILE *const output = stdout;
    const int descriptor = descriptorOf(output);
    if (descriptor < 0) {
        std::fwrite(text.data(), 1, text.size(), output);
        return;
    }
    while (!text.empty()) {
        const auto written = writeSome(descriptor, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

void defaultLogPrinter(HidLogLevel /*level*/, const std::string &category, std::string message)
{
    try {
        // One line at a time, so that lines of different threads never
        // interleave; never destroyed, as a device thread that the unload
        // gave up on may still print while the process ends.
        static NeverDestroyed<std::mutex> printing;
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        // fmt::localtime uses the reentrant conversion of the platform.
        const std::tm local = fmt::localtime(now);
        const std::string line = fmt::format("{:%Y-%m-%d %X} {}: {}\n", local, category, message);
        const std::lock_guard lock(*printing);
        // The line never waits in stdio's buffer either: the end of the
        // process flushes that buffer, and would wait there for a slow
        // standard output to take a line that a thread left behind by the
        // unload was still writing.
        writeOut(line);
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
