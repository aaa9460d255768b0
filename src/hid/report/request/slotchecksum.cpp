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

// Feeding one byte is affine in the register: crc' = L(crc) ^ CRC_TABLE[byte],
// L linear over GF(2). A run of n equal bytes is then the n-th power of that
// map, found by squaring in a few dozen steps however long the run.
struct AffineMap {
    std::array<uint32_t, 32> columns{}; // image of each bit of the register
    uint32_t constant = 0;

    uint32_t linear(uint32_t x) const
    {
        uint32_t result = 0;
        for (int bit = 0; x != 0; ++bit, x >>= 1) {
            if ((x & 1u) != 0) {
                result ^= columns[static_cast<std::size_t>(bit)];
            }
        }
        return result;
    }
    uint32_t apply(uint32_t x) const { return linear(x) ^ constant; }

    // This map after `first`.
    AffineMap after(const AffineMap &first) const
    {
        AffineMap combined;
        for (std::size_t bit = 0; bit < columns.size(); ++bit) {
            combined.columns[bit] = linear(first.columns[bit]);
        }
        combined.constant = apply(first.constant);
        return combined;
    }
};

AffineMap byteStep(uint8_t byte, const std::array<uint32_t, 256> &table)
{
    AffineMap step;
    for (std::size_t bit = 0; bit < step.columns.size(); ++bit) {
        const uint32_t x = uint32_t{1} << bit;
        step.columns[bit] = (x << 8) ^ table[x >> 24];
    }
    step.constant = table[byte];
    return step;
}

uint32_t feedRun(uint32_t crc, uint64_t count, uint8_t byte, const std::array<uint32_t, 256> &table)
{
    AffineMap power = byteStep(byte, table);
    AffineMap run;
    for (std::size_t bit = 0; bit < run.columns.size(); ++bit) {
        run.columns[bit] = uint32_t{1} << bit;
    }
    for (; count != 0; count >>= 1) {
        if ((count & 1u) != 0) {
            run = power.after(run);
        }
        power = power.after(power);
    }
    return run.apply(crc);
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
    // Reversing a word of equal bytes changes nothing: once aligned, the
    // fill's whole words go into the register as one run.
    while (count > 0 && m_pending != 0) {
        push(value);
        --count;
    }
    const uint64_t whole = count - count % m_word.size();
    m_crc = feedRun(m_crc, whole, value, CRC_TABLE);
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
