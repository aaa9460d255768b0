/*
 * Checks how a read buffer assembles file content from chunks that each state an offset and the
 * total length. Every case builds a buffer, places its chunks in order and compares each outcome;
 * if the last one completes the content, the bytes taken out are compared too. Chunks must follow
 * each other without gap, repeat or overlap.
 */
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hid/report/request/bulkreadbuffer.h"

using tvx::devices::tevrix::hid::report::request::BulkReadBuffer;
using Outcome = BulkReadBuffer::Outcome;

namespace {

struct Chunk {
    uint32_t offset;
    uint32_t total;
    uint32_t bytes;
    Outcome expected;
};

struct Case {
    std::string name;
    uint32_t size;
    std::vector<Chunk> chunks;
    uint32_t start = 0; // the bytes before it travelled elsewhere
};

// Content byte i is i, so a chunk placed at the wrong offset shows.
std::vector<uint8_t> content(uint32_t offset, uint32_t bytes)
{
    std::vector<uint8_t> data(bytes);
    // The start value is cut to a byte and counting wraps after 255.
    std::iota(data.begin(), data.end(), static_cast<uint8_t>(offset));
    return data;
}

class BulkReadBufferTest : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(BulkReadBufferTest, PlacesChunksByOffset)
{
    const Case &c = GetParam();
    BulkReadBuffer buffer(c.size, c.start);
    for (const Chunk &chunk : c.chunks) {
        // Stops at the first wrong outcome, since later ones depend on what the buffer already
        // holds.
        ASSERT_EQ(buffer.place(chunk.offset, chunk.total, content(chunk.offset, chunk.bytes)), chunk.expected)
            << "chunk at " << chunk.offset;
    }
    if (c.chunks.back().expected == Outcome::Complete) {
        // take() gives only the bytes from start on: for size 120 and start 52, 68 bytes beginning
        // with value 52.
        EXPECT_EQ(buffer.take(), content(c.start, c.size - c.start));
    }
}

// A chunk may carry more than is missing: at 52 of 60 only 8 of its 52 bytes count. In LostChunk
// the buffer expects offset 52 and refuses 104. In HugeOffset, offset plus 52 would wrap to 51 in
// 32 bits, yet the chunk must still fail.
INSTANTIATE_TEST_SUITE_P(
    Chunks, BulkReadBufferTest,
    testing::Values(
        Case{"InOrder", 100, {{0, 100, 52, Outcome::Incomplete}, {52, 100, 48, Outcome::Complete}}},
        Case{"ChunkLongerThanTheRestIsCut", 60, {{0, 60, 52, Outcome::Incomplete}, {52, 60, 52, Outcome::Complete}}},
        Case{"LostChunk", 150, {{0, 150, 52, Outcome::Incomplete}, {104, 150, 46, Outcome::Failed}}},
        Case{"RepeatedChunk", 150, {{0, 150, 52, Outcome::Incomplete}, {0, 150, 52, Outcome::Failed}}},
        Case{"OverlappingChunk", 150, {{0, 150, 52, Outcome::Incomplete}, {51, 150, 52, Outcome::Failed}}},
        Case{"OtherTotalLength", 100, {{0, 101, 52, Outcome::Failed}}},
        Case{"OffsetPastTheEnd", 100, {{101, 100, 52, Outcome::Failed}}},
        Case{"OffsetAtTheEndWithBytesMissing", 100, {{100, 100, 52, Outcome::Failed}}},
        Case{"HugeOffset", 100, {{0xFFFFFFFF, 100, 52, Outcome::Failed}}},
        Case{"EndFirstThenTheRest", 100, {{52, 100, 48, Outcome::Failed}}},
        Case{"OneByte", 1, {{0, 1, 52, Outcome::Complete}}},
        Case{"FromAStart", 120, {{52, 120, 52, Outcome::Incomplete}, {104, 120, 52, Outcome::Complete}}, 52},
        Case{"BeforeTheStart", 120, {{0, 120, 52, Outcome::Failed}}, 52},
        Case{"FromAStartWithTheMiddleLast", 120, {{104, 120, 52, Outcome::Failed}}, 52}),
    [](const testing::TestParamInfo<Case> &param) { return param.param.name; });

// The chunk fits at offset 0, but it announces one byte more than the largest size.
TEST(BulkReadBuffer, NeverTakesMoreRoomThanTheCap)
{
    BulkReadBuffer buffer(BulkReadBuffer::kMaxSize);
    EXPECT_EQ(buffer.place(0, BulkReadBuffer::kMaxSize + 1, content(0, 52)), Outcome::Failed);
}
