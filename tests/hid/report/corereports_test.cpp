/*
 * Tests the basic protocol reports: acknowledging, aborting, listing supported reports and asking
 * for the API version. The acknowledge tests call static functions, while the others send through
 * the handler of an EngineRig and let a simulated reader answer. Nothing is answered until the rig
 * is pumped, so callbacks and scripted reader values have to be in place before that.
 */
#include <gtest/gtest.h>

#include "enginerig.h"
#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/request/abortreport.h"
#include "hid/report/request/acknowledge.h"
#include "hid/report/request/apiversion.h"
#include "hid/report/request/supportedreports.h"
#include "hid/report/response/acknowledge.h"
#include "logcapture.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using tvx::test::EngineRig;
using tvx::test::LogCapture;
using ReturnCode = Report::ReturnCode;

TEST(AcknowledgeCodes, MapToReturnCodes)
{
    // Codes beyond 4 have no return code of their own and fall back to Nack3, checked just past
    // the range with 5 and at the 16-bit maximum.
    const std::vector<std::pair<uint16_t, ReturnCode>> table = {
        {0, ReturnCode::Success}, {1, ReturnCode::Nack1}, {2, ReturnCode::Nack2}, {3, ReturnCode::Nack3},
        {4, ReturnCode::Nack4},   {5, ReturnCode::Nack3}, {0xFFFF, ReturnCode::Nack3}};
    for (const auto &[code, expected] : table) {
        EXPECT_EQ(request::Acknowledge::returnCodeFor(code), expected) << code;
    }
}

TEST(ResponseAcknowledge, EchoesTheDeviceReportAndCutsTheText)
{
    hid_report_t deviceRequest = makeReport(0x70);
    deviceRequest.request_info = 0x8085;
    // The text starts at offset 6, so of the 60 characters 55 fit, at offsets 6 to 60, and offset
    // 61 stays zero. Code 9 goes out unchanged although it has no return code of its own.
    const hid_report_t nack = response::Acknowledge::build(deviceRequest, 9, std::string(60, 'x'));
    EXPECT_EQ(nack.id, REPORT_ID_ACK);
    EXPECT_EQ(readLe<uint16_t>(nack, 2), 0x70);
    EXPECT_EQ(readLe<uint16_t>(nack, 4), 9);
    EXPECT_EQ(readLe<uint8_t>(nack, 6 + 54), 'x');
    EXPECT_EQ(readLe<uint8_t>(nack, 61), 0);
    EXPECT_EQ(nack.request_info, 0x8085);
}

TEST(AbortReport, QueuesTheIdToAbortWithoutReplyIds)
{
    EngineRig rig({.allowUninitializedCommunication = true, .registerDataFields = false});
    rig.handler().requestHandler().report<request::AbortReport>().abort(0x500, std::nullopt);
    rig.pump();
    const auto sent = rig.reader().received(REPORT_ID_ABORT);
    ASSERT_EQ(sent.size(), 1u);
    // The id to abort, 0x500, is sent little-endian: low byte 0x00 first, then 0x05.
    EXPECT_EQ(reportBytes(sent[0])[2], 0x00);
    EXPECT_EQ(reportBytes(sent[0])[3], 0x05);
    EXPECT_TRUE(rig.handler().awaitingReplyQueue().empty()); // ended on its ACK
}

TEST(SupportedReports, PagesAccumulateAndTheLastOneFinishes)
{
    EngineRig rig({.registerDataFields = false});
    std::vector<uint16_t> ids;
    // 63 ids need 126 bytes, more than one report holds, so the reader has to answer in several
    // pages.
    for (uint16_t i = 1; i <= 63; ++i) {
        ids.push_back(static_cast<uint16_t>(0x1000 + i));
    }
    rig.reader().setSupportedReports(ids);
    auto &list = rig.handler().requestHandler().report<request::SupportedReports>();
    int changed = 0;
    list.addSupportedReportsChangedCallback([&](const std::vector<uint16_t> &) { ++changed; });
    std::optional<std::vector<uint16_t>> result;
    // The optional is filled by the done callback alone, so it tells an unfinished request from
    // one that ended with an empty list. The any_cast throws if the data is of another type.
    list.send([&](ReturnCode, const std::any &data, unsigned) { result = std::any_cast<std::vector<uint16_t>>(data); });
    ASSERT_TRUE(rig.pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, ids);
    // Observers hear of the finished list once, not once for each page.
    EXPECT_EQ(changed, 1);
    list.clearState();
    // Clearing is a change too, so observers are called again and can drop what they derived from
    // the old list.
    EXPECT_EQ(changed, 2);
    EXPECT_FALSE(list.reportSupported(0x1001));
}

TEST(ApiVersion, FinishesWithTheVersionAndTellsObservers)
{
    EngineRig rig({.allowUninitializedCommunication = true, .registerDataFields = false});
    rig.reader().setApiVersion(3);
    auto &api = rig.handler().requestHandler().report<request::ApiVersion>();
    unsigned seen = 0;
    // The observer and the done callback are separate paths to the same number; both must have run
    // by the time the result is there.
    api.addVersionNumberChangedCallback([&](unsigned v) { seen = v; });
    LogCapture log;
    std::optional<unsigned> result;
    api.request([&](ReturnCode, const std::any &data, unsigned) { result = std::any_cast<unsigned>(data); });
    ASSERT_TRUE(rig.pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, 3u);
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(log.count(HidLogLevel::Info, "Device api version: 3"), 1u);
}
