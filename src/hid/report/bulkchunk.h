#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hid/report/report.h"

// The bulk chunk report 0x30: data longer than one report travels in pieces
// that each say where they belong and how long the whole is.
namespace tvx::devices::tevrix::hid::bulk {

inline constexpr std::size_t kOffsetPos = 2;
inline constexpr std::size_t kLengthPos = 6;
inline constexpr std::size_t kDataPos = 10;
inline constexpr std::size_t kChunkDataSize = 52;
inline constexpr std::size_t kBatchSize = 1000;
// Offsets and lengths are 32-bit on the wire; a transfer must fit below this.
inline constexpr uint64_t kPositionLimit = uint64_t{1} << 32;

struct ChunkHeader {
    uint32_t offset = 0;
    uint32_t length = 0;
};

inline ChunkHeader readHeader(const hid_report_t &chunk)
{
    return {readLe<uint32_t>(chunk, kOffsetPos), readLe<uint32_t>(chunk, kLengthPos)};
}

// Significant data bytes of a piece at `offset` of a message of `length`, at
// most `capacity`. A piece that claims to lie past the end counts as full:
// whoever assembles it bounds the growth on its own.
inline std::size_t significantBytes(uint32_t offset, uint32_t length, std::size_t capacity)
{
    if (offset > length) {
        return capacity;
    }
    return static_cast<std::size_t>(std::min<uint64_t>(uint64_t{length} - offset, capacity));
}

// Whether a piece of n bytes at `offset` reaches the end of the message;
// compared in 64 bits so that a huge offset cannot wrap below the length.
inline bool reachesEnd(uint32_t offset, std::size_t n, uint32_t length)
{
    return uint64_t{offset} + n >= length;
}

inline std::size_t chunkCount(std::size_t dataLength) { return (dataLength + kChunkDataSize - 1) / kChunkDataSize; }

// Chunk k of data that starts at `baseOffset` of the whole; request_info is left 0.
// The caller has checked that baseOffset + data.size() stays below kPositionLimit.
inline hid_report_t makeChunk(std::span<const uint8_t> data, uint64_t baseOffset, std::size_t k)
{
    hid_report_t chunk = makeReport(REPORT_ID_BULK_DATA);
    const std::size_t start = std::min(k * kChunkDataSize, data.size());
    const std::size_t n = std::min(data.size() - start, kChunkDataSize);
    writeLe<uint32_t>(chunk, kOffsetPos, static_cast<uint32_t>(baseOffset + start));
    writeLe<uint32_t>(chunk, kLengthPos, static_cast<uint32_t>(baseOffset + data.size()));
    writeBytes(chunk, kDataPos, data.subspan(start, n));
    return chunk;
}

inline bool fitsPositionLimit(uint64_t baseOffset, std::size_t dataLength)
{
    return baseOffset < kPositionLimit && dataLength < kPositionLimit - baseOffset;
}

} // namespace tvx::devices::tevrix::hid::bulk
