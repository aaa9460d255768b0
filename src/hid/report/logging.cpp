#include "hid/report/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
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
#include "hid/report/stdiolock.h"

namespace tvx::devices::tevrix::hid {

namespace {

// Set for good by stopDefaultLogPrinter. Constant-initialised and trivially
// destructible: a thread left behind reads it also while the process ends.
constinit std::atomic<bool> printerStopped{false};

// Calls inside the library whose thread held stdout's lock as it entered
// (StdoutHeldAcrossCall). Constant-initialised and trivially destructible,
// as above.
constinit std::atomic<int> callsHoldingStdout{0};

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

void waitForRoom(int descriptor, int timeoutMs = kRoomWaitMs)
{
    pollfd output{descriptor, POLLOUT, 0};
    static_cast<void>(poll(&output, 1, timeoutMs));
}

// Whom a line waits for when stdout's lock is held. A holder inside a call
// into the library lets go only once the call has returned, which may wait
// for this very line: the line gives up on the lock at once. A holder at
// work is waited for however long it takes: its stdio calls move the
// buffer's write position, or its write waits for room, and a line written
// past it then would land inside its lines. A holder that leaves the stream
// alone while the output has room may wait for the library all the same (for
// a call of another thread's): after kIdleWait the line gives up on it too.
// That is long beside what a busy machine keeps a runnable thread from the
// processor, which would make a holder at work look idle.
constexpr auto kIdleWait = std::chrono::seconds(1);
// A line that waits for the lock tries it in bursts: a program's stdio calls
// let go of it between calls, for moments. While the output has room, a
// burst comes every kLockPoll; while it has none, the holder's write is
// likely waiting for it, and a burst comes as soon as the output has room
// again (or after kFullPollMs, to look at the holder and the printer's
// stop), when that write goes on and the holder soon lets go. Between the
// tries of a burst the thread spins briefly rather than yield: on a busy
// machine a yield waits behind every other runnable thread, and a burst
// would take seconds.
constexpr int kFirstBurst = 64;
constexpr int kBurst = 8;
constexpr int kBurstOnRoom = 64;
constexpr auto kLockPoll = std::chrono::microseconds(200);
constexpr int kFullPollMs = 5;

// About a microsecond.
void spinBriefly()
{
    for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#else
        std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
    }
}

// The idle holder of stdout's lock that the last line gave up on, and where
// the buffer stood then: while it stands there and the output has room, the
// next line gives up on it at once.
struct IdleHolder {
    bool seen = false;
    StdioBuffer::Mark mark;
};

// True while a write of the holder's may be waiting for room in the output.
// A stream without a descriptor never waits for one.
bool outputFull(int descriptor) { return descriptor >= 0 && !roomNow(descriptor); }

// stdout's own lock, which the program's stdio calls take too: while it is
// held, nothing of the program's goes into the buffer or out of it.
class StreamLock {
public:
    // Takes the lock unless its holder is inside a call into the library or
    // keeps it idle (see kIdleWait), or the printer is stopped meanwhile;
    // `idle` carries what was seen of an idle holder from line to line.
    StreamLock(FILE *stream, int descriptor, IdleHolder &idle)
        : m_stream(stream), m_held(tryToLock(stream, descriptor, idle))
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
    static bool tryToLock(FILE *stream, int descriptor, IdleHolder &idle)
    {
        using Clock = std::chrono::steady_clock;
        // Looked at only once the first burst failed: most lines find the
        // lock free.
        std::optional<StdioBuffer::Mark> mark;
        Clock::time_point giveUp;
        for (int burst = kFirstBurst;;) {
            for (int tries = 0; tries < burst; ++tries) {
                if (ftrylockfile(stream) == 0) {
                    idle.seen = false;
                    return true;
                }
                spinBriefly();
            }
            if (printerStopped.load(std::memory_order_acquire) ||
                callsHoldingStdout.load(std::memory_order_acquire) != 0) {
                return false;
            }
            const auto now = Clock::now();
            const StdioBuffer::Mark current = StdioBuffer(stream).mark();
            if (!mark) {
                mark = idle.seen ? idle.mark : current;
                giveUp = idle.seen ? now : now + kIdleWait;
            }
            const bool full = outputFull(descriptor);
            if (current != *mark || full) {
                mark = current;
                giveUp = now + kIdleWait;
            } else if (now >= giveUp) {
                idle = {true, current};
                return false;
            }
            if (full) {
                waitForRoom(descriptor, kFullPollMs);
                burst = kBurstOnRoom;
            } else {
                std::this_thread::sleep_for(kLockPoll);
                burst = kBurst;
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
// one): puts the line where it keeps the program's lines whole and comes
// after every whole line the program and the library put in before it. What
// a program leaves buffered between its stdio calls ends at its last line's
// end, or goes on with a line not yet ended; its start may be the rest of a
// line whose start went out with the block the buffer wrote last.
// - Nothing buffered, or only a line not yet ended (what a terminal's line
//   buffered stdout holds): the line is written at once, before it.
// - Whole lines buffered, and room for the line in the buffer: it is put
//   behind them, in front of the line not yet ended, and goes out with the
//   program's next flush (or the exit's).
// - Whole lines buffered that fit with the line in PIPE_BUF bytes, which a
//   pipe with room takes whole and at once: they are taken out of the buffer
//   and written with it.
// - Else the buffer's front is taken out and written, PIPE_BUF bytes at most
//   at a time, until one of the above holds.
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
    for (;;) {
        const std::size_t wholeLines = buffered.wholeLines();
        if (wholeLines == 0) {
            return writeWhenRoom(descriptor, line);
        }
        if (buffered.room() >= line.size()) {
            buffered.insert(wholeLines, line);
            return Placed::Done;
        }
        if (!roomNow(descriptor)) {
            return Placed::WaitForRoom;
        }
        if (wholeLines + line.size() <= PIPE_BUF) {
            writeAll(descriptor, buffered.takeFront(wholeLines, line));
            return Placed::Done;
        }
        // A first line longer than a write the output takes at once goes in
        // pieces; nothing comes between them, as the rest stays in front.
        const std::size_t lines = buffered.wholeLinesWithin(PIPE_BUF);
        writeAll(descriptor, buffered.takeFront(lines != 0 ? lines : PIPE_BUF, {}));
    }
}

// Places the line once there is room for it, unless the printer is stopped
// meanwhile. The stop is read under stdout's lock, which the stop takes
// after it: once it has had the lock, no line of the library's is placed in
// the program's buffer. A line that gives up on the lock (see kIdleWait) is
// written past the program's buffer, nothing of the program's with it, once
// the output has room.
void printLine(std::string_view line, IdleHolder &idle)
{
    for (;;) {
        FILE *const output = stdout;
        int descriptor = descriptorOf(output);
        {
            const StreamLock lock(output, descriptor, idle);
            if (printerStopped.load(std::memory_order_acquire)) {
                return;
            }
            if (lock.held()) {
                // Read again where the program cannot change it meanwhile.
                descriptor = descriptorOf(output);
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

// No holder of stdout's lock is ever looked at here.
struct IdleHolder {};

// Without a look into stdio's buffer the line is written past it, to the
// descriptor of stdout: it can come out inside a line the program has
// buffered, but never writes the program's buffer on a library thread. A
// stream without a descriptor gets it through stdio.
void printLine(std::string_view line, IdleHolder & /*idle*/)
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
    // Guarded by the mutex.
    IdleHolder idle;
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
        printLine(line, printing->idle);
    } catch (...) {
        // A line that cannot be printed is lost; logging never fails its caller.
    }
}

StdoutHeldAcrossCall::StdoutHeldAcrossCall() noexcept
    : m_counted(StdioLock(stdout).heldByThisThread())
{
    if (m_counted) {
        callsHoldingStdout.fetch_add(1, std::memory_order_release);
    }
}

StdoutHeldAcrossCall::~StdoutHeldAcrossCall()
{
    if (m_counted) {
        callsHoldingStdout.fetch_sub(1, std::memory_order_release);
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
