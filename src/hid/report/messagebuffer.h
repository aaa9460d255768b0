#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tvx::devices::tevrix::hid::report {

// Bytes of one message that the device sends in pieces. A faulty device may
// never send the piece that ends a message, so the buffer keeps at most
// `capacity` bytes and drops the rest.
class MessageBuffer {
public:
    static constexpr std::size_t kDefaultCapacity = 64 * 1024;

    explicit MessageBuffer(std::size_t capacity = kDefaultCapacity) : m_capacity(capacity) {}

    // Answers true the first time bytes of this message are dropped, so the
    // owner warns once per message rather than once per piece.
    bool append(std::span<const uint8_t> bytes)
    {
        const std::size_t room = m_capacity - m_bytes.size();
        const std::size_t n = bytes.size() < room ? bytes.size() : room;
        m_bytes.append(reinterpret_cast<const char *>(bytes.data()), n);
        if (n == bytes.size() || m_truncated) {
            return false;
        }
        m_truncated = true;
        return true;
    }

    std::string take()
    {
        std::string text = std::move(m_bytes);
        clear();
        return text;
    }

    void clear()
    {
        m_bytes.clear();
        m_truncated = false;
    }

    std::size_t size() const { return m_bytes.size(); }
    std::size_t capacity() const { return m_capacity; }

private:
    std::size_t m_capacity;
    std::string m_bytes;
    bool m_truncated = false;
};

} // namespace tvx::devices::tevrix::hid::report
