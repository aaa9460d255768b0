#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace tvx::devices::tevrix::hid {

// What a program has buffered in a byte-oriented stream of glibc's stdio:
// the bytes between the write base and the write pointer (what __fpending
// counts), read and changed through the fields that putc's inline code uses.
// Only on glibc, whose stdio shows them; the one place in the library that
// touches a FILE's fields.
//
// Threads: used with the stream's own lock held (flockfile), as stdio's calls
// use the buffer; nothing else guards it.
class StdioBuffer {
public:
    explicit StdioBuffer(FILE *stream) : m_stream(stream) {}

    // True when the fields read as <stdio_ext.h> reports the stream: what
    // they hold is what __fpending counts and the buffer is as long as
    // __fbufsize says. Asked before anything else: a stream whose layout is
    // not the one this code knows is never read or changed.
    bool layoutAsExpected() const;

    std::string_view bytes() const;
    // How many bytes end with the last whole line: 0 when there is none.
    std::size_t wholeLines() const;
    // How many bytes the whole lines in front take that fit in `limit`: 0
    // when the first is longer.
    std::size_t wholeLinesWithin(std::size_t limit) const;
    // How much the buffer takes behind what it holds without writing: up to
    // its end in a fully buffered stream, none in a line-buffered one, which
    // stdio writes at each line's end. (stdio's own write end, which putc
    // compares with, stays at the buffer's start in a stream given its
    // buffer after its first use until stdio first writes the buffer; bytes
    // past it make the program's next fputs or fwrite flush the buffer
    // first, and its next putc add behind them: either way in order.)
    std::size_t room() const;
    // True for a line buffered stream, which stdio writes at each line's end.
    bool lineBuffered() const;
    // Puts the text in at that offset, moving what follows back, as putc adds
    // a byte: room() must take it, or it is what dropFront took out just
    // before, put back.
    void insert(std::size_t at, std::string_view text);
    // Takes the first `size` bytes out, once they are written elsewhere.
    void dropFront(std::size_t size);

private:
    FILE *const m_stream;
};

} // namespace tvx::devices::tevrix::hid
