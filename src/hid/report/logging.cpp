#include "hid/report/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <memory>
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
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include "hid/report/stdiobuffer.h"
#else
#define TVX_PRINTER_SEES_STDIO_BUFFER 0
#endif

#include <fmt/chrono.h>

#include "hid/report/neverdestroyed.h"

namespace tvx::devices::tevrix::hid {

namespace {

using Clock = std::chrono::steady_clock;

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

// One line of the printer, newline included.
std::string formatLine(std::string_view category, std::string_view message)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // fmt::localtime uses the reentrant conversion of the platform.
    const std::tm local = fmt::localtime(now);
    return fmt::format("{:%Y-%m-%d %X} {}: {}\n", local, category, message);
}

#if TVX_PRINTER_SEES_STDIO_BUFFER

// How the default printer places its lines.
//
// The one rule: the library never waits on the program's use of stdout, and
// never writes where a stdio call of the program's may be under way. So a
// line is placed only under stdout's own lock (flockfile), which every stdio
// call of the program's takes too, and only when that lock is free at once
// (ftrylockfile; it is recursive, so a thread that holds it itself, across a
// call into the library or while it unloads the library, places lines
// too). A line that cannot take its place at once (the lock held by the
// program, the output without room, the process stopped for a while) waits
// in the library, behind the library's lines that wait already, up to
// kLogBytesWaitingAtMost bytes. Lines wait in order and are placed in order,
// one placer at a time (PlacingTurn: stdout's lock, then the placers' flag),
// by whichever comes first: the next line logged, the end of an exported
// call (placeWaitingLogLines), or the printer's own
// thread, which tries again while lines wait (in short, growing pauses
// while the lock stays held, as soon as the output has room again when it
// had none) and sleeps while none do. The library's end
// (endDefaultLogPrinter) places what still waits until its deadline and
// drops the rest.
//
// Where a line goes, under the lock, with regard to what the program has
// buffered in stdout. What a program leaves buffered between its stdio calls
// ends at its last line's end, or goes on with a line not yet ended; its
// start may be the rest of a line whose start went out with the block the
// buffer wrote last.
// - Nothing buffered, or only a line not yet ended (what a terminal's line
//   buffered stdout holds while the program prints a line in pieces around a
//   call): the line is written at once, before it.
// - Whole lines buffered, and room for the line in the buffer: it is put
//   behind them, in front of the line not yet ended, and goes out with the
//   program's next flush (or the exit's).
// - Whole lines buffered that fit with the line in PIPE_BUF bytes, which a
//   pipe with room takes whole and at once: they are taken out of the buffer
//   and written with it.
// - Else the buffer's front is taken out and written, PIPE_BUF bytes at most
//   at a time, until one of the above holds.
// So each line comes after every whole line buffered before it, the
// program's and the library's. The program's buffer itself is never written
// here: the exit flushes it, on some C libraries without taking the lock,
// and a write of it on this thread that a slow output held up would then
// come out twice; what was taken out of it the exit never finds. Writes
// happen only while the output has room (poll), which takes a line whole at
// once in a file, a socket or a pipe; a terminal may have room for less, and
// a line longer than it has room for waits there for the terminal. A line
// longer than PIPE_BUF bytes, which a pipe may take only in part, is left to
// the printer's thread (or the end), which writes it in pieces as room
// comes, holding the lock; the end or the stop leaves it cut when they come
// first. A wide stream's buffer holds characters not yet
// converted, which the line goes past, as it goes past the buffer of a
// stream whose fields do not read as <stdio_ext.h> reports them. A stream
// without a descriptor (a memory stream, one of fopencookie) gets the line
// through stdio. A stream whose locking the program took over
// (FSETLOCKING_BYCALLER) has a lock that none of its stdio calls take: its
// buffer is never touched, and the line goes to the descriptor, between two
// of the program's writes, or is dropped when there is none.

// True when a write to the descriptor takes what fits at once: a pipe with a
// page free takes a write of up to PIPE_BUF bytes whole, a socket a line, a
// file anything, a terminal what its buffer has room for. An output that
// failed answers at once too.
bool roomNow(int descriptor)
{
    pollfd output{descriptor, POLLOUT, 0};
    int ready = 0;
    while ((ready = poll(&output, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready != 0;
}

// How long a wait for room lasts before the waiter looks again whether it
// should give up.
constexpr int kRoomPollMs = 10;

void waitForRoom(int descriptor, int timeoutMs)
{
    pollfd output{descriptor, POLLOUT, 0};
    static_cast<void>(poll(&output, 1, timeoutMs));
}

bool regularFile(int descriptor)
{
    struct stat status {};
    return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

// How often one try for stdout's lock is made: a program's stdio calls let go
// of it between calls, for moments, which a burst of tries with brief spins
// between them catches. A line that finds lines waiting already tries once:
// the lock was held for longer than a burst just before.
constexpr int kBurst = 64;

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

// stdout's own lock, taken only when it is free or this thread holds it.
class StreamLock {
public:
    StreamLock(FILE *stream, int tries) : m_stream(stream), m_held(tryToLock(stream, tries)) {}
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
    static bool tryToLock(FILE *stream, int tries)
    {
        for (int i = 0; i < tries; ++i) {
            if (ftrylockfile(stream) == 0) {
                return true;
            }
            spinBriefly();
        }
        return false;
    }

    FILE *const m_stream;
    const bool m_held;
};

enum class Placed { Done, WaitForRoom, LongLine };

// How long the placer may wait for room in the middle of a long line: until
// `until`, unless the printer is stopped or ending meanwhile. A placer that
// may not wait leaves such a line to one that may.
struct Patience {
    Clock::time_point until;
    const std::atomic<bool> *ending;

    bool mayWait() const { return until != Clock::time_point::min(); }
    bool givesUp() const
    {
        return printerStopped.load(std::memory_order_acquire) || ending->load(std::memory_order_acquire) ||
               Clock::now() >= until;
    }
};

// Writes the line to the descriptor once the output takes it at once. A line
// the output may take only in part is written in pieces as room comes, by a
// placer that may wait; one that gives up meanwhile leaves the line cut.
Placed writeLine(int descriptor, std::string_view line, const Patience &patience)
{
    if (!roomNow(descriptor)) {
        return Placed::WaitForRoom;
    }
    if (line.size() <= PIPE_BUF || regularFile(descriptor)) {
        writeAll(descriptor, line);
        return Placed::Done;
    }
    if (!patience.mayWait()) {
        return Placed::LongLine;
    }
    while (!line.empty()) {
        while (!roomNow(descriptor)) {
            if (patience.givesUp()) {
                return Placed::Done;
            }
            waitForRoom(descriptor, kRoomPollMs);
        }
        const auto written = writeSome(descriptor, line.data(), std::min<std::size_t>(line.size(), PIPE_BUF));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return Placed::Done;
        }
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    return Placed::Done;
}

// With stdout's lock held: puts the line where the comment at the top says.
Placed placeLine(FILE *output, std::string_view line, const Patience &patience)
{
    const int descriptor = descriptorOf(output);
    if (descriptor < 0) {
        // Only stdio can take the line, and writes it as the stream does.
        std::fwrite(line.data(), 1, line.size(), output);
        return Placed::Done;
    }
    if (__fpending(output) == 0 || fwide(output, 0) > 0) {
        return writeLine(descriptor, line, patience);
    }
    StdioBuffer buffered(output);
    if (!buffered.layoutAsExpected()) {
        return writeLine(descriptor, line, patience);
    }
    for (;;) {
        const std::size_t wholeLines = buffered.wholeLines();
        if (wholeLines == 0) {
            return writeLine(descriptor, line, patience);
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

// For a stream whose locking the program took over: never its buffer.
Placed placePastStdio(FILE *output, std::string_view line, const Patience &patience)
{
    const int descriptor = descriptorOf(output);
    return descriptor < 0 ? Placed::Done : writeLine(descriptor, line, patience);
}

bool lockedByTheProgram(FILE *stream) { return __fsetlocking(stream, FSETLOCKING_QUERY) == FSETLOCKING_BYCALLER; }

// The right to place lines: stdout's own lock (none for a stream whose
// locking the program took over), then the placers' flag, each taken only
// when free. In that order: a thread that holds stdout's lock itself, across
// a call or while it unloads the library, never finds the flag taken by a
// placer that is only trying for that lock, and places the lines itself.
class PlacingTurn {
public:
    enum class Taken { Yes, LockHeld, FlagTaken };

    PlacingTurn(std::atomic<bool> &placing, int tries)
        : m_output(stdout), m_programLocks(lockedByTheProgram(m_output)), m_placing(placing)
    {
        if (!m_programLocks) {
            m_lock.emplace(m_output, tries);
            if (!m_lock->held()) {
                m_taken = Taken::LockHeld;
                return;
            }
        }
        m_taken = m_placing.exchange(true, std::memory_order_seq_cst) ? Taken::FlagTaken : Taken::Yes;
    }
    ~PlacingTurn()
    {
        if (m_taken == Taken::Yes) {
            m_placing.store(false, std::memory_order_seq_cst);
        }
    }
    PlacingTurn(const PlacingTurn &) = delete;
    PlacingTurn &operator=(const PlacingTurn &) = delete;

    Taken taken() const { return m_taken; }
    // Places one line with the turn taken.
    Placed place(std::string_view line, const Patience &patience) const
    {
        // Read with the turn, which the stop waits for a placer to give
        // back (for a while): once it returned, nothing more of the
        // library's is placed.
        if (printerStopped.load(std::memory_order_acquire)) {
            return Placed::Done;
        }
        return m_programLocks ? placePastStdio(m_output, line, patience) : placeLine(m_output, line, patience);
    }

private:
    FILE *const m_output;
    const bool m_programLocks;
    std::atomic<bool> &m_placing;
    std::optional<StreamLock> m_lock;
    Taken m_taken = Taken::LockHeld;
};

// How long the printer's thread pauses while stdout's lock stays held: from
// the first pause to the last, doubling.
constexpr auto kFirstLockPause = std::chrono::microseconds(200);
constexpr auto kLastLockPause = std::chrono::milliseconds(20);
// How long it pauses while another thread places lines.
constexpr auto kBusyPause = std::chrono::milliseconds(1);

// The lines that wait for stdout, and the thread that places them when
// nothing else does (see the comment at the top).
//
// Threads: every thread that logs, every exported call's end, the printer's
// own thread, the library's end and fork's handlers. Built when the library
// is loaded and never destroyed: a device thread that the unload gave up on
// may still print while the process ends. The thread is started by the first
// line that has to wait, and joined by the end, which never runs on it. A
// child of fork has none of its parent's threads: it forgets the parent's,
// never joining it, and starts one of its own as its parent did.
class LinePrinter {
public:
    LinePrinter();
    LinePrinter(const LinePrinter &) = delete;
    LinePrinter &operator=(const LinePrinter &) = delete;

    void print(std::string line);
    void placeWaiting() noexcept;
    void end(Clock::time_point deadline) noexcept;
    void stop() noexcept;

private:
    enum class Outcome { Emptied, LockHeld, NoRoom, LongLine, Busy };

    // Places waiting lines, in order, while they take their place; LockHeld
    // when stdout's lock is not free, Busy when another placer is at it.
    Outcome place(const Patience &patience, int tries) noexcept;
    // The same, with the turn taken.
    template <typename PlaceOne>
    Outcome placeEach(PlaceOne &&placeOne);
    // Places what it can on a thread that may not wait, and hands the rest
    // to the printer's thread.
    void placeNow(int tries) noexcept;
    // With the turn taken while no line waited: true once the line is done
    // with (placed, or lost).
    bool placeAlone(const PlacingTurn &turn, std::string_view line) noexcept;
    // With m_mutex held. How many lines were dropped is counted in m_dropped
    // and goes in as a line of its own in their place: before the next line
    // added, or after the last one placed when none is added before.
    void add(std::string line);
    void addDroppedNote();
    void wakeThread();
    void dropAll();
    void run() noexcept;

    // One placer at a time: won with one exchange, never waited for. A thread
    // that finds it taken leaves its line to the placer, which looks for
    // lines again once it has let go. Reset in a child of fork.
    std::atomic<bool> m_placing{false};
    // True while lines wait: read without the lock at the end of every call.
    std::atomic<bool> m_anyWaiting{false};
    // Set once the end has begun, and once its wait is over: the thread
    // ends, and a long line being written gives up.
    std::atomic<bool> m_endBegun{false};
    std::atomic<bool> m_ending{false};

    // Guards the fields below. Held only to add or take lines and to start,
    // wake or end the thread: never across a write or a wait for stdout.
    std::mutex m_mutex;
    // A list: it holds no memory while empty, so a library unloaded after
    // its end leaves none behind.
    std::list<std::string> m_lines;
    std::size_t m_bytes = 0;
    // Lines dropped since the last that was added.
    std::uint64_t m_dropped = 0;
    std::condition_variable m_wake;
    std::optional<std::thread> m_thread;
};

LinePrinter &linePrinter();

LinePrinter::LinePrinter()
{
    // A child of fork gets a copy of the lines waiting in its parent, which
    // prints them itself, and of the lock that may be held then. It gets the
    // handle of the parent's thread too, which names no thread of the
    // child's, and the condition variable that thread may be waiting on:
    // the handle is replaced unjoined, the condition variable made anew
    // (neither is destroyed: the one would end the process, the other wait
    // for a waiter that is not there), so that the child starts a thread of
    // its own. An end the parent was in the middle of is the parent's: the
    // child's own end still runs, and joins that thread.
    static_cast<void>(pthread_atfork([] { linePrinter().m_mutex.lock(); }, [] { linePrinter().m_mutex.unlock(); },
                                     [] {
                                         LinePrinter &printer = linePrinter();
                                         printer.m_lines.clear();
                                         printer.m_bytes = 0;
                                         printer.m_dropped = 0;
                                         printer.m_anyWaiting = false;
                                         printer.m_placing = false;
                                         std::construct_at(&printer.m_thread);
                                         std::construct_at(&printer.m_wake);
                                         printer.m_endBegun = printer.m_ending.load();
                                         printer.m_mutex.unlock();
                                     }));
}

void LinePrinter::add(std::string line)
{
    if (!m_lines.empty() && m_bytes + line.size() > kLogBytesWaitingAtMost) {
        ++m_dropped;
        return;
    }
    if (m_dropped != 0) {
        addDroppedNote();
    }
    m_bytes += line.size();
    m_lines.push_back(std::move(line));
    m_anyWaiting.store(true, std::memory_order_seq_cst);
}

void LinePrinter::addDroppedNote()
{
    std::string note =
        formatLine(LOG_C_HID_DEVICE, fmt::format("{} log lines were dropped while standard output took none", m_dropped));
    m_bytes += note.size();
    m_lines.push_back(std::move(note));
    m_dropped = 0;
}

void LinePrinter::dropAll()
{
    const std::lock_guard lock(m_mutex);
    m_lines.clear();
    m_bytes = 0;
    m_dropped = 0;
    m_anyWaiting.store(false, std::memory_order_seq_cst);
}

void LinePrinter::print(std::string line)
{
    if (printerStopped.load(std::memory_order_acquire)) {
        return;
    }
    bool placed = false;
    if (!m_anyWaiting.load(std::memory_order_seq_cst)) {
        // Nothing waits: the line goes on its own when it takes its place at
        // once, and waits in front of the lines added meanwhile (which came
        // later) when it does not.
        const PlacingTurn turn(m_placing, kBurst);
        if (turn.taken() == PlacingTurn::Taken::Yes) {
            placed = placeAlone(turn, line);
        }
        if (!placed) {
            const std::lock_guard lock(m_mutex);
            if (turn.taken() == PlacingTurn::Taken::Yes) {
                m_bytes += line.size();
                m_lines.push_front(std::move(line));
                m_anyWaiting.store(true, std::memory_order_seq_cst);
            } else {
                add(std::move(line));
            }
        }
    } else {
        const std::lock_guard lock(m_mutex);
        add(std::move(line));
    }
    // With the turn given back: lines added by threads that found it taken,
    // and this one if it waits, are placed now or handed to the thread.
    if (placed && !m_anyWaiting.load(std::memory_order_seq_cst)) {
        return;
    }
    placeNow(1);
}

bool LinePrinter::placeAlone(const PlacingTurn &turn, std::string_view line) noexcept
{
    try {
        return turn.place(line, Patience{Clock::time_point::min(), &m_ending}) == Placed::Done;
    } catch (...) {
        // Lost, as any line that cannot be printed.
        return true;
    }
}

void LinePrinter::placeWaiting() noexcept
{
    if (m_anyWaiting.load(std::memory_order_seq_cst)) {
        placeNow(kBurst);
    }
}

void LinePrinter::placeNow(int tries) noexcept
{
    const Patience none{Clock::time_point::min(), &m_ending};
    for (;;) {
        const Outcome outcome = place(none, tries);
        if (outcome == Outcome::Busy) {
            return;
        }
        if (outcome == Outcome::Emptied) {
            // Lines added while this thread placed, by threads that found it
            // placing, are its to place.
            if (!m_anyWaiting.load(std::memory_order_seq_cst)) {
                return;
            }
            continue;
        }
        if (m_ending.load(std::memory_order_acquire)) {
            // No thread any more: what the library's end leaves is dropped.
            dropAll();
            return;
        }
        const std::lock_guard lock(m_mutex);
        wakeThread();
        return;
    }
}

LinePrinter::Outcome LinePrinter::place(const Patience &patience, int tries) noexcept
{
    const PlacingTurn turn(m_placing, tries);
    if (turn.taken() != PlacingTurn::Taken::Yes) {
        return turn.taken() == PlacingTurn::Taken::LockHeld ? Outcome::LockHeld : Outcome::Busy;
    }
    if (printerStopped.load(std::memory_order_acquire)) {
        dropAll();
        return Outcome::Emptied;
    }
    try {
        return placeEach([&](std::string_view line) { return turn.place(line, patience); });
    } catch (...) {
        // Out of memory taking a line out of the buffer: the lines are lost,
        // never the caller's step that logged.
        dropAll();
        return Outcome::Emptied;
    }
}

template <typename PlaceOne>
LinePrinter::Outcome LinePrinter::placeEach(PlaceOne &&placeOne)
{
    for (;;) {
        std::string line;
        {
            const std::lock_guard lock(m_mutex);
            if (m_lines.empty() && m_dropped != 0) {
                // The lines dropped came after the last one placed.
                addDroppedNote();
            }
            if (m_lines.empty()) {
                m_anyWaiting.store(false, std::memory_order_seq_cst);
                return Outcome::Emptied;
            }
            // Only the placer takes lines out: the front stays the front.
            line = std::move(m_lines.front());
            m_lines.pop_front();
            m_bytes -= line.size();
        }
        const Placed placed = placeOne(line);
        if (placed == Placed::Done) {
            continue;
        }
        const std::lock_guard lock(m_mutex);
        m_bytes += line.size();
        m_lines.push_front(std::move(line));
        return placed == Placed::WaitForRoom ? Outcome::NoRoom : Outcome::LongLine;
    }
}

void LinePrinter::wakeThread()
{
    if (m_ending.load(std::memory_order_acquire)) {
        return;
    }
    if (!m_thread) {
        try {
            m_thread.emplace([this] { run(); });
        } catch (...) {
            // No thread: the lines wait for the next line or call.
            return;
        }
    }
    m_wake.notify_one();
}

void LinePrinter::run() noexcept
{
    const Patience patience{Clock::time_point::max(), &m_ending};
    auto lockPause = std::chrono::duration_cast<Clock::duration>(kFirstLockPause);
    std::unique_lock lock(m_mutex);
    const auto ending = [this] { return m_ending.load(std::memory_order_acquire); };
    for (;;) {
        m_wake.wait(lock, [&] { return ending() || !m_lines.empty(); });
        if (ending()) {
            return;
        }
        lock.unlock();
        const Outcome outcome = place(patience, kBurst);
        if (outcome == Outcome::NoRoom) {
            waitForRoom(descriptorOf(stdout), kRoomPollMs);
        }
        lock.lock();
        if (outcome == Outcome::LockHeld) {
            m_wake.wait_for(lock, lockPause, ending);
            lockPause = std::min<Clock::duration>(lockPause * 2, kLastLockPause);
        } else {
            lockPause = kFirstLockPause;
            if (outcome == Outcome::Busy || outcome == Outcome::LongLine) {
                m_wake.wait_for(lock, kBusyPause, ending);
            }
        }
    }
}

void LinePrinter::end(Clock::time_point deadline) noexcept
{
    if (m_endBegun.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    const Patience patience{deadline, &m_ending};
    while (m_anyWaiting.load(std::memory_order_seq_cst) && !printerStopped.load(std::memory_order_acquire)) {
        const Outcome outcome = place(patience, kBurst);
        if (outcome == Outcome::Emptied) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (outcome == Outcome::NoRoom) {
            waitForRoom(descriptorOf(stdout), static_cast<int>(std::min<long long>(left.count(), kRoomPollMs)));
        } else {
            std::this_thread::sleep_for(kBusyPause);
        }
    }
    {
        const std::lock_guard lock(m_mutex);
        m_ending.store(true, std::memory_order_release);
        m_wake.notify_all();
    }
    if (m_thread && m_thread->joinable()) {
        m_thread->join();
    }
    // Whatever a placer on another thread leaves is dropped by it.
    dropAll();
}

void LinePrinter::stop() noexcept
{
    printerStopped.store(true, std::memory_order_release);
    // Waits, briefly, for a line being placed: its write may be held up for
    // as long as the output takes.
    constexpr int kTries = 20;
    for (int i = 0; i < kTries && m_placing.load(std::memory_order_seq_cst); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Built when the library is loaded, before any line can be logged, so that
// fork's handlers are registered before the first one could be needed.
NeverDestroyed<LinePrinter> printerAtLoad;

LinePrinter &linePrinter() { return *printerAtLoad; }

#endif

} // namespace

void defaultLogPrinter(HidLogLevel /*level*/, const std::string &category, std::string message)
{
    try {
        std::string line = formatLine(category, message);
#if TVX_PRINTER_SEES_STDIO_BUFFER
        linePrinter().print(std::move(line));
#else
        // Without a look into stdio's buffer the line is written past it, to
        // the descriptor of stdout: it can come out inside a line the
        // program has buffered, but never writes the program's buffer on a
        // library thread. A stream without a descriptor gets it through
        // stdio. One line at a time, so that lines of different threads
        // never interleave; never destroyed, as a device thread that the
        // unload gave up on may still print while the process ends.
        static NeverDestroyed<std::mutex> printing;
        const std::lock_guard lock(*printing);
        if (printerStopped.load(std::memory_order_acquire)) {
            return;
        }
        FILE *const output = stdout;
        const int descriptor = descriptorOf(output);
        if (descriptor < 0) {
            std::fwrite(line.data(), 1, line.size(), output);
        } else {
            writeAll(descriptor, line);
        }
#endif
    } catch (...) {
        // A line that cannot be printed is lost; logging never fails its caller.
    }
}

void placeWaitingLogLines() noexcept
{
#if TVX_PRINTER_SEES_STDIO_BUFFER
    linePrinter().placeWaiting();
#endif
}

void endDefaultLogPrinter([[maybe_unused]] std::chrono::steady_clock::time_point deadline) noexcept
{
#if TVX_PRINTER_SEES_STDIO_BUFFER
    linePrinter().end(deadline);
#endif
}

void stopDefaultLogPrinter() noexcept
{
#if TVX_PRINTER_SEES_STDIO_BUFFER
    linePrinter().stop();
#else
    printerStopped.store(true, std::memory_order_release);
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

// The printer's end when nothing ended it before: at the end of a process
// that never built the library's process object (whose unload ends it), or
// when the library is unloaded without one. Lines still waiting get as long
// as the unload gives them.
struct PrinterEndAtExit {
    static constexpr std::chrono::seconds kBound{2};

    PrinterEndAtExit() = default;
    PrinterEndAtExit(const PrinterEndAtExit &) = delete;
    PrinterEndAtExit &operator=(const PrinterEndAtExit &) = delete;
    ~PrinterEndAtExit() { tvx::devices::tevrix::hid::endDefaultLogPrinter(std::chrono::steady_clock::now() + kBound); }
};
const PrinterEndAtExit printerEndAtExit;

} // namespace

HidLoggerFunction &hid_logger_function = *sink;
