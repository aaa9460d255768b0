/*
 * Feeds bulk data chunks that no request awaits into the engine and checks the log texts joined
 * from them. deliver() sends the reports from the simulated device and pumps once; finished texts
 * reach the callback registered in the fixture's constructor and also the log. A part text stays
 * between deliveries until a chunk ends it or the state is cleared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devicemessages.h"
#include "enginerig.h"
#include "hid/report/bulkchunk.h"
#include "hid/report/request/bulkdatalog.h"
#include "logcapture.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using tvx::test::EngineRig;
using tvx::test::LogCapture;

namespace {

// All data bytes get the fill character, also those past the end given by length, so a text that
// is not cut there comes out too long.
hid_report_t chunk(uint32_t offset, uint32_t length, char fill)
{
    hid_report_t report = makeReport(REPORT_ID_BULK_DATA);
    writeLe<uint32_t>(report, bulk::kOffsetPos, offset);
    writeLe<uint32_t>(report, bulk::kLengthPos, length);
    for (std::size_t i = 0; i < bulk::kChunkDataSize; ++i) {
        writeLe<uint8_t>(report, bulk::kDataPos + i, static_cast<uint8_t>(fill));
    }
    return report;
}

std::vector<std::string> deviceLines(const LogCapture &log) { return log.messages(LOG_C_HID_DEVICE_LOG); }

class BulkDataLogTest : public ::testing::Test {
protected:
    BulkDataLogTest()
    {
        rig.reader().setSupportedReports({REPORT_ID_SUPPORTED_REPORTS});
        // ASSERT_EQ cannot be used in a constructor because it returns from the function.
        EXPECT_EQ(rig.initialize(), 0);
        rig.handler().bulkDataLog().addLogReceivedCallback(this, [this](const std::string &text) {
            texts.push_back(text);
        });
    }

    void deliver(const std::vector<hid_report_t> &reports)
    {
        for (const auto &report : reports) {
            rig.reader().sendDeviceReport(report);
        }
        rig.pump();
    }

    LogCapture log;
    EngineRig rig;
    std::vector<std::string> texts;
};

// 120 characters need more than two chunks of 52, so the text must be joined before it is reported
// once.
TEST_F(BulkDataLogTest, ChunksNoRequestTookBecomeOneDeviceLogLine)
{
    const std::string text(120, 'q');
    deliver(tvx::test::device::logChunks(text));
    EXPECT_THAT(texts, ::testing::ElementsAre(text));
    EXPECT_THAT(deviceLines(log), ::testing::ElementsAre(text));
    EXPECT_EQ(log.count(HidLogLevel::Info, text), 1u);
    EXPECT_EQ(log.count("Unhandled report"), 0u);
}

struct Sequence {
    const char *name;
    std::vector<hid_report_t> chunks;
    std::vector<std::string> texts;
};

class BulkDataLogSequence : public BulkDataLogTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(BulkDataLogSequence, JoinsInArrivalOrder)
{
    deliver(GetParam().chunks);
    EXPECT_EQ(texts, GetParam().texts);
}

// A text ends when a chunk reaches its own length. In endWithoutBytes the second chunk has offset
// 40 and length 40, so it adds nothing and ends the text at 52 bytes; alone, such a chunk yields
// an empty text. In secondHalfFirst the chunk at 52 reaches 104 and ends a text of its own, while
// the chunk at 0 that follows stays unfinished and is not reported.
INSTANTIATE_TEST_SUITE_P(
    Table, BulkDataLogSequence,
    ::testing::Values(Sequence{"single", {chunk(0, 30, 'a')}, {std::string(30, 'a')}},
                      Sequence{"endWithoutBytes", {chunk(0, 64, 'a'), chunk(40, 40, 'b')}, {std::string(52, 'a')}},
                      Sequence{"emptyText", {chunk(40, 40, 'b')}, {""}},
                      Sequence{"secondHalfFirst", {chunk(52, 104, 'b'), chunk(0, 104, 'a')}, {std::string(52, 'b')}},
                      Sequence{"offsetPastLength", {chunk(90, 20, 'c')}, {std::string(52, 'c')}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST_F(BulkDataLogTest, EndlessTextIsCappedWithOneWarning)
{
    const std::size_t cap = MessageBuffer::kDefaultCapacity;
    std::vector<hid_report_t> chunks;
    // Runs at least three chunks past the cap. The huge length is never reached, so none of these
    // chunks ends the text.
    for (uint32_t offset = 0; offset < cap + 3 * 52; offset += 52) {
        chunks.push_back(chunk(offset, 0xFFFFFFF0u, 'x'));
    }
    // Offset equals length, so this ends the text without adding bytes.
    chunks.push_back(chunk(7, 7, 'x'));
    deliver(chunks);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), cap);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Device log text longer than"), 1u);
}

TEST_F(BulkDataLogTest, OwnersKeepTheirFirstCallbackAndMayWithdrawIt)
{
    auto &bulkLog = rig.handler().bulkDataLog();
    int second = 0;
    bulkLog.addLogReceivedCallback(this, [&](const std::string &) { ++second; });
    // Neither a second callback for the same owner nor one with a null owner is taken; second
    // stays 0 below.
    bulkLog.addLogReceivedCallback(nullptr, [&](const std::string &) { ++second; });
    deliver({chunk(0, 3, 'a')});
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_EQ(second, 0);

    bulkLog.removeLogReceivedCallback(this);
    // After removal the owner counts as new, so this callback is accepted.
    bulkLog.addLogReceivedCallback(this, [&](const std::string &) { ++second; });
    deliver({chunk(0, 3, 'a')});
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_EQ(second, 1);
}

TEST_F(BulkDataLogTest, ClearingDropsAPartText)
{
    deliver({chunk(0, 104, 'a')});
    // Without this the 52 bytes of 'a' would be put in front of the 30 bytes of 'b'.
    rig.handler().bulkDataLog().clearState();
    deliver({chunk(0, 30, 'b')});
    EXPECT_THAT(texts, ::testing::ElementsAre(std::string(30, 'b')));
}

} // namespace
