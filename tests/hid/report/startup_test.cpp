/*
 * Runs the handler's start-up against a virtual reader and checks its result code, the API version
 * it settles on and what its callbacks hear. The device's list of supported reports steers the
 * start-up: in the table, the device's version is taken over only with 0x50 listed, and the depth
 * is read only with 0x200 listed. Failures are provoked by a refused version, a lost list and a
 * list that never ends. The last test starts the same handler twice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "callbackrecorder.h"
#include "enginerig.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/heartbeat.h"
#include "hid/report/request/supportedreports.h"
#include "logcapture.h"
#include "virtualdatafields.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace std::chrono_literals;
using tvx::test::CallbackRecorder;
using tvx::test::EngineRig;
using tvx::test::LogCapture;
using tvx::test::RigOptions;
using tvx::test::VirtualDataFields;
using ReturnCode = Report::ReturnCode;

namespace {

// What the subscribers and the error callback of a handler saw.
struct Observed {
    // Both callbacks hold this, so an Observed must not be copied or moved once built. Tests
    // create it before initialize to catch what the start-up itself reports.
    explicit Observed(ProtocolHandler &handler)
    {
        handler.registerErrorCallback([this](int code, const std::string &) { errors.push_back(code); });
        handler.addSupportedReportsChangedCallback([this](const std::vector<uint16_t> &ids) { lists.push_back(ids); });
    }
    std::vector<int> errors;
    std::vector<std::vector<uint16_t>> lists;
};

struct Profile {
    const char *name;
    std::vector<uint16_t> ids;
    uint32_t deviceApi;
    uint32_t supportedApi;
    int result;
    // The version the handler holds afterwards; it stays at 1 when the device's version is refused
    // or never read.
    uint32_t apiAfter;
    std::size_t depthReads;
};

class StartUpProfile : public ::testing::TestWithParam<Profile> {};

TEST_P(StartUpProfile, ResultVersionAndDepthRead)
{
    const auto &p = GetParam();
    LogCapture log;
    EngineRig rig(RigOptions{.supportedApiVersion = p.supportedApi});
    VirtualDataFields device(rig.reader());
    device.setNumber(request::DATA_FIELD_QUEUE_DEPTH, 4);
    Observed observed(rig.handler());
    rig.reader().setSupportedReports(p.ids);
    rig.reader().setApiVersion(p.deviceApi);

    EXPECT_EQ(rig.initialize(), p.result);
    rig.pump();
    EXPECT_EQ(rig.handler().deviceApiVersion(), p.apiAfter);
    EXPECT_EQ(rig.reader().count(REPORT_ID_DATA_READ), p.depthReads);
    if (p.result == 0) {
        EXPECT_TRUE(observed.errors.empty());
        ASSERT_EQ(observed.lists.size(), 1u);
        EXPECT_EQ(observed.lists[0], p.ids);
    } else {
        // A failed start-up reports its result once as an error and never announces the list,
        // although the device did send one.
        EXPECT_THAT(observed.errors, ::testing::ElementsAre(p.result));
        EXPECT_TRUE(observed.lists.empty());
        EXPECT_EQ(log.count(HidLogLevel::Warning, fmt::format("api version is to new ({})", p.deviceApi)), 1u);
    }
}

// The check is not a plain comparison: device version 2 passes with a supported version of 1, and
// 4 passes with 2, but 4 with 1 is refused. The refused row also lists 0x200, yet no depth is
// read.
INSTANTIATE_TEST_SUITE_P(
    Table, StartUpProfile,
    ::testing::Values(Profile{"neitherVersionNorReads", {0x10, 0x300}, 2, 1, 0, 1, 0},
                      Profile{"api2WithDepth", {0x10, 0x50, 0x200}, 2, 1, 0, 2, 1},
                      Profile{"api4RefusedBySupportedVersion1", {0x10, 0x50, 0x200}, 4, 1, 0x800B, 1, 0},
                      Profile{"api4AcceptedBySupportedVersion2", {0x10, 0x50}, 4, 2, 0, 4, 0}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(StartUp, ListReadTimingOutReportsAbandonedThenNotInitialized)
{
    LogCapture log;
    EngineRig rig;
    Observed observed(rig.handler());
    // Shortened so that the repeated timeouts pass quickly.
    rig.handler().setDataTimeout(REPORT_ID_SUPPORTED_REPORTS, 2ms);
    rig.reader().setSupportedReports({0x10});
    rig.reader().dropReplies(REPORT_ID_SUPPORTED_REPORTS);
    EXPECT_EQ(rig.initialize(), 0x8002);
    // The order counts: first the abandoned read, then the failed start-up, whose code initialize
    // also returns.
    EXPECT_THAT(observed.errors, ::testing::ElementsAre(0x8004, 0x8002));
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Init failed, because of a SupportedReports error."), 1u);
    // The list is asked for six times in all before the read is given up.
    EXPECT_EQ(rig.reader().count(REPORT_ID_SUPPORTED_REPORTS), 6u);
}

TEST(StartUp, ListThatNeverReachesItsLastPageFailsInsteadOfHanging)
{
    LogCapture log;
    EngineRig rig;
    Observed observed(rig.handler());
    // Page 1 of 2, over and over: each page would restart the read's timeout.
    rig.reader().setHandler(REPORT_ID_SUPPORTED_REPORTS,
                            [](tvx::test::VirtualReader &reader, const hid_report_t &request) {
                                hid_report_t page = makeReport(REPORT_ID_SUPPORTED_REPORTS);
                                writeLe<uint8_t>(page, 3, 2);
                                writeLe<uint16_t>(page, 4, REPORT_ID_SUPPORTED_REPORTS);
                                // One request gets 300 pages, more than the 255 the read accepts,
                                // so the page limit has to end it.
                                for (int i = 0; i < 300; ++i) {
                                    reader.sendReply(request, page);
                                }
                            });
    EXPECT_EQ(rig.initialize(), 0x8002);
    // No 0x8004 here, unlike with the lost list: the read ends by the page limit, not by a
    // timeout.
    EXPECT_THAT(observed.errors, ::testing::ElementsAre(0x8002));
    EXPECT_EQ(log.count(HidLogLevel::Error, "Device capability report sent more than 255 pages"), 1u);
}

TEST(StartUp, ReinitialisingCancelsPendingRequestsAndTellsTheEmptyListFirst)
{
    EngineRig rig;
    Observed observed(rig.handler());
    rig.reader().setSupportedReports({0x10, 0x40});
    ASSERT_EQ(rig.initialize(), 0);
    // Without its acknowledgement the heartbeat stays open, which gives the second start-up
    // something to cancel.
    rig.reader().dropAcks(REPORT_ID_HEARTBEAT);
    auto heartbeat = rig.handler().requestHandler().registerReport<request::Heartbeat>(rig.handler());
    CallbackRecorder pending;
    heartbeat->trigger(true, pending.callback());
    rig.pump();
    ASSERT_EQ(pending.size(), 0u);

    ASSERT_EQ(rig.initialize(), 0);
    // There is no pump in between, so the cancel must have been delivered by the time initialize
    // returns.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.calls()[0].code, ReturnCode::Cancelled);
    // One list from the first start-up, then the empty one and the full one from the second.
    // Subscribers thus drop the old list before they get the new one.
    ASSERT_EQ(observed.lists.size(), 3u);
    EXPECT_TRUE(observed.lists[1].empty());
    EXPECT_EQ(observed.lists[2], (std::vector<uint16_t>{0x10, 0x40}));
}

} // namespace
