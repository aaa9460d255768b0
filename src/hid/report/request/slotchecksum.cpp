#include "hid/report/request/slotchecksum.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ kPolynomial : crc << 1;
        }
        table[i] = crc;
    }
    return table;
}

} // namespace

const std::array<uint32_t, 256> SlotChecksum::CRC_TABLE = makeTable();

void SlotChecksum::feed(uint8_t byte) { m_crc = (m_crc << 8) ^ CRC_TABLE[((m_crc >> 24) ^ byte) & 0xFF]; }

void SlotChecksum::push(uint8_t byte)
{
    m_word[m_pending++] = byte;
    if (m_pending == m_word.size()) {
        for (std::size_t k = m_word.size(); k > 0; --k) {
            feed(m_word[k - 1]);
        }
        m_pending = 0;
    }
}

void SlotChecksum::update(std::span<const uint8_t> bytes)
{
    for (const uint8_t byte : bytes) {
        push(byte);
    }
}

void SlotChecksum::updateFill(uint64_t count, uint8_t value)
{
    // Reversing a word of equal bytes changes nothing: once aligned, the fill
    // goes straight into the register.
    while (count > 0 && m_pending != 0) {
        push(value);
        --count;
    }
    const uint64_t whole = count - count % m_word.size();
    for (uint64_t i = 0; i < whole; ++i) {
        feed(value);
    }
    for (uint64_t i = whole; i < count; ++i) {
        push(value);
    }
}

uint32_t SlotChecksum::value() const
{
    SlotChecksum rest = *this;
    for (std::size_t k = 0; k < m_pending; ++k) {
        rest.feed(m_word[k]);
    }
    return rest.m_crc;
}

uint32_t SlotChecksum::ofSlot(std::span<const uint8_t> image, uint64_t slotSize)
{
    SlotChecksum checksum;
    checksum.update(image);
    if (slotSize > image.size()) {
        checksum.updateFill(slotSize - image.size());
    }
    return checksum.value();
}

} // namespace tvx::devices::tevrix::hid::report::request
