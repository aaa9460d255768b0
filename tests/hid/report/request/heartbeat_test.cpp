/*
 * Checks the heartbeat command against a virtual reader: each trigger sends one report with the
 * switch in byte 2, and the acknowledgement alone completes it. The supported ids are set before
 * initialize(), and supported() is asked afterwards.
 */
#include <gtest/gtest.h>

#include "callbackrecorder.h"
#include "enginerig.h"
#include "hid/report/request/heartbeat.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using tvx::test::CallbackRecorder;
using tvx::test::EngineRig;
using ReturnCode = Report::ReturnCode;

namespace {

TEST(Heartbeat, SendsTheSwitchAndEndsOnTheAck)
{
    EngineRig rig;
    rig.reader().setSupportedReports({0x10, 0x40});
    ASSERT_EQ(rig.initialize(), 0);
    auto heartbeat = rig.handler().requestHandler().registerReport<request::Heartbeat>(rig.handler());
    EXPECT_TRUE(heartbeat->supported());
    CallbackRecorder done;
    heartbeat->trigger(true, done.callback());
    // Passing no callback is allowed; the report still goes out, and done is called for the first
    // trigger only.
    heartbeat->trigger(false, std::nullopt);
    rig.pump();
    const auto sent = rig.reader().received(REPORT_ID_HEARTBEAT);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(readLe<uint8_t>(sent[0], 2), 1);
    EXPECT_EQ(readLe<uint8_t>(sent[1], 2), 0);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Success);
}

} // namespace
