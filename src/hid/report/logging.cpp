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

// Where the C library lets a program see the bytes a stream has buffered
// (glibc: the fields that putc's inline code uses), the printer places its
// lines with regard to what the program has buffered in stdout; elsewhere it
// writes them past it.
#if defined(__GLIBC__)
#define TVX_PRINTER_SEES_STDIO_BUFFER 1
#include <poll.h>
#include <stdio_ext.h>

#include "hid/report/stdiobuffer.h"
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

// How long a line waits for stdout's lock before it goes out past the
// program's buffer, without the lock: a program may hold the lock
// (flockfile) across a call into the library, whose threads then wait for
// their lines. Every stdio call of the program's that takes the lock ends
// far sooner but for a write held up by the output, and then the line
// waits for room all the same.
constexpr auto kLockWait = std::chrono::milliseconds(20);
// Tries before a line that waits for the lock begins to sleep: the program's
// stdio calls let go of it within microseconds.
constexpr int kLockSpins = 64;
constexpr auto kLockPoll = std::chrono::microseconds(200);

// stdout's own lock, which the program's stdio calls take too: while it is
// held, nothing of the program's goes into the buffer or out of it.
class StreamLock {
public:
    // Takes the lock unless another holder keeps it past the first tries and
    // then `patience`.
    StreamLock(FILE *stream, std::chrono::steady_clock::duration patience)
        : m_stream(stream), m_held(tryToLock(stream, patience))
    {
    }
    ~StreamLock()
    {
        if (m_held) {
            funlockfile(m_stream);
        }
    }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

    bool held() const { return m_held; }

private:
    static bool tryToLock(FILE *stream, std::chrono::steady_clock::duration patience)
    {
        const auto giveUp = std::chrono::steady_clock::now() + patience;
        for (int tries = 0;; ++tries) {
            if (ftrylockfile(stream) == 0) {
                return true;
            }
            if (tries < kLockSpins) {
                std::this_thread::yield();
            } else if (std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(kLockPoll);
            } else {
                return false;
            }
        }
    }

    FILE *const m_stream;
    const bool m_held;
};

enum class Placed { Done, WaitForRoom };

Placed writeWhenRoom(int descriptor, std::string_view text)
{
    if (!roomNow(descriptor)) {
        return Placed::WaitForRoom;
    }
    writeAll(descriptor, text);
    return Placed::Done;
}

// With stdout's lock held (descriptor: stdout's, or -1 for a stream without
// one): puts the line where it keeps the program's lines whole. What a
// program leaves buffered between its stdio calls ends at its last line's
// end, or goes on with a line not yet ended; its start may be the rest of a
// line whose start went out with the block the buffer wrote last.
// - Nothing buffered, or only a line not yet ended (what a terminal's line
//   buffered stdout holds): the line is written at once, before it.
// - Whole lines buffered, and room for the line in the buffer: it is put
//   behind them, in front of the line not yet ended, and goes out with the
//   program's next flush (or the exit's).
// - Else the whole lines in front are taken out of the buffer and written
//   with it, in one write of at most PIPE_BUF bytes, which a pipe with room
//   takes whole and at once; a line too long for that goes alone.
// The program's buffer itself is never written here: the exit flushes it,
// on some C libraries without taking the lock, and a write of it on this
// thread that a slow output held up would then come out twice; what was
// taken out of it the exit never finds. A wide stream's buffer holds
// characters not yet converted, which the line goes past. Writes happen only
// while the output takes them at once.
Placed placeLine(FILE *output, int descriptor, std::string_view line)
{
    if (descriptor < 0) {
        // Without a descriptor (a memory stream, a stream of fopencookie)
        // only stdio can take the line, and writes it as the stream does.
        std::fwrite(line.data(), 1, line.size(), output);
        return Placed::Done;
    }
    if (__fpending(output) == 0 || fwide(output, 0) > 0) {
        return writeWhenRoom(descriptor, line);
    }
    StdioBuffer buffered(output);
    const std::size_t wholeLines = buffered.wholeLines();
    if (wholeLines == 0) {
        return writeWhenRoom(descriptor, line);
    }
    if (buffered.room() >= line.size()) {
        buffered.insert(wholeLines, line);
        return Placed::Done;
    }
    const std::size_t front = line.size() < PIPE_BUF ? buffered.wholeLinesWithin(PIPE_BUF - line.size()) : 0;
    if (front == 0) {
        return writeWhenRoom(descriptor, line);
    }
    if (!roomNow(descriptor)) {
        return Placed::WaitForRoom;
    }
    writeAll(descriptor, buffered.takeFront(front, line));
    return Placed::Done;
}

// Places the line once there is room for it, unless the printer is stopped
// meanwhile. The stop is read under stdout's lock, which the stop takes
// after it: once it has had the lock, no line of the library's is placed in
// the program's buffer. A line that does not get the lock within kLockWait
// is written past the program's buffer, nothing of the program's with it;
// while the lock stays held, later lines try it only briefly
// (`lockHeldElsewhere`, kept by the caller between lines).
void printLine(std::string_view line, bool &lockHeldElsewhere)
{
    for (;;) {
        FILE *const output = stdout;
        int descriptor = -1;
        {
            const StreamLock lock(output, lockHeldElsewhere ? std::chrono::steady_clock::duration::zero()
                                                            : std::chrono::steady_clock::duration(kLockWait));
            lockHeldElsewhere = !lock.held();
            if (printerStopped.load(std::memory_order_acquire)) {
                return;
            }
            descriptor = descriptorOf(output);
            if (lock.held()) {
                if (placeLine(output, descriptor, line) == Placed::Done) {
                    return;
                }
            } else if (descriptor < 0 || writeWhenRoom(descriptor, line) == Placed::Done) {
                // A stream without a descriptor takes nothing past its lock.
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
void printLine(std::string_view line, bool & /*lockHeldElsewhere*/)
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

// One line at a time, so that lines of different threads never interleave
// and a line waiting for room keeps the others behind it. Never destroyed, as
// a device thread that the unload gave up on may still print while the
// process ends.
struct Printing {
    std::mutex mutex;
    // Guarded by the mutex: the last line did not get stdout's lock.
    bool lockHeldElsewhere = false;
};

} // namespace

void defaultLogPrinter(HidLogLevel /*level*/, const std::string &category, std::string message)
{
    try {
        static NeverDestroyed<Printing> printing;
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        // fmt::localtime uses the reentrant conversion of the platform.
        const std::tm local = fmt::localtime(now);
        const std::string line = fmt::format("{:%Y-%m-%d %X} {}: {}\n", local, category, message);
        const std::lock_guard lock(printing->mutex);
        printLine(line, printing->lockHeldElsewhere);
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
