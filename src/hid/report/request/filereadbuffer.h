#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tvx::devices::tevrix::hid::report::request {

// Assembles the content of one file read from the bulk chunks the device
// sends. Each chunk lands at the offset it names inside a buffer of the size
// the device announced; the read succeeds only when every byte arrived exactly
// once, so a lost or repeated chunk can never pass as shifted content.
class FileReadBuffer {
public:
    // The device's file store is small flash; anything announced above this is
    // refused before a byte of room is taken for it.
    static constexpr uint32_t kMaxSize = 16U * 1024U * 1024U;

    enum class Outcome {
        Incomplete,
        Complete,
        Failed,
    };

    // `size` must not exceed kMaxSize.
    explicit FileReadBuffer(uint32_t size);

    // Places a chunk of the whole data of `totalLength` bytes at `offset`.
    // Failed: the chunk names another length, lies outside the buffer or
    // repeats bytes already placed, or the chunk that ends the data came while
    // bytes before it are still missing.
    Outcome place(uint32_t offset, uint32_t totalLength, std::span<const uint8_t> chunk);

    // The content, once place() answered Complete.
    std::vector<uint8_t> take();

private:
    std::vector<uint8_t> m_data;
    std::vector<bool> m_arrived;
    std::size_t m_missing;
};

} // namespace tvx::devices::tevrix::hid::report::request
