#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tvx::devices::tevrix::hid::report::request {

// Assembles data the device sends as bulk chunks (a file's content, the rest
// of a data field value). Each chunk lands at the offset it names inside a
// buffer of the length the device announced; the read succeeds only when
// every byte arrived exactly once, so a lost, repeated or misplaced chunk can
// never pass as shifted content.
class BulkReadBuffer {
public:
    // The device's file store is small flash; anything announced above this is
    // refused before a byte of room is taken for it.
    static constexpr uint32_t kMaxSize = 16U * 1024U * 1024U;

    enum class Outcome {
        Incomplete,
        Complete,
        Failed,
    };

    // Holds positions `start` up to `size` of the whole: the bytes before
    // `start` travelled elsewhere. `size` must not exceed kMaxSize.
    explicit BulkReadBuffer(uint32_t size, uint32_t start = 0);

    // Places a chunk of the whole data of `totalLength` bytes at `offset`.
    // Failed: the chunk names another length, lies outside the buffer or
    // repeats bytes already placed, or the chunk that ends the data came while
    // bytes before it are still missing.
    Outcome place(uint32_t offset, uint32_t totalLength, std::span<const uint8_t> chunk);

    // The bytes from `start` on, once place() answered Complete.
    std::vector<uint8_t> take();

private:
    uint32_t m_size;
    uint32_t m_start;
    std::vector<uint8_t> m_data;
    std::vector<bool> m_arrived;
    std::size_t m_missing;
};

} // namespace tvx::devices::tevrix::hid::report::request
