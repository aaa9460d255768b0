/*
 * Sends byte buffers as bulk data through a report object to a simulated device, then checks the
 * chunks the device received and the callback the sender got. Each test first calls start(), which
 * runs the start-up exchange and discards its traffic, then sets faults on the device, calls
 * send() and pumps the rig until the callback or a time limit. The chunks are read back from the
 * reader's received reports, so resends count too. The last test covers the response side, where
 * chunks continue a request's message numbers.
 */
#include <gtest/gtest.h>

#include "callbackrecorder.h"
#include "enginerig.h"
#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/bulkchunk.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/requestreport.h"
#include "hid/report/response/responsereport.h"
#include "logcapture.h"
#include "virtualdatafields.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace std::chrono_literals;
using tvx::test::CallbackRecorder;
using tvx::test::EngineRig;
using tvx::test::LogCapture;
using tvx::test::VirtualDataFields;
using ReturnCode = Report::ReturnCode;

namespace {

// Any report object can send bulk data; this one claims nothing else.
class Sender : public request::RequestReport {
public:
    explicit Sender(ProtocolHandler &handler) : RequestReport(handler, {}) {}
    ProcessingResult processIncomingReply(const hid_report_t &) override { return {}; }
};

class Responder : public response::ResponseReport {
public:
    explicit Responder(ProtocolHandler &handler) : ResponseReport(handler, {}) {}
    int processIncomingRequest(const hid_report_t &) override { return 2; }
};

// Since 7 is odd, the bytes repeat only after 256 positions, so a shifted chunk shows. For
// example, the last byte of data(53) is 52 * 7 + 1 = 365, stored as 109, which also differs from
// zero padding.
std::vector<uint8_t> data(std::size_t n)
{
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return v;
}

// length is the end position of the whole transfer, not the bytes in this chunk: 53 bytes from 0
// give {0, 53} and {52, 53}.
struct Chunk {
    uint32_t offset;
    uint32_t length;
};

class BulkDataTest : public ::testing::Test {
protected:
    // Stop-and-wait; or, with `overlapping`, a device that matches ACKs by
    // request number and gives credit for several chunks on the wire at once.
    void start(bool overlapping = false)
    {
        rig.reader().setSupportedReports(
            {REPORT_ID_SUPPORTED_REPORTS, REPORT_ID_API_VERSION, REPORT_ID_BULK_DATA, REPORT_ID_DATA_READ});
        if (overlapping) {
            rig.reader().setApiVersion(3);
            device.setNumber(request::DATA_FIELD_QUEUE_DEPTH, 10);
        }
        // ASSERT_EQ leaves only start(); the calling test still runs on after a failed
        // initialization.
        ASSERT_EQ(rig.initialize(), 0);
        rig.pump();
        // Drops what the start-up exchange sent and logged, so that the exact counts in the tests
        // cover their own transfer only.
        rig.reader().clearReceived();
        log.clear();
    }

    std::vector<Chunk> chunks()
    {
        std::vector<Chunk> out;
        for (const auto &r : rig.reader().received(REPORT_ID_BULK_DATA)) {
            out.push_back({readLe<uint32_t>(r, bulk::kOffsetPos), readLe<uint32_t>(r, bulk::kLengthPos)});
        }
        return out;
    }

    // A result above 1 means that the chunk at this offset was resent.
    std::size_t sentAt(uint32_t offset)
    {
        std::size_t n = 0;
        for (const auto &c : chunks()) {
            n += c.offset == offset ? 1 : 0;
        }
        return n;
    }

    // The content starts at pattern byte 0 whatever the base is; base only moves the offsets on
    // the wire.
    void send(std::size_t size, std::optional<uint64_t> base = std::nullopt, std::vector<uint16_t> expected = {})
    {
        sender.sendBulkData(kRequestId, data(size), done.callback(), base, std::move(expected));
    }

    static constexpr unsigned kRequestId = 4242;
    // Members are built in this order and destroyed in reverse: log outlives rig, and rig outlives
    // device and sender, which are made from its parts.
    LogCapture log;
    EngineRig rig;
    VirtualDataFields device{rig.reader()};
    Sender sender{rig.handler()};
    CallbackRecorder done;
};

struct ChunkingCase {
    std::size_t size;
    std::optional<uint64_t> base;
    std::size_t chunks;
    Chunk first;
    Chunk last;
};

class Chunking : public BulkDataTest, public ::testing::WithParamInterface<ChunkingCase> {};

TEST_P(Chunking, PositionsLengthsAndBatches)
{
    const auto c = GetParam();
    start();
    send(c.size, c.base);
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(done.calls()[0].requestId, kRequestId);
    const auto sent = chunks();
    ASSERT_EQ(sent.size(), c.chunks);
    // front() and back() below need at least one chunk.
    if (c.chunks == 0) {
        return;
    }
    EXPECT_EQ(sent.front().offset, c.first.offset);
    EXPECT_EQ(sent.front().length, c.first.length);
    EXPECT_EQ(sent.back().offset, c.last.offset);
    EXPECT_EQ(sent.back().length, c.last.length);
    // The last chunk carries its significant bytes and zeros after them.
    const auto last = rig.reader().received(REPORT_ID_BULK_DATA).back();
    // For 148 bytes in 3 chunks this is 148 - 2 * 52 = 44, so the last data byte is at 10 + 43 and
    // the first padding byte at 10 + 44.
    const std::size_t significant = c.size - (c.chunks - 1) * 52;
    EXPECT_EQ(readLe<uint8_t>(last, 10 + significant - 1), data(c.size).back());
    if (significant < 52) {
        EXPECT_EQ(readLe<uint8_t>(last, 10 + significant), 0);
    }
}

// The sizes lie on both sides of a chunk border (52, 53) and of a batch border (1000 chunks, 1001
// chunks). With base 52, 148 bytes go out at 52, 104 and 156, each with length 52 + 148 = 200.
INSTANTIATE_TEST_SUITE_P(Table, Chunking,
                         ::testing::Values(ChunkingCase{0, std::nullopt, 0, {}, {}},
                                           ChunkingCase{52, std::nullopt, 1, {0, 52}, {0, 52}},
                                           ChunkingCase{53, std::nullopt, 2, {0, 53}, {52, 53}},
                                           ChunkingCase{148, 52, 3, {52, 200}, {156, 200}},
                                           ChunkingCase{52000, std::nullopt, 1000, {0, 52000}, {51948, 52000}},
                                           ChunkingCase{52001, std::nullopt, 1001, {0, 52001}, {52000, 52001}}));

// No pump runs between send() and the check: with nothing to acknowledge, the callback comes from
// within sendBulkData.
TEST_F(BulkDataTest, EmptyDataSucceedsBeforeReturning)
{
    start();
    send(0);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Success);
    EXPECT_FALSE(done.calls()[0].data.has_value());
}

// Base plus size is exactly 2^32, one more than the 32-bit length field can hold. The pump
// afterwards shows that nothing was queued either.
TEST_F(BulkDataTest, PositionsReaching2To32AreRefusedBeforeSending)
{
    start();
    send(10, (uint64_t{1} << 32) - 10);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Failed);
    rig.pump();
    EXPECT_TRUE(chunks().empty());
}

TEST_F(BulkDataTest, OnlyTheLastChunkWaitsForTheExpectedReplyAlsoWhenResent)
{
    start(true);
    device.nackChunk(104, 2, 1);
    // The chunk at 52 is answered late, so the refusal of the last one does
    // not complete the batch and the last chunk is resent.
    device.delayChunk(52, 20ms);
    send(150, std::nullopt, {0x300});
    rig.pumpUntil([&] { return rig.reader().count(REPORT_ID_BULK_DATA) == 4; });
    // The condition is never true, so this pumps for the full 40 ms, long enough for the ACK
    // delayed by 20 ms to arrive.
    rig.pumpUntil([] { return false; }, 40ms);
    EXPECT_EQ(done.size(), 0u);
    const auto &queue = rig.handler().awaitingReplyQueue();
    // Had the chunks at 0 and 52 waited for 0x300 as well, they would still be queued; had the
    // resent chunk lost that expectation, the queue would be empty and the callback done.
    ASSERT_EQ(queue.size(), 1);
    EXPECT_EQ(queue.reportIds(), std::vector<uint16_t>{REPORT_ID_BULK_DATA});
    EXPECT_EQ(sentAt(104), 2u);
}

TEST_F(BulkDataTest, RefusedOnceIsResentAndTheTransferGoesOn)
{
    start();
    device.nackChunk(52, 2, 1);
    send(150);
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(sentAt(52), 2u);
    // 150 bytes make three chunks, and the resend of the one at 52 is the fourth.
    EXPECT_EQ(chunks().size(), 4u);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Bulk data report with offset 52 failed for the first time. Resending."),
              1u);
}

TEST_F(BulkDataTest, RefusedTwiceWhileOthersAreOutCancelsWithOneCallback)
{
    start(true);
    device.nackChunk(0, 2, 2);
    // The chunk at 104 is answered late, so the second refusal comes while it is out.
    device.delayChunk(104, 30ms);
    send(156);
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    // Pumps past the late ACK of the chunk at 104, which must not cause a second callback.
    rig.pumpUntil([] { return false; }, 60ms);
    EXPECT_EQ(done.size(), 1u);
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Nack2);
    EXPECT_EQ(sentAt(0), 2u);

}

TEST_F(BulkDataTest, TimedOutChunkStopsTheLaterBatches)
{
    start();
    rig.handler().setAckTimeout(REPORT_ID_BULK_DATA, 5ms);
    device.timeOutChunk(520);
    send(52001);
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Timeout);
    // The first sending plus five resends. The other chunks of the first batch still go out,
    // giving 1000 + 5 = 1005 reports, while the second batch, which starts at 52000, is never
    // sent.
    EXPECT_EQ(sentAt(520), 6u);
    EXPECT_EQ(sentAt(52000), 0u);
    EXPECT_EQ(chunks().size(), 1005u);
}

TEST_F(BulkDataTest, ResponseChunksNumberTheirMessagesOnFromTheRequest)
{
    start();
    Responder responder(rig.handler());
    // requester 2, requestNo 3, messageNo 126
    const uint16_t info = request_info::make(0x8000, 3, 126);
    responder.writeBulkData(info, data(150), 0);
    rig.pump();
    const auto sent = rig.reader().received(REPORT_ID_BULK_DATA);
    ASSERT_EQ(sent.size(), 3u);
    // The message number has seven bits and wraps from 127 to 0; the wrap must not carry into the
    // request number, which stays 3.
    const uint8_t expected[] = {127, 0, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(request_info::messageNo(sent[i].request_info), expected[i]);
        EXPECT_EQ(request_info::requestNo(sent[i].request_info), 3);
        EXPECT_EQ(request_info::requester(sent[i].request_info), 0x8000);
    }
}

} // namespace
