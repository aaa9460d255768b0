#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid/report/neverdestroyed.h"

namespace tvx::test {

// Makes stdout, for its lifetime, a stream of its own on a pipe, fully
// buffered in a small buffer, as a program's stdout is when it is a pipe
// (or line buffered, as a terminal's is). Both ends are non-blocking.
//
// The stream is never closed while the process runs: the printer's thread,
// which outlives a test, may have read `stdout` just before it was pointed
// back and still lock or write that stream. Stream, buffer and both ends
// stay open until the process ends (a late line then fills the pipe, never
// a closed one).
class StdoutIntoAPipe {
public:
    static constexpr std::size_t kBuffer = 256;
    // A pipe, or a stream socket with the smallest send buffer the system
    // allows: with a byte in it, a write of a few kilobytes takes only part
    // (a little over 2 KiB) and the next takes nothing until it is read.
    enum class Kind { Pipe, SmallSocket };

    explicit StdoutIntoAPipe(std::size_t buffer = kBuffer, int mode = _IOFBF, Kind kind = Kind::Pipe)
        : m_saved(stdout), m_buffer(buffer)
    {
        if (kind == Kind::Pipe ? pipe2(m_ends, O_CLOEXEC | O_NONBLOCK) != 0
                               : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_ends) != 0) {
            return;
        }
        if (kind == Kind::SmallSocket) {
            const int smallest = 1;
            setsockopt(m_ends[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
        }
        m_stream = fdopen(dup(m_ends[1]), "w");
        if (m_stream != nullptr) {
            // Before its first use, as the C standard asks.
            std::setvbuf(m_stream, m_buffer.data(), mode, m_buffer.size());
            stdout = m_stream;
        }
    }
    ~StdoutIntoAPipe()
    {
        stdout = m_saved;
        std::lock_guard lock(parkedMutex());
        parked()->push_back(std::move(m_buffer));
    }
    StdoutIntoAPipe(const StdoutIntoAPipe &) = delete;
    StdoutIntoAPipe &operator=(const StdoutIntoAPipe &) = delete;

    int writeEnd() const { return m_ends[1]; }

    // What reached the pipe since the last take.
    std::string take()
    {
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = read(m_ends[0], chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

    // Flushes stdout and reads the pipe until `text` came out: what the
    // printer's thread places once stdout's lock is free goes into the
    // program's buffer. Against a line that never comes, a minute.
    std::string flushUntil(const std::string &text)
    {
        std::string seen;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
            std::fflush(stdout);
            seen += take();
            std::this_thread::yield();
        }
        return seen;
    }

private:
    // The buffers of the streams pointed back, for the rest of the process.
    static tvx::devices::tevrix::hid::NeverDestroyed<std::deque<std::vector<char>>> &parked()
    {
        static tvx::devices::tevrix::hid::NeverDestroyed<std::deque<std::vector<char>>> buffers;
        return buffers;
    }
    static std::mutex &parkedMutex()
    {
        static tvx::devices::tevrix::hid::NeverDestroyed<std::mutex> mutex;
        return *mutex;
    }

    FILE *const m_saved;
    int m_ends[2] = {-1, -1};
    FILE *m_stream = nullptr;
    std::vector<char> m_buffer;
};

} // namespace tvx::test
