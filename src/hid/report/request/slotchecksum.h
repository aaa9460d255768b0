#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tvx::devices::tevrix::hid::report::request {

// The checksum a device computes over one of its flash slots: CRC-32 with the
// polynomial 0x04C11DB7, not reflected, initial value 0xFFFFFFFF and no final
// exclusive-or, fed the slot as little-endian 32-bit words, most significant
// byte first; bytes after the last whole word follow in their order.
//
// Fed in pieces, so that the erased rest of a slot (up to its whole size,
// which the device reports) enters the sum without being held in memory.
class SlotChecksum {
public:
    static const std::array<uint32_t, 256> CRC_TABLE;

    void update(std::span<const uint8_t> bytes);
    // `count` bytes of `value`, as the erased part of a slot reads.
    void updateFill(uint64_t count, uint8_t value = 0xFF);
    uint32_t value() const;

    // The checksum of the image followed by 0xFF up to slotSize bytes.
    static uint32_t ofSlot(std::span<const uint8_t> image, uint64_t slotSize);

private:
    void feed(uint8_t byte);
    void push(uint8_t byte);

    uint32_t m_crc = 0xFFFFFFFF;
    std::array<uint8_t, 4> m_word{};
    std::size_t m_pending = 0;
};

} // namespace tvx::devices::tevrix::hid::report::request
