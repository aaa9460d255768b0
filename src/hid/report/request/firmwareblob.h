#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <vector>

#include "hid/report/report.h"

namespace tvx::devices::tevrix::hid::report::request {

// The image format the bootloader and the flash slots take: the image cut into
// 48-byte blocks, 0xFF up to the last 8 bytes of the last block, then the
// trailer word 0xBABABABA and a checksum word that makes the wrapping sum of
// all little-endian 32-bit words 0. The main-image transfer and the slot write
// both build it here and send it block by block as bulk-data reports.
class FirmwareBlob {
public:
    static constexpr std::size_t kBlockSize = 48;
    static constexpr uint32_t kTrailer = 0xBABABABA;

    // The smallest n with 48 n >= imageSize + 8, that is (imageSize + 55) / 48.
    static uint64_t blockCount(uint64_t imageSize);
    // Whether the blob of such an image can travel: its length in the 32-bit
    // total field of the block reports, its block count in an int.
    static bool fitsWire(uint64_t imageSize);
    // The block count for progress, logged as the transfer classes announce
    // it; saturates where it would not fit an int.
    static int loggedBlockCount(uint64_t imageSize);

    // Reads exactly imageSize bytes; empty when the stream ends or fails first
    // or the blob would not fit the wire.
    static std::optional<FirmwareBlob> read(std::istream &image, uint64_t imageSize);

    // Wrapping sum of the little-endian 32-bit words; a trailing part of a
    // word counts with the missing bytes as 0.
    static uint32_t wordSum(std::span<const uint8_t> bytes);

    std::span<const uint8_t> bytes() const { return m_bytes; }
    uint32_t length() const { return static_cast<uint32_t>(m_bytes.size()); }
    uint32_t blocks() const { return static_cast<uint32_t>(m_bytes.size() / kBlockSize); }
    // The sum the device reports for a blob received whole: 0.
    uint32_t checksum() const { return wordSum(m_bytes); }

    // Bulk-data report of block `index`: its offset at 2, the blob's length
    // at 6, its 48 bytes from 10; request_info is left to the engine.
    hid_report_t blockReport(uint32_t index) const;

private:
    std::vector<uint8_t> m_bytes;
};

} // namespace tvx::devices::tevrix::hid::report::request
