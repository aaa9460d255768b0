#pragma once

// Where a line of the default log printer goes in stdout, with regard to what
// the program has buffered there (glibc only, whose stdio shows it): the
// first half of the printer, with its owner's stdout lock held; who places
// and when is logging.cpp's.

// Before the check: the C library's headers tell whether it is glibc.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#if defined(__GLIBC__)

namespace tvx::devices::tevrix::hid {

// What became of a line the printer tried to place.
enum class Placement {
    Placed,   // in the output, or in stdio's buffer to go out with it
    Lost,     // the output failed or the printer was stopped: gone all the same
    NoRoom,   // the output takes nothing at once
    LineOpen, // a fully buffered stdout holds only a line the program began
    LongLine, // longer than the output takes at once, for a placer that may not wait
};

// How long a placer may wait for room in the middle of a long line: not at
// all (it leaves such a line to one that may), until its printer ends (its
// thread), or until a deadline (the end). Any of them gives up once the
// printer is stopped or its end is over.
class Patience {
public:
    using Clock = std::chrono::steady_clock;

    static Patience none() { return Patience(nullptr, nullptr, std::nullopt); }
    static Patience untilTheEnd(const std::atomic<bool> &stopped, const std::atomic<bool> &ending)
    {
        return Patience(&stopped, &ending, std::nullopt);
    }
    static Patience until(const std::atomic<bool> &stopped, const std::atomic<bool> &ending,
                          Clock::time_point deadline)
    {
        return Patience(&stopped, &ending, deadline);
    }

    bool mayWait() const { return m_ending != nullptr; }
    bool givesUp() const
    {
        return m_stopped->load(std::memory_order_seq_cst) || m_ending->load(std::memory_order_acquire) ||
               (m_deadline && Clock::now() >= *m_deadline);
    }

private:
    Patience(const std::atomic<bool> *stopped, const std::atomic<bool> *ending,
             std::optional<Clock::time_point> deadline)
        : m_stopped(stopped), m_ending(ending), m_deadline(deadline)
    {
    }

    // Null for a placer that may not wait.
    const std::atomic<bool> *m_stopped;
    const std::atomic<bool> *m_ending;
    std::optional<Clock::time_point> m_deadline;
};

// With the stream's own lock held (flockfile): puts the line where the
// comment in lineplacement.cpp says. `openLineHoldsBack` is false at the
// printer's end, which writes a line that a line the program began holds
// back before that line.
Placement placeLine(FILE *output, std::string_view line, const Patience &patience, bool openLineHoldsBack);

// For a stream whose locking the program took over (FSETLOCKING_BYCALLER),
// whose lock none of its stdio calls take: never its buffer, the line goes
// to the descriptor.
Placement placePastStdio(FILE *output, std::string_view line, const Patience &patience);

// Waits until the stream's output has room, at most that long.
void waitForRoom(FILE *output, int timeoutMs);

// How long a wait for room lasts before the waiter looks again whether it
// should give up.
inline constexpr int kRoomPollMs = 10;

} // namespace tvx::devices::tevrix::hid

#endif
