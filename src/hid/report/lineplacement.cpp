#include "hid/report/lineplacement.h"

#if defined(__GLIBC__)

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cwchar>

#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "hid/report/stdiobuffer.h"

namespace tvx::devices::tevrix::hid {

// Where a line goes, under the lock, with regard to what the program has
// buffered in stdout. What a program leaves buffered between its stdio calls
// ends at its last line's end, or goes on with a line not yet ended; its
// start may be the rest of a line whose start went out with the block the
// buffer wrote last.
// - Nothing buffered, or only a line not yet ended that the buffer holds
//   from its start (a terminal's line buffered stdout, which writes each
//   line as it ends): the line is written at once, before it. An empty
//   buffer shows no line begun, also where stdio wrote a begun line's piece
//   straight out past it (a piece that overflows the buffer): the line then
//   comes inside the program's.
// - Only a line not yet ended in a fully buffered stdout, whose start may
//   have gone out with the block stdio wrote last: the line waits until the
//   program has ended its line or emptied its buffer, and then comes after
//   it. The library's end does not wait for it: it writes the line before.
// - Whole lines buffered, and room for the line in the buffer: it is put
//   behind them, in front of the line not yet ended, and goes out with the
//   program's next flush (or the exit's).
// - Whole lines buffered that fit with the line in PIPE_BUF bytes, which a
//   pipe with room takes whole and at once: they are taken out of the buffer
//   and written with it.
// - Else the buffer's front is taken out and written, PIPE_BUF bytes at most
//   at a time, until one of the above holds.
// So each line comes after every whole line buffered before it, the program's
// and the library's. The program's bytes are never written from its buffer
// itself but copied and taken out of it first (writeFront): the exit flushes
// the buffer without taking the lock (glibc does), and would write again what
// a write held up by a slow output (a terminal) was still writing from it.
// Writes happen only while the output has room (poll), which takes a line
// whole at once in a file, a socket or a pipe; a terminal may have room for
// less, and a line longer than it has room for waits there for the terminal.
// A line longer than PIPE_BUF bytes, which a pipe may take only in part, is
// left to the printer's thread (or the end), which writes it in pieces as
// room comes, holding the lock; the end or the stop leaves it cut when they
// come first. A wide stream's buffer holds characters not yet converted,
// which the line goes past, as it goes past the buffer of a stream whose
// fields do not read as <stdio_ext.h> reports them. A stream without a
// descriptor (a memory stream, one of fopencookie) gets the line through
// stdio. A stream whose locking the program took over (FSETLOCKING_BYCALLER)
// has a lock that none of its stdio calls take: its buffer is never touched,
// and the line goes to the descriptor, between two of the program's writes,
// or is dropped when there is none.

namespace {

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

// What a write took: how many bytes, and whether the output failed. An
// output that takes no more at once (a non-blocking one that is full) has
// not failed: what it did not take stays the writer's.
struct Written {
    std::size_t bytes = 0;
    bool failed = false;
};

bool fullForNow(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Writes both texts, the one after the other, in one write where the output
// takes them at once.
Written writeBoth(int descriptor, std::string_view first, std::string_view second = {})
{
    std::array<iovec, 2> pieces{iovec{const_cast<char *>(first.data()), first.size()},
                                iovec{const_cast<char *>(second.data()), second.size()}};
    std::size_t at = pieces[0].iov_len == 0 ? 1 : 0;
    Written written;
    while (at < pieces.size() && pieces[at].iov_len != 0) {
        const ssize_t taken = writev(descriptor, &pieces[at], static_cast<int>(pieces.size() - at));
        if (taken < 0 && errno == EINTR) {
            continue;
        }
        if (taken <= 0) {
            written.failed = taken == 0 || !fullForNow(errno);
            return written;
        }
        written.bytes += static_cast<std::size_t>(taken);
        for (auto done = static_cast<std::size_t>(taken); done != 0;) {
            const std::size_t part = std::min(done, pieces[at].iov_len);
            pieces[at].iov_base = static_cast<char *>(pieces[at].iov_base) + part;
            pieces[at].iov_len -= part;
            done -= part;
            at += pieces[at].iov_len == 0 ? 1 : 0;
        }
    }
    return written;
}

// Writes the buffer's first `size` bytes, PIPE_BUF at most, and then the
// line, the bytes taken out of the buffer before they are written (see the
// comment at the top). What an output that takes only part of a write (a
// non-blocking one) did not take of them goes back in front.
Written writeFront(int descriptor, StdioBuffer &buffered, std::size_t size, std::string_view line = {})
{
    std::array<char, PIPE_BUF> front;
    const std::string_view bytes = buffered.bytes().substr(0, std::min(size, front.size()));
    std::copy(bytes.begin(), bytes.end(), front.begin());
    buffered.dropFront(bytes.size());
    const Written written = writeBoth(descriptor, {front.data(), bytes.size()}, line);
    if (written.bytes < bytes.size()) {
        buffered.insert(0, {front.data() + written.bytes, bytes.size() - written.bytes});
    }
    return written;
}

// What became of a line the output was given: taken whole, or not at all
// while the output is full; a line it took only in part is cut, and lost
// with its rest, as is one a failed output did not take.
Placement placementOf(const Written &written, std::size_t size)
{
    if (written.bytes == size) {
        return Placement::Placed;
    }
    return written.bytes == 0 && !written.failed ? Placement::NoRoom : Placement::Lost;
}

// Writes the line to the descriptor once the output takes it at once. A line
// the output may take only in part is written in pieces as room comes, by a
// placer that may wait; one that gives up meanwhile leaves the line cut.
Placement writeLine(int descriptor, std::string_view line, const Patience &patience)
{
    if (!roomNow(descriptor)) {
        return Placement::NoRoom;
    }
    if (line.size() <= PIPE_BUF || regularFile(descriptor)) {
        return placementOf(writeBoth(descriptor, line), line.size());
    }
    if (!patience.mayWait()) {
        return Placement::LongLine;
    }
    while (!line.empty()) {
        while (!roomNow(descriptor)) {
            if (patience.givesUp()) {
                return Placement::Lost;
            }
            waitForRoom(descriptor, kRoomPollMs);
        }
        const Written written = writeBoth(descriptor, line.substr(0, PIPE_BUF));
        if (written.failed) {
            return Placement::Lost;
        }
        line.remove_prefix(written.bytes);
    }
    return Placement::Placed;
}

} // namespace

Placement placeLine(FILE *output, std::string_view line, const Patience &patience, bool openLineHoldsBack)
{
    const int descriptor = fileno(output);
    if (descriptor < 0) {
        // Only stdio can take the line, and writes it as the stream does.
        std::fwrite(line.data(), 1, line.size(), output);
        return Placement::Placed;
    }
    if (__fpending(output) == 0 || fwide(output, 0) > 0) {
        return writeLine(descriptor, line, patience);
    }
    StdioBuffer buffered(output);
    if (!buffered.layoutAsExpected()) {
        return writeLine(descriptor, line, patience);
    }
    // Whether the buffer starts where a line starts: a line buffered stream
    // writes each line as it ends, and what was taken out below ended with
    // a line's end.
    bool startsALine = buffered.lineBuffered() || !openLineHoldsBack;
    for (;;) {
        const std::size_t wholeLines = buffered.wholeLines();
        if (wholeLines == 0) {
            return startsALine ? writeLine(descriptor, line, patience) : Placement::LineOpen;
        }
        if (buffered.room() >= line.size()) {
            buffered.insert(wholeLines, line);
            return Placement::Placed;
        }
        if (!roomNow(descriptor)) {
            return Placement::NoRoom;
        }
        if (wholeLines + line.size() <= PIPE_BUF) {
            const Written written = writeFront(descriptor, buffered, wholeLines, line);
            const std::size_t front = std::min(written.bytes, wholeLines);
            return placementOf({written.bytes - front, written.failed}, line.size());
        }
        // A first line longer than a write the output takes at once goes in
        // pieces; nothing comes between them, as the rest stays in front.
        const std::size_t lines = buffered.wholeLinesWithin(PIPE_BUF);
        const std::size_t front = lines != 0 ? lines : PIPE_BUF;
        const Written written = writeFront(descriptor, buffered, front);
        if (written.bytes != front) {
            return written.failed ? Placement::Lost : Placement::NoRoom;
        }
        startsALine = true;
    }
}

Placement placePastStdio(FILE *output, std::string_view line, const Patience &patience)
{
    const int descriptor = fileno(output);
    return descriptor < 0 ? Placement::Lost : writeLine(descriptor, line, patience);
}

void waitForRoom(FILE *output, int timeoutMs) { waitForRoom(fileno(output), timeoutMs); }

} // namespace tvx::devices::tevrix::hid

#endif
