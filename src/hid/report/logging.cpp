#include "hid/report/logging.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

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
#include <pthread.h>
#include <stdio_ext.h>

#include "hid/report/lineplacement.h"
#include "hid/report/waitinglines.h"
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

#if !defined(__GLIBC__)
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

// stdout's descriptor, asked for once, as the library is loaded: some C
// libraries (musl) take the stream's lock to answer, which the program may
// hold across a call that waits on a thread that logs. A program that points
// stdout elsewhere (freopen, dup2) keeps its descriptor; one that closes
// stdout and then opens a file on that descriptor gets the lines in the
// file.
const int stdoutDescriptor = descriptorOf(stdout);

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
#endif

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
// program, the output without room, the program's line open, the process
// stopped for a while) waits in the library, behind the library's lines
// that wait already, up to kLogBytesWaitingAtMost bytes. Where a line goes,
// under the lock, is lineplacement.cpp's.
//
// Who places, and when. One owner at a time places lines: the thread that
// holds stdout's lock (none for a stream whose locking the program took
// over) and then the placing flag, each taken only when free, in that
// order, so that a placer holds the flag only with stdout's lock (dropAll,
// which frees lines and places none, takes the flag alone) and a thread
// that holds that lock across a call always becomes the owner. A line logged
// while none waits goes out at once when its thread becomes the owner and
// the line takes its place. Else its thread hands it over through the
// inbox, a lock-free stack; an owner moves what the inbox holds into its
// queue, which no one else touches, places from the queue's front while
// lines take their place, and lets go. While it holds stdout's lock the
// library allocates and frees nothing and waits for no lock, so that no
// thread of the program's holding stdout's lock, stdio's list of streams
// (fflush(NULL)) or fork's locks waits on the library while the library
// waits on it. The one exception is a stdout without a descriptor: its
// line goes through fwrite, as the program's lines do, and stdio may then
// grow a memory stream's buffer (taking malloc's locks, which no thread holds
// while it waits for stdout's) or call a fopencookie stream's write
// function. The owner is, whichever comes first: the thread that logged, the
// end of the next exported call (placeWaitingLogLines), the printer's own
// thread, and the library's end (endDefaultLogPrinter), which places what
// still waits until its deadline and drops the rest. The printer's thread
// sleeps while no line waits; a placer that leaves lines waiting wakes it,
// and it tries again in short, growing pauses while stdout's lock stays held
// or the program's line stays open, and as soon as the output has room again
// when it had none. An owner that lets go looks once more for lines handed
// over meanwhile by threads that found it placing (handedOverMeanwhile). The
// library's mutex guards the printer's thread only: its start, its sleep and
// its end.
//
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

bool lockedByTheProgram(FILE *stream) { return __fsetlocking(stream, FSETLOCKING_QUERY) == FSETLOCKING_BYCALLER; }

// The right to place lines (see the comment at the top): stdout's own lock
// (none for a stream whose locking the program took over), then the placing
// flag, each taken only when free. Given back in the other order.
class Ownership {
public:
    enum class Taken { Yes, LockHeld, Busy };

    Ownership(std::atomic<bool> &flag, int tries)
        : m_output(stdout), m_programLocks(lockedByTheProgram(m_output)), m_flag(flag)
    {
        if (!m_programLocks && !lockStdout(tries)) {
            m_taken = Taken::LockHeld;
            return;
        }
        m_locked = !m_programLocks;
        m_taken = m_flag.exchange(true, std::memory_order_seq_cst) ? Taken::Busy : Taken::Yes;
    }
    ~Ownership()
    {
        if (m_taken == Taken::Yes) {
            m_flag.store(false, std::memory_order_seq_cst);
        }
        if (m_locked) {
            funlockfile(m_output);
        }
    }
    Ownership(const Ownership &) = delete;
    Ownership &operator=(const Ownership &) = delete;

    Taken taken() const { return m_taken; }

    // Places one line, with the ownership taken.
    Placement place(std::string_view line, const Patience &patience, bool openLineHoldsBack) const
    {
        if (printerStopped.load(std::memory_order_seq_cst)) {
            return Placement::Lost;
        }
        return m_programLocks ? placePastStdio(m_output, line, patience)
                              : placeLine(m_output, line, patience, openLineHoldsBack);
    }

private:
    bool lockStdout(int tries) const
    {
        for (int i = 0; i < tries; ++i) {
            if (ftrylockfile(m_output) == 0) {
                return true;
            }
            spinBriefly();
        }
        return false;
    }

    FILE *const m_output;
    const bool m_programLocks;
    std::atomic<bool> &m_flag;
    bool m_locked = false;
    Taken m_taken = Taken::LockHeld;
};

// The line that says how many lines were dropped, built without allocating
// (an owner builds it with stdout's lock held).
class DroppedLine {
public:
    // Writes the count behind `start`, a line of the printer's with an empty
    // message (its stamp and category); false when it does not fit.
    bool write(std::string_view start, std::uint64_t dropped)
    {
        constexpr std::string_view kDropped = " log lines were dropped while standard output took none\n";
        start.remove_suffix(start.empty() ? 0 : 1);
        if (start.size() + 20 + kDropped.size() > m_text.size()) {
            return false;
        }
        char *end = std::copy(start.begin(), start.end(), m_text.data());
        end = std::to_chars(end, m_text.data() + m_text.size(), dropped).ptr;
        end = std::copy(kDropped.begin(), kDropped.end(), end);
        m_size = static_cast<std::size_t>(end - m_text.data());
        return true;
    }
    std::string_view line() const { return {m_text.data(), m_size}; }

private:
    std::array<char, 256> m_text{};
    std::size_t m_size = 0;
};

// How long the printer's thread pauses while stdout's lock stays held or the
// program's line open: from the first pause to the last, doubling.
constexpr auto kFirstPause = std::chrono::microseconds(200);
constexpr auto kLastPause = std::chrono::milliseconds(20);
// How long it pauses while another thread places lines.
constexpr auto kBusyPause = std::chrono::milliseconds(1);

// The lines that wait for stdout, and the thread that places them when
// nothing else does (see the comment at the top).
//
// Threads: every thread that logs, every exported call's end, the printer's
// own thread, the library's end and fork's child handler. Built when the
// library is loaded and never destroyed: a device thread that the unload
// gave up on may still print while the process ends. The thread is started
// by the first line that has to wait, and joined by the end, which never
// runs on it. A child of fork has none of its parent's threads: it forgets
// the parent's lines and thread, and starts one of its own as its parent
// did.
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
    enum class Outcome { Emptied, LockHeld, Busy, NoRoom, LineOpen, LongLine };

    bool anyWaiting() const noexcept;
    // Places the line at once, without handing it over, where no line waits
    // and it takes its place at once: true once it is done with.
    bool placeAlone(std::string_view line) noexcept;
    // Counts the line in, or drops it (false) when it would take more than
    // may wait; the first line dropped while no note waits hands one over in
    // its place.
    bool admit(std::size_t bytes);
    void handOverDroppedNote() noexcept;
    // One owner's round: places the waiting lines in order while they take
    // their place (all of them, Emptied), or says why it could not.
    Outcome placeRound(int tries, const Patience &patience, bool atTheEnd) noexcept;
    Placement placeFront(const Ownership &owner, const Patience &patience, bool atTheEnd) noexcept;
    // Places what it can on a thread that may not wait, with one try for
    // stdout's lock, and leaves the rest to the printer's thread.
    void placeNow() noexcept;
    // Lines were handed over while this thread held the flag, by threads
    // that found it busy and left them to it: an owner that lets go places
    // them too, so that none is left in the inbox.
    bool handedOverMeanwhile() const noexcept { return !m_inbox.empty(); }
    // False once the library's end has ended the thread.
    bool wakeThread() noexcept;
    void run() noexcept;
    void endThread(Clock::time_point deadline) noexcept;
    // Drops every waiting line, for good: how many there were.
    std::uint64_t dropAll() noexcept;
    void forgetTheParent() noexcept;

    // The placing flag (see Ownership).
    std::atomic<bool> m_owned{false};
    LineInbox m_inbox;
    // The owner's only.
    LineQueue m_queue;
    // Whether m_queue holds lines, for those that are not the owner.
    std::atomic<bool> m_queued{false};
    // The bytes of the lines that wait, how many were dropped since the last
    // note was placed, and whether a note waits for them.
    std::atomic<std::size_t> m_bytes{0};
    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<bool> m_notePending{false};
    // Set once the end has begun, and once its wait for the waiting lines
    // is over: then the thread ends, and a long line being written gives up.
    std::atomic<bool> m_endBegun{false};
    std::atomic<bool> m_endWaitOver{false};

    // Guards the printer's thread: never held across a write or a wait for
    // stdout. A thread holding stdout's lock may take it (an owner waking
    // the thread, the end on a thread of the program's that holds that lock
    // across the unload); none holding it waits for stdout's lock.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<std::thread> m_thread;
    // Whether the thread waits for lines (not in a pause), and whether it has
    // ended.
    bool m_threadIdle = false;
    bool m_threadDone = false;
};

LinePrinter &linePrinter();

LinePrinter::LinePrinter()
{
    // A child of fork gets a copy of what its parent's threads held as it
    // forked, but none of those threads: nothing here takes a lock before the
    // fork, so the child makes its state anew (see forgetTheParent).
    static_cast<void>(pthread_atfork(nullptr, nullptr, [] { linePrinter().forgetTheParent(); }));
}

void LinePrinter::forgetTheParent() noexcept
{
    // The lines, mutex, condition variable and thread handle may be caught
    // in the middle of a change by a thread that is not here: they are made
    // anew, never destroyed (a joinable handle would end the process, a
    // condition variable wait for a waiter that is not there), and what they
    // held is left. An end the parent was in the middle of is the parent's:
    // the child's own end still runs.
    m_inbox.forget();
    std::construct_at(&m_queue);
    m_queued.store(false, std::memory_order_relaxed);
    m_bytes.store(0, std::memory_order_relaxed);
    m_dropped.store(0, std::memory_order_relaxed);
    m_notePending.store(false, std::memory_order_relaxed);
    m_owned.store(false, std::memory_order_relaxed);
    std::construct_at(&m_mutex);
    std::construct_at(&m_wake);
    std::construct_at(&m_thread);
    m_threadIdle = false;
    m_threadDone = false;
    m_endBegun.store(m_endWaitOver.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool LinePrinter::anyWaiting() const noexcept
{
    return !m_inbox.empty() || m_queued.load(std::memory_order_seq_cst);
}

bool LinePrinter::admit(std::size_t bytes)
{
    const std::size_t before = m_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (before == 0 || before + bytes <= kLogBytesWaitingAtMost) {
        return true;
    }
    m_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    // Counted before the note is looked for: the count goes into the note
    // that waits, or into a new one (see placeRound).
    m_dropped.fetch_add(1, std::memory_order_seq_cst);
    handOverDroppedNote();
    return false;
}

void LinePrinter::handOverDroppedNote() noexcept
{
    // One note waits at a time; the end counts what is dropped once it has
    // begun.
    if (m_endWaitOver.load(std::memory_order_acquire) || m_notePending.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    try {
        auto note = std::make_unique<WaitingLine>();
        note->text = formatLine(LOG_C_HID_DEVICE, "");
        note->droppedNote = true;
        m_bytes.fetch_add(note->text.size(), std::memory_order_relaxed);
        m_inbox.push(std::move(note));
    } catch (...) {
        // No note: the next line dropped tries again.
        m_notePending.store(false, std::memory_order_seq_cst);
    }
}

void LinePrinter::print(std::string line)
{
    if (printerStopped.load(std::memory_order_seq_cst)) {
        return;
    }
    if (!anyWaiting() && placeAlone(line)) {
        return;
    }
    auto waiting = std::make_unique<WaitingLine>();
    waiting->text = std::move(line);
    if (!admit(waiting->text.size())) {
        return;
    }
    m_inbox.push(std::move(waiting));
    // Lines waited already, or the burst just made found the lock held.
    placeNow();
}

bool LinePrinter::placeAlone(std::string_view line) noexcept
{
    Placement placement = Placement::NoRoom;
    {
        const Ownership owner(m_owned, kBurst);
        if (owner.taken() != Ownership::Taken::Yes || anyWaiting()) {
            return false;
        }
        placement = owner.place(line, Patience::none(), true);
    }
    if (placement != Placement::Placed && placement != Placement::Lost) {
        return false;
    }
    if (handedOverMeanwhile()) {
        placeNow();
    }
    return true;
}

void LinePrinter::placeWaiting() noexcept
{
    // Lines wait: a burst found stdout's lock held before, or the output
    // gave them no place. One try places them where the calling thread
    // holds that lock itself or it is free; else the printer's thread does.
    if (anyWaiting()) {
        placeNow();
    }
}

void LinePrinter::placeNow() noexcept
{
    for (;;) {
        switch (placeRound(1, Patience::none(), false)) {
        case Outcome::Emptied:
            if (handedOverMeanwhile()) {
                continue;
            }
            return;
        case Outcome::Busy:
            // The owner's, once it has let go.
            return;
        case Outcome::LockHeld:
            // Held by an owner, which looks again once it has let go, or by
            // the program.
            if (m_owned.load(std::memory_order_seq_cst)) {
                return;
            }
            break;
        case Outcome::NoRoom:
        case Outcome::LineOpen:
        case Outcome::LongLine:
            break;
        }
        if (wakeThread()) {
            return;
        }
        // No thread any more: what does not take its place at once after
        // the library's end is dropped.
        static_cast<void>(dropAll());
        if (!handedOverMeanwhile()) {
            return;
        }
    }
}

LinePrinter::Outcome LinePrinter::placeRound(int tries, const Patience &patience, bool atTheEnd) noexcept
{
    // Freed once ownership is given back.
    LineQueue placed;
    Outcome outcome = Outcome::Emptied;
    {
        const Ownership owner(m_owned, tries);
        if (owner.taken() != Ownership::Taken::Yes) {
            return owner.taken() == Ownership::Taken::LockHeld ? Outcome::LockHeld : Outcome::Busy;
        }
        m_queue.append(m_inbox.takeAll());
        // Seen as waiting while this round places them.
        m_queued.store(!m_queue.empty(), std::memory_order_seq_cst);
        while (!m_queue.empty() && outcome == Outcome::Emptied) {
            switch (placeFront(owner, patience, atTheEnd)) {
            case Placement::Placed:
            case Placement::Lost:
                placed.pushBack(m_queue.popFront());
                break;
            case Placement::NoRoom:
                outcome = Outcome::NoRoom;
                break;
            case Placement::LineOpen:
                outcome = Outcome::LineOpen;
                break;
            case Placement::LongLine:
                outcome = Outcome::LongLine;
                break;
            }
        }
        if (outcome != Outcome::Emptied && m_endWaitOver.load(std::memory_order_acquire)) {
            // No thread any more: what the library's end leaves is dropped.
            // Counted in the end's count when this comes before it (the
            // printer's thread, which the end joins, always does); a round
            // after it, on a thread the end does not join, drops them
            // without a count.
            m_dropped.fetch_add(m_queue.count(), std::memory_order_relaxed);
            placed.append(std::move(m_queue));
            outcome = Outcome::Emptied;
        }
        m_queued.store(!m_queue.empty(), std::memory_order_seq_cst);
    }
    m_bytes.fetch_sub(placed.bytes(), std::memory_order_relaxed);
    // Lines dropped after the last note was placed get one of their own.
    if (m_dropped.load(std::memory_order_seq_cst) != 0) {
        handOverDroppedNote();
    }
    return outcome;
}

Placement LinePrinter::placeFront(const Ownership &owner, const Patience &patience, bool atTheEnd) noexcept
{
    const WaitingLine &line = m_queue.front();
    if (!line.droppedNote) {
        return owner.place(line.text, patience, !atTheEnd);
    }
    // The count goes in now: lines dropped until now.
    const std::uint64_t dropped = m_dropped.exchange(0, std::memory_order_seq_cst);
    DroppedLine text;
    if (dropped == 0 || !text.write(line.text, dropped)) {
        // Counted by a note before it.
        m_dropped.fetch_add(dropped, std::memory_order_relaxed);
        return Placement::Lost;
    }
    const Placement placement = owner.place(text.line(), patience, !atTheEnd);
    if (placement == Placement::Placed || placement == Placement::Lost) {
        // Lines dropped from now on wait for a note of their own.
        m_notePending.store(false, std::memory_order_seq_cst);
    } else {
        // Counted again when it is placed.
        m_dropped.fetch_add(dropped, std::memory_order_relaxed);
    }
    return placement;
}

bool LinePrinter::wakeThread() noexcept
{
    const std::lock_guard lock(m_mutex);
    if (m_endWaitOver.load(std::memory_order_acquire)) {
        return false;
    }
    if (!m_thread) {
        try {
            m_thread.emplace([this] { run(); });
        } catch (...) {
            // No thread: the lines wait for the next line or call.
            return true;
        }
    }
    // A thread in a pause tries again when the pause is over: waking it for
    // every line would cost a switch a line while the lock stays held.
    if (m_threadIdle) {
        m_wake.notify_one();
    }
    return true;
}

void LinePrinter::run() noexcept
{
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    std::unique_lock lock(m_mutex);
    const auto ending = [this] { return m_endWaitOver.load(std::memory_order_acquire); };
    for (;;) {
        m_threadIdle = true;
        m_wake.wait(lock, [&] { return ending() || anyWaiting(); });
        m_threadIdle = false;
        if (ending()) {
            break;
        }
        lock.unlock();
        const Outcome outcome = placeRound(kBurst, Patience::untilTheEnd(printerStopped, m_endWaitOver), false);
        if (outcome == Outcome::NoRoom) {
            waitForRoom(stdout, kRoomPollMs);
        }
        lock.lock();
        if (outcome == Outcome::LockHeld || outcome == Outcome::LineOpen) {
            m_wake.wait_for(lock, pause, ending);
            pause = std::min<Clock::duration>(pause * 2, kLastPause);
        } else {
            pause = kFirstPause;
            if (outcome == Outcome::Busy) {
                m_wake.wait_for(lock, kBusyPause, ending);
            }
        }
    }
    m_threadDone = true;
    m_wake.notify_all();
}

void LinePrinter::end(Clock::time_point deadline) noexcept
{
    if (m_endBegun.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    const Patience patience = Patience::until(printerStopped, m_endWaitOver, deadline);
    while (anyWaiting() && !printerStopped.load(std::memory_order_seq_cst)) {
        const Outcome outcome = placeRound(kBurst, patience, true);
        if (outcome == Outcome::Emptied) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (outcome == Outcome::NoRoom) {
            waitForRoom(stdout, static_cast<int>(std::min<long long>(left.count(), kRoomPollMs)));
        } else {
            std::this_thread::sleep_for(kBusyPause);
        }
    }
    {
        const std::lock_guard lock(m_mutex);
        m_endWaitOver.store(true, std::memory_order_release);
        m_wake.notify_all();
    }
    endThread(deadline);
    // What is left is dropped, counted where stdout takes the count at once.
    m_notePending.store(false, std::memory_order_seq_cst);
    const std::uint64_t dropped = dropAll() + m_dropped.exchange(0, std::memory_order_seq_cst);
    if (dropped != 0 && !printerStopped.load(std::memory_order_seq_cst)) {
        try {
            DroppedLine text;
            if (text.write(formatLine(LOG_C_HID_DEVICE, ""), dropped)) {
                const Ownership owner(m_owned, kBurst);
                if (owner.taken() == Ownership::Taken::Yes) {
                    static_cast<void>(owner.place(text.line(), Patience::none(), false));
                }
            }
        } catch (...) {
        }
    }
    // Placed, or dropped, as lines after the end are.
    if (anyWaiting()) {
        placeNow();
    }
}

void LinePrinter::endThread(Clock::time_point deadline) noexcept
{
    if (!m_thread || !m_thread->joinable()) {
        return;
    }
    if (!printerStopped.load(std::memory_order_seq_cst)) {
        m_thread->join();
        return;
    }
    // Stopped, for an unload that gave up and keeps the library's code
    // loaded: a thread held up in a write (to a terminal without room) is
    // left to end by itself once the deadline is past.
    std::unique_lock lock(m_mutex);
    if (m_wake.wait_until(lock, deadline, [this] { return m_threadDone; })) {
        lock.unlock();
        m_thread->join();
    } else {
        m_thread->detach();
    }
}

std::uint64_t LinePrinter::dropAll() noexcept
{
    // The flag alone: the lines are freed, not placed. An owner placing
    // still (a thread that the unload gave up on) keeps what it holds.
    if (m_owned.exchange(true, std::memory_order_seq_cst)) {
        return 0;
    }
    LineQueue dropped = std::move(m_queue);
    dropped.append(m_inbox.takeAll());
    m_queued.store(false, std::memory_order_seq_cst);
    m_owned.store(false, std::memory_order_seq_cst);
    m_bytes.fetch_sub(dropped.bytes(), std::memory_order_relaxed);
    return dropped.count();
}

void LinePrinter::stop() noexcept
{
    // seq_cst on both sides: an owner takes the flag and then reads this, and
    // the stop stores this and then reads the flag, so that one of them sees
    // the other.
    printerStopped.store(true, std::memory_order_seq_cst);
    // Waits, briefly, for a line being placed: its write may be held up for
    // as long as the output takes.
    constexpr int kTries = 20;
    for (int i = 0; i < kTries && m_owned.load(std::memory_order_seq_cst); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Built when the library is loaded, before any line can be logged, so that
// fork's handler is registered before the first one could be needed.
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
        // library thread. A stream without a descriptor at load gets it
        // through stdio, whose own lock keeps the line whole and which the
        // thread that logs waits for, with no lock of the library's held.
        if (stdoutDescriptor < 0) {
            if (!printerStopped.load(std::memory_order_acquire)) {
                std::fwrite(line.data(), 1, line.size(), stdout);
            }
            return;
        }
        // One line at a time, so that lines of different threads never
        // interleave; never destroyed, as a device thread that the unload
        // gave up on may still print while the process ends.
        static NeverDestroyed<std::mutex> printing;
        const std::lock_guard lock(*printing);
        if (printerStopped.load(std::memory_order_acquire)) {
            return;
        }
        writeAll(stdoutDescriptor, line);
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
