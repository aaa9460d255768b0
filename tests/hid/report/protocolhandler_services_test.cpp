// What the firmware command classes rely on of the engine, held to the
// engine's documented behaviour.
#include <gtest/gtest.h>

#include "callbackrecorder.h"
#include "enginerig.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/bootloaderreboot.h"
#include "logcapture.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace std::chrono_literals;
using tvx::test::CallbackRecorder;
using tvx::test::EngineRig;
using tvx::test::LogCapture;
using tvx::test::ReplyTaker;
using tvx::test::VirtualReader;
using ReturnCode = Report::ReturnCode;

namespace {

// The marker goes in byte 2 of a status report, where markersSent() reads it back, so a test can
// tell otherwise equal reports apart and check their order: marked(9) shows up there as 9.
hid_report_t marked(uint8_t marker)
{
    hid_report_t report = makeReport(REPORT_ID_STATUS);
    writeLe<uint8_t>(report, 2, marker);
    return report;
}

// Gives each test an initialized engine whose virtual reader answers every status request. The
// members' order matters: the log capture is built before the rig and destroyed after it, so it
// covers the rig's whole life.
class EngineServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        rig.reader().setSupportedReports({REPORT_ID_SUPPORTED_REPORTS, REPORT_ID_STATUS});
        rig.reader().setHandler(REPORT_ID_STATUS, [](VirtualReader &r, const hid_report_t &q) {
            r.sendReply(q, makeReport(REPORT_ID_STATUS));
        });
        ReplyTaker::registerFor(rig.handler(), {REPORT_ID_STATUS});
        ASSERT_EQ(rig.initialize(), 0);
        // Forgets what initialization sent, so that markersSent() sees only the reports of the
        // test itself.
        rig.reader().clearReceived();
    }

    std::vector<uint8_t> markersSent()
    {
        std::vector<uint8_t> markers;
        for (const auto &report : rig.reader().received(REPORT_ID_STATUS)) {
            markers.push_back(readLe<uint8_t>(report, 2));
        }
        return markers;
    }

    LogCapture log;
    EngineRig rig;
};

TEST_F(EngineServices, ReportsQueuedUnderOneRequestIdAllCarryIt)
{
    CallbackRecorder calls;
    // The overload without an id returns the one it chose; the two sends below pass it back in,
    // one through the ordinary queue and one through the priority call.
    const uint32_t id = rig.handler().sendReport(marked(1), {REPORT_ID_STATUS}, calls.callback());
    rig.handler().sendReport(id, marked(2), {REPORT_ID_STATUS}, calls.callback());
    rig.handler().sendPriorityReport(id, marked(3), {REPORT_ID_STATUS}, calls.callback(), false, false);
    // Waiting for all three callbacks first keeps the loop below from passing on an empty or
    // partial list.
    ASSERT_TRUE(rig.pumpUntil([&] { return calls.size() == 3; }));
    for (const auto &call : calls.calls()) {
        EXPECT_EQ(call.code, ReturnCode::Success);
        EXPECT_EQ(call.requestId, id);
    }
}

TEST_F(EngineServices, EraseLeavesPriorityAndDelayedItemsQueuedAndSent)
{
    // Stop-and-wait: while the first request awaits its late answer, the
    // erased request's items all wait in their queues.
    rig.reader().delayAnswers(REPORT_ID_STATUS, 20ms, 1);
    CallbackRecorder first;
    rig.handler().sendReport(marked(9), {REPORT_ID_STATUS}, first.callback());
    // Sends marker 9 before the others are queued, so its outstanding answer holds them back until
    // the erase.
    rig.pump();
    CallbackRecorder erased;
    const uint32_t id = rig.handler().sendReport(marked(1), {REPORT_ID_STATUS}, erased.callback());
    rig.handler().sendPriorityReport(id, marked(2), {REPORT_ID_STATUS}, erased.callback(), false, false);
    rig.handler().sendReport(id, marked(3), {REPORT_ID_STATUS}, erased.callback(), 1ms);
    rig.handler().eraseRequest(id);
    // Three items were queued under the id but only two callbacks are expected: the erase drops
    // the ordinary item, marker 1, while priority marker 2 and delayed marker 3 still go out,
    // which gives 9, 2, 3 below.
    ASSERT_TRUE(rig.pumpUntil([&] { return erased.size() == 2; }));
    rig.pump();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(markersSent(), (std::vector<uint8_t>{9, 2, 3}));
}

TEST_F(EngineServices, InternalActionMayRunANestedPass)
{
    // The reboot's continuation sends from inside the engine's action and
    // runs a pass at once, so the report reaches the transport before the
    // continuation returns; an action run under the engine's locks would
    // deadlock here.
    bool queuedInside = false;
    rig.handler().abortCommunication(false, ProtocolHandler::DoneCallback([&] {
        rig.handler().sendReport(marked(5), {REPORT_ID_STATUS}, std::nullopt);
        rig.handler().processReports();
        // Read after the nested pass: the report must still count as queued then. The flag also
        // stays false if the action never ran.
        queuedInside = !rig.handler().sendQueueEmpty();
    }));
    rig.pump();
    EXPECT_TRUE(queuedInside);
    EXPECT_EQ(markersSent(), (std::vector<uint8_t>{5}));
}

TEST(ReportRegistry, CallWhenAvailableRunsAtOnceAndOnLaterRegistration)
{
    LogCapture log;
    EngineRig rig;
    auto &registry = rig.handler().requestHandler();
    using request::BootloaderReboot;
    int early = 0;
    // Nothing is registered yet, so the callback is kept and runs inside registerReport below.
    registry.callWhenAvailable<BootloaderReboot>([&](BootloaderReboot &) { ++early; });
    EXPECT_EQ(early, 0);
    const auto registered = registry.registerReport<BootloaderReboot>(rig.handler());
    EXPECT_EQ(early, 1);
    int late = 0;
    registry.callWhenAvailable<BootloaderReboot>([&](BootloaderReboot &reboot) {
        ++late;
        EXPECT_EQ(&reboot, registered.get());
    });
    EXPECT_EQ(late, 1);
    // A second registration keeps the first object: nothing new is available.
    EXPECT_EQ(registry.registerReport<BootloaderReboot>(rig.handler()), registered);
    // One early and one late call make 2; a callback run again by the second registration would
    // raise the sum.
    EXPECT_EQ(early + late, 2);
}

} // namespace
