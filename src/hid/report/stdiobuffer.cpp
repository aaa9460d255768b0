/*
 * Reads and edits the unwritten bytes of a glibc stream in place. layoutAsExpected() has to
 * succeed first, since the other methods use the same fields unchecked. insert() and dropFront()
 * shift the bytes and move the write pointer, which ends the use of any view bytes() gave before.
 */
#include "hid/report/stdiobuffer.h"

#if defined(__GLIBC__)

#include <cstring>

#include <stdio_ext.h>

namespace tvx::devices::tevrix::hid {

bool StdioBuffer::layoutAsExpected() const
{
    const char *const base = m_stream->_IO_write_base;
    const char *const end = m_stream->_IO_write_ptr;
    const char *const bufferStart = m_stream->_IO_buf_base;
    const char *const bufferEnd = m_stream->_IO_buf_end;
    // Ordered as the buffer holds them, and the counts of <stdio_ext.h>.
    return bufferStart <= base && base <= end && end <= bufferEnd &&
           static_cast<std::size_t>(end - base) == __fpending(m_stream) &&
           static_cast<std::size_t>(bufferEnd - bufferStart) == __fbufsize(m_stream);
}

std::string_view StdioBuffer::bytes() const
{
    return {m_stream->_IO_write_base, static_cast<std::size_t>(m_stream->_IO_write_ptr - m_stream->_IO_write_base)};
}

// rfind's npos + 1 is 0: no line end, no whole line.
std::size_t StdioBuffer::wholeLines() const { return bytes().rfind('\n') + 1; }

// For "ab\ncdef\n" and a limit of 5, the last line end within "ab\ncd" is at 2, giving 3.
std::size_t StdioBuffer::wholeLinesWithin(std::size_t limit) const { return bytes().substr(0, limit).rfind('\n') + 1; }

bool StdioBuffer::lineBuffered() const { return __flbf(m_stream) != 0; }

std::size_t StdioBuffer::room() const
{
    if (lineBuffered()) {
        return 0;
    }
    return m_stream->_IO_buf_end > m_stream->_IO_write_ptr
               ? static_cast<std::size_t>(m_stream->_IO_buf_end - m_stream->_IO_write_ptr)
               : 0;
}

void StdioBuffer::insert(std::size_t at, std::string_view text)
{
    char *const end = m_stream->_IO_write_ptr;
    char *const place = m_stream->_IO_write_base + at;
    // The tail moves before the text overwrites its place, and memmove allows the overlap: "cd"
    // put into "abef" at 2 first shifts "ef" to 4.
    std::memmove(place + text.size(), place, static_cast<std::size_t>(end - place));
    std::memcpy(place, text.data(), text.size());
    m_stream->_IO_write_ptr = end + text.size();
}

void StdioBuffer::dropFront(std::size_t size)
{
    char *const base = m_stream->_IO_write_base;
    // `size` must not exceed what is held, or the unsigned length wraps around.
    std::memmove(base, base + size, static_cast<std::size_t>(m_stream->_IO_write_ptr - base) - size);
    m_stream->_IO_write_ptr -= size;
}

} // namespace tvx::devices::tevrix::hid

#endif
