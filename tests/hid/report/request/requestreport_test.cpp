/*
 * Checks how a request report learns whether the connected device supports it, and how the message
 * number of a response is counted on. A report names the ids it needs and counts as supported when
 * the device's list holds all of them; reading the list, at start-up or on request, settles this
 * anew and calls the observers on a change. The tests alter the reader's list, run the start-up
 * again and compare supported() with the recorded calls.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "enginerig.h"
#include "hid/report/request/requestreport.h"
#include "hid/report/request/supportedreports.h"
#include "hid/report/response/responsereport.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using tvx::test::EngineRig;

namespace {

// Smallest concrete report: the ids come from the test and replies are ignored, which leaves the
// support logic of the base class at work alone.
class Claiming : public request::RequestReport {
public:
    static constexpr char INTERFACE[] = "Claiming";
    Claiming(ProtocolHandler &handler, std::vector<uint16_t> ids) : RequestReport(handler, ids) {}
    ProcessingResult processIncomingReply(const hid_report_t &) override { return {}; }
};

// Starts the protocol again against a device that now lists `ids`; the end of
// the start-up announces the list to every subscriber.
void reannounce(EngineRig &rig, std::vector<uint16_t> ids)
{
    rig.reader().setSupportedReports(std::move(ids));
    ASSERT_EQ(rig.initialize(), 0);
}

} // namespace

TEST(RequestReportSupported, WithoutIdsIsSupportedAtOnceAndNeverNotified)
{
    EngineRig rig({.registerDataFields = false});
    Claiming none(rig.handler(), {});
    int calls = 0;
    none.addSupportedChangedCallback([&](bool) { ++calls; });
    EXPECT_TRUE(none.supported());
    rig.reader().setSupportedReports({0x320});
    ASSERT_EQ(rig.initialize(), 0);
    reannounce(rig, {});
    EXPECT_TRUE(none.supported());
    EXPECT_EQ(calls, 0);
}

TEST(RequestReportSupported, FollowsTheDeviceListAndCallsBackOnlyOnChange)
{
    EngineRig rig({.registerDataFields = false});
    rig.reader().setSupportedReports({0x320});
    Claiming abs(rig.handler(), {0x320, 0x500});
    EXPECT_FALSE(abs.supported()) << "nothing is supported before the list is read";
    std::vector<bool> seen;
    abs.addSupportedChangedCallback([&](bool v) { seen.push_back(v); });

    // The device lists 0x320 but not 0x500, and a partial match is not enough. The value stays
    // false, so no call is made.
    ASSERT_EQ(rig.initialize(), 0);
    EXPECT_FALSE(abs.supported());
    EXPECT_TRUE(seen.empty());

    reannounce(rig, {0x320, 0x500});
    EXPECT_TRUE(abs.supported());
    EXPECT_EQ(seen, std::vector<bool>{true});

    // A second read of the same list announces it again without a change.
    bool done = false;
    rig.handler().requestHandler().report<request::SupportedReports>().send(
        [&](Report::ReturnCode, const std::any &, unsigned) { done = true; });
    // Waiting for the reply matters: checked earlier, the unchanged vector would prove nothing,
    // and the lambda refers to the local flag.
    ASSERT_TRUE(rig.pumpUntil([&] { return done; }));
    EXPECT_EQ(seen, std::vector<bool>{true}) << "the same value calls nothing";

    reannounce(rig, {0x500});
    EXPECT_FALSE(abs.supported());
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(RequestReportSupported, ObjectCreatedAfterStartUpStartsFromTheDeviceList)
{
    EngineRig rig({.registerDataFields = false});
    rig.reader().setSupportedReports({0x300});
    ASSERT_EQ(rig.initialize(), 0);
    // Built after the start-up has announced the list, so the constructor itself has to take the
    // state from the list already read.
    Claiming status(rig.handler(), {0x300});
    Claiming other(rig.handler(), {0x300, 0x310});
    EXPECT_TRUE(status.supported());
    EXPECT_FALSE(other.supported());
}

TEST(RequestReportSupported, DroppedDuplicateIsNeverCalledAgain)
{
    EngineRig rig({.registerDataFields = false});
    auto &registry = rig.handler().requestHandler();
    auto first = registry.registerReport<Claiming>(rig.handler(), std::vector<uint16_t>{0x300});
    // Registering the same type again returns the object that is already there.
    EXPECT_EQ(registry.registerReport<Claiming>(rig.handler(), std::vector<uint16_t>{0x300}), first);
    {
        // Any report object that dies before its handler withdraws as well.
        Claiming shortLived(rig.handler(), {0x300});
    }
    rig.reader().setSupportedReports({0x300});
    ASSERT_EQ(rig.initialize(), 0); // announces to the live subscribers only (the sanitizer build checks)
    EXPECT_TRUE(first->supported());
}

TEST(ResponseReport, NextResponseRequesterInfoWrapsTheMessageNumberOnly)
{
    // The message number sits in the low seven bits. In the first row a plain 0x7FFF + 1 would
    // give 0x8000 and spill into the request number and requester bits; the expected value is
    // 0x7F80, with just the message number back at 0.
    const std::vector<std::pair<uint16_t, uint16_t>> table = {
        {request_info::make(0x4000, 127, 127), request_info::make(0x4000, 127, 0)},
        {request_info::make(0x8000, 3, 0), static_cast<uint16_t>(request_info::make(0x8000, 3, 0) + 1)},
        {request_info::make(0xC000, 0, 126), request_info::make(0xC000, 0, 127)},
    };
    for (const auto &[in, out] : table) {
        EXPECT_EQ(response::ResponseReport::nextResponseRequesterInfo(in), out) << in;
    }
}
