#include "hid/report/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

// Where the C library lets a program look into a stream's buffer (glibc,
// musl), the printer places its lines with regard to what the program has
// buffered in stdout; elsewhere it writes them past it.
#if !defined(_WIN32) && __has_include(<stdio_ext.h>)
#define TVX_PRINTER_SEES_STDIO_BUFFER 1
#include <poll.h>
#include <stdio_ext.h>
#else
#define TVX_PRINTER_SEES_STDIO_BUFFER 0
#endif

#include <fmt/chrono.h>

#include "hid/report/neverdestroyed.h"

namespace tvx::devices::tevrix::hid {

namespace {

// Set for good by stopDefaultLogPrinter. Constant-initialised and trivially
// destructible: a thread left behind reads it also while the process ends.
constinit std::atomic<bool> printerStopped{false};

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

// Writes the whole text to the descriptor; a failing output loses the rest.
void writeAll(int descriptor, std::string_view text)
{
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

#if TVX_PRINTER_SEES_STDIO_BUFFER

// stdout's own lock, which the program's stdio calls take too: while it is
// held, nothing of the program's goes into the buffer or out of it.
class StreamLock {
public:
    explicit StreamLock(FILE *stream) : m_stream(stream) { flockfile(m_stream); }
    ~StreamLock() { funlockfile(m_stream); }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
    FILE *const m_stream;
};

// True when a write to the descriptor takes what fits at once: a pipe with a
// page free takes a write of up to PIPE_BUF bytes whole, a socket a line, a
// file anything. An output that failed answers at once too.
bool roomNow(int descriptor)
{
    pollfd output{descriptor, POLLOUT, 0};
    int ready = 0;
    while ((ready = poll(&output, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready != 0;
}

// How long a line that waits for room sleeps before it looks again whether
// the printer was stopped.
constexpr int kRoomWaitMs = 100;

void waitForRoom(int descriptor)
{
    pollfd output{descriptor, POLLOUT, 0};
    static_cast<void>(poll(&output, 1, kRoomWaitMs));
}

// How much a fully buffered stream copies behind what it holds without
// writing. glibc copies up to its write end, which is the buffer's end but
// in a stream given its buffer after its first use (there it stays at the
// buffer's start, and every fwrite flushes); its header has the fields for
// putc's inline code. Elsewhere: the buffer's size less what it holds.
std::size_t roomBehind(FILE *output, std::size_t pending)
{
#if defined(__GLIBC__)
    static_cast<void>(pending);
    return output->_IO_write_end > output->_IO_write_ptr
               ? static_cast<std::size_t>(output->_IO_write_end - output->_IO_write_ptr)
               : 0;
#else
    const std::size_t size = __fbufsize(output);
    return size > pending ? size - pending : 0;
#endif
}

enum class Placed { Done, WaitForRoom };

// With stdout's lock held (descriptor: stdout's, or -1 for a stream without
// one): puts the line where it keeps the program's lines
// whole. A program that writes whole lines through stdio leaves its buffer
// ending at a line's end, while what the buffer wrote out last may end
// inside a line, the rest of which the buffer still holds. A line written
// past a buffer that holds something would land inside that line; so:
// - nothing buffered: the line is written at once;
// - something buffered and room after it in a fully buffered stream: the
//   line is copied behind it, and goes out with the program's next flush
//   (stdio copies what fits without writing);
// - else the program's buffer is flushed first, then the line is written,
//   but only while the output has room: a flush that could wait on a slow
//   output is never begun on a library thread (the exit flushes the same
//   buffer without taking the lock, and both would write it).
// Nothing here waits for a slow output with the lock held, but the write of
// more than a pipe takes at once: a line longer than a page, or a program's
// buffer made larger than a page with setvbuf.
Placed placeLine(FILE *output, int descriptor, std::string_view line)
{
    if (descriptor < 0) {
        // Without a descriptor (a memory stream, a stream of fopencookie)
        // only stdio can take the line, and writes it as the stream does.
        std::fwrite(line.data(), 1, line.size(), output);
        return Placed::Done;
    }
    const std::size_t pending = __fpending(output);
    if (pending > 0) {
        const bool bytes = fwide(output, 0) <= 0;
        if (bytes && __flbf(output) == 0 && roomBehind(output, pending) >= line.size()) {
            std::fwrite(line.data(), 1, line.size(), output);
            return Placed::Done;
        }
        if (!roomNow(descriptor)) {
            return Placed::WaitForRoom;
        }
        if (std::fflush(output) != 0) {
            // The output failed the program's own lines; the line goes with them.
            return Placed::Done;
        }
    }
    if (!roomNow(descriptor)) {
        return Placed::WaitForRoom;
    }
    writeAll(descriptor, line);
    return Placed::Done;
}

// Places the line once there is room for it, unless the printer is stopped
// meanwhile. The stop is read under stdout's lock, which the stop takes
// after it: once it has had the lock, no line of the library's is placed.
void printLine(std::string_view line)
{
    for (;;) {
        FILE *const output = stdout;
        int descriptor = -1;
        {
            const StreamLock lock(output);
            descriptor = descriptorOf(output);
            if (printerStopped.load(std::memory_order_acquire) ||
                placeLine(output, descriptor, line) == Placed::Done) {
                return;
            }
        }
        waitForRoom(descriptor);
    }
}

#else

// Without a look into stdio's buffer the line is written past it, to the
// descriptor of stdout: it can come out inside a line the program has
// buffered, but never writes the program's buffer on a library thread. A
// stream without a descriptor gets it through stdio.
void printLine(std::string_view line)
{
    if (printerStopped.load(std::memory_order_acquire)) {
        return;
    }
    FILE *const output = stdout;
    const int descriptor = descriptorOf(output);
    if (descriptor < 0) {
        std::fwrite(line.data(), 1, line.size(), output);
        return;
    }
    writeAll(descriptor, line);
}

#endif

} // namespace

void defaultLogPrinter(HidLogLevel /*level*/, const std::string &category, std::string message)
{
    try {
        // One line at a time, so that lines of different threads never
        // interleave and a line waiting for room keeps the others behind it;
        // never destroyed, as a device thread that the unload gave up on may
        // still print while the process ends.
        static NeverDestroyed<std::mutex> printing;
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        // fmt::localtime uses the reentrant conversion of the platform.
        const std::tm local = fmt::localtime(now);
        const std::string line = fmt::format("{:%Y-%m-%d %X} {}: {}\n", local, category, message);
        const std::lock_guard lock(*printing);
        printLine(line);
    } catch (...) {
        // A line that cannot be printed is lost; logging never fails its caller.
    }
}

void stopDefaultLogPrinter() noexcept
{
    printerStopped.store(true, std::memory_order_release);
#if TVX_PRINTER_SEES_STDIO_BUFFER
    // Waits, briefly, for a line being placed to leave stdout's lock: the
    // lock may be the program's, held as long as its own write takes.
    constexpr int kTries = 20;
    for (int i = 0; i < kTries; ++i) {
        if (ftrylockfile(stdout) == 0) {
            funlockfile(stdout);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
#endif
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
