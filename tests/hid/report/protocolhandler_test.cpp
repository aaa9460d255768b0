/*
 * Tests the HID protocol engine from outside: an EngineRig joins it to a virtual reader, and each
 * test compares what reached the wire, what the callbacks got and what was logged. Where a test
 * calls start(), the reader is set up, the engine initialized and the reader's record emptied, so
 * later counts cover the test's own traffic. A report goes out in two steps, processReports into
 * the send queue and transfer to the reader; pump and pumpUntil run the whole exchange. Reader
 * behaviour such as dropped ACKs has to be set before the report concerned is pumped.
 */
#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "callbackrecorder.h"
#include "enginerig.h"
#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/abortreport.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/heartbeat.h"
#include "hid/report/request/supportedreports.h"
#include "logcapture.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace std::chrono_literals;
using tvx::test::CallbackRecorder;
using tvx::test::EngineRig;
using tvx::test::LogCapture;
using tvx::test::RigOptions;
using tvx::test::VirtualReader;
using ReturnCode = Report::ReturnCode;

namespace {

// ARefusedFollowUpReleasesTheRequestNumber relies on 0x330 being absent here: an id on the list
// would be sent instead of refused.
const std::vector<uint16_t> kCommonIds = {0x10,  0x20,  0x40,  0x60,  0x200, 0x220, 0x300, 0x301, 0x302,
                                          0x303, 0x304, 0x310, 0x311, 0x312, 0x320, 0x400, 0x500};

// A started engine: the reader lists the common ids (and 0x50 from API 2 up),
// answers the queue-depth read with `depth` or refuses it.
void start(EngineRig &rig, uint32_t api, std::optional<uint32_t> depth)
{
    auto ids = kCommonIds;
    if (api > 1) {
        ids.push_back(REPORT_ID_API_VERSION);
    }
    // The reader has to be configured before initialize(), which is when the engine asks for the
    // list, the version and the depth.
    rig.reader().setSupportedReports(ids);
    rig.reader().setApiVersion(api);
    rig.reader().setQueueDepth(depth);
    // On failure ASSERT_EQ returns from the function it stands in, so start() has to return void.
    ASSERT_EQ(rig.initialize(), 0);
    rig.pump(); // the depth answer may come after the start-up result
    // Without this the start-up traffic, depth read included, would show up in every count and
    // shift indexes such as received(...)[0].
    rig.reader().clearReceived();
}

hid_report_t outgoing(uint16_t id) { return makeReport(id); }

// The reader never acknowledges `id`, and the engine waits `ackTimeout` for it.
void neverAck(EngineRig &rig, uint16_t id, std::chrono::milliseconds ackTimeout)
{
    rig.handler().setAckTimeout(static_cast<report_id>(id), ackTimeout);
    // With no count the drop lasts; dropAcks(id, 1) loses one ACK and lets the second sending be
    // acknowledged.
    rig.reader().dropAcks(id);
}

std::vector<uint16_t> wireIds(const VirtualReader &reader)
{
    // The ids keep the order in which the reader took them, so comparing the whole vector checks
    // the order and also that nothing else was sent.
    std::vector<uint16_t> ids;
    for (const auto &r : reader.received()) {
        ids.push_back(r.report.id);
    }
    return ids;
}

// Sends a request whose reply the reader gives as 0x300 with the request's
// request_info run through `mangle`.
void answerStatusWith(VirtualReader &reader, std::function<uint16_t(uint16_t)> mangle)
{
    // mangle is captured by value because the handler runs after this function has returned. The
    // request is const, so a copy carries the altered request_info and sendReply answers as if
    // that had been the request.
    reader.setHandler(0x300, [mangle](VirtualReader &r, const hid_report_t &q) {
        hid_report_t reply = makeReport(0x300);
        hid_report_t asIf = q;
        asIf.request_info = mangle(q.request_info);
        r.sendReply(asIf, reply);
    });
}

} // namespace

// ---------------------------------------------------------------------------
// Start-up, flow control and numbering

TEST(ProtocolHandlerStartUp, ReadsReportsVersionAndDepthThenTellsSubscribers)
{
    EngineRig rig;
    std::vector<uint16_t> announced;
    // Subscribed before initialize(), since the list is announced during start-up.
    rig.handler().addSupportedReportsChangedCallback([&](const std::vector<uint16_t> &ids) { announced = ids; });
    std::vector<uint16_t> ids;
    for (uint16_t id = 0x1000; id < 0x1000 + 40; ++id) {
        ids.push_back(id); // two pages
    }
    ids.push_back(REPORT_ID_API_VERSION);
    ids.push_back(REPORT_ID_DATA_READ);
    rig.reader().setSupportedReports(ids);
    rig.reader().setApiVersion(3);
    rig.reader().setQueueDepth(8);
    EXPECT_EQ(rig.initialize(), 0);
    EXPECT_EQ(rig.handler().deviceApiVersion(), 3u);
    // Equality covers order as well: the pages are joined without loss or repeats, 40 ids from the
    // loop and the two added after it, 42 in all.
    EXPECT_EQ(announced, ids);
    EXPECT_TRUE(rig.handler().reportSupported(0x1027));
    // start() is not used here, so the start-up traffic is still on record and the single depth
    // read can be counted.
    EXPECT_EQ(rig.reader().count(REPORT_ID_DATA_READ), 1u);
}

// Together with the test above this marks the boundary: API 3 starts, API 4 does not. The refusal
// comes back from initialize() and once, with the same code, through the error callback, and the
// version then reads 1 rather than the 4 the reader gave.
TEST(ProtocolHandlerStartUp, TooNewApiIsRefused)
{
    EngineRig rig;
    std::vector<int> errors;
    rig.handler().registerErrorCallback([&](int code, const std::string &) { errors.push_back(code); });
    rig.reader().setSupportedReports({REPORT_ID_API_VERSION});
    rig.reader().setApiVersion(4);
    EXPECT_EQ(rig.initialize(), 0x800B);
    EXPECT_EQ(errors, std::vector<int>{0x800B});
    EXPECT_EQ(rig.handler().deviceApiVersion(), 1u);
}

// How many never-acknowledged requests the engine lets await at once, by
// the device's API version and its queue-depth answer.
struct DepthCase {
    uint32_t api;
    // nullopt makes the reader refuse the depth read. That is a different case from an answer of
    // 0, though both end with one report at a time.
    std::optional<uint32_t> depth;
    std::size_t onTheWire;
};

// GoogleTest registers the TEST_P cases under the instantiation prefix, as Table/FlowControl, so
// the plain TEST cases below can share the name FlowControl without mixing two fixtures in one
// suite.
class FlowControl : public testing::TestWithParam<DepthCase> {};

// The limit is the answered depth less one, but at least 1 and at most 128: 5 gives 4, 200 gives
// 128, 2 gives 1, and 0 or a refusal gives 1. None of the reports is acknowledged, so the count on
// the wire is the number awaiting at once.
TEST_P(FlowControl, DepthAnswerSetsWindowOrStopAndWait)
{
    const auto &c = GetParam();
    EngineRig rig;
    start(rig, c.api, c.depth);
    rig.reader().dropAcks(0x300);
    // 140 is more than 128, so with depth 200 it is the limit that shows and not the number of
    // sends. Each send starts a request of its own here, so the request numbers run out at 128
    // too; the next test tells the two limits apart.
    for (int i = 0; i < 140; ++i) {
        rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    }
    rig.pump();
    EXPECT_EQ(rig.reader().count(0x300), c.onTheWire);
}

INSTANTIATE_TEST_SUITE_P(Table, FlowControl,
                         testing::Values(DepthCase{2, 5, 4}, DepthCase{2, 200, 128}, DepthCase{2, 2, 1},
                                         DepthCase{2, 1, 1}, DepthCase{2, 0, 1}, DepthCase{2, std::nullopt, 1},
                                         DepthCase{1, 5, 4}, DepthCase{3, 200, 128}, DepthCase{3, 0, 1},
                                         DepthCase{3, std::nullopt, 1}));

TEST(FlowControl, CreditModeNeverLetsMoreThan128Await)
{
    // Four requests of 50 reports each take four request numbers: numbering
    // never runs out, and credit keeps coming, so only the cap stops them.
    EngineRig rig;
    start(rig, 3, 200);
    rig.reader().dropAcks(0x300);
    for (int request = 0; request < 4; ++request) {
        // The first send draws the request id and the other 49 are chained to it. That makes 200
        // reports, of which 128 go out and 72 stay queued.
        const uint32_t id = rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
        for (int i = 1; i < 50; ++i) {
            rig.handler().sendReport(id, outgoing(0x300), {}, std::nullopt);
        }
    }
    // The pump ends with the depth read answered: credit is there again.
    rig.pump();
    EXPECT_EQ(rig.reader().count(0x300), 128u);
    // Exactly 128 also means that the depth read, which brings the credit, has been answered and
    // left the awaiting queue.
    EXPECT_EQ(rig.handler().awaitingReplyQueue().size(), 128);
}

TEST(FlowControl, SuspendedWindowSendsOneAtATime)
{
    EngineRig rig;
    start(rig, 2, 5);
    // Depth 5 would let both reports out at once. Suspension does not stop the queue, it cuts the
    // limit to one awaiting request.
    rig.handler().setQueueSuspended(true);
    rig.reader().dropAcks(0x300);
    rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    rig.pump();
    EXPECT_EQ(rig.reader().count(0x300), 1u);
}

TEST(FlowControl, CreditOfOneNeverStalls)
{
    // A device that answers depth 2 grants one credit at a time; every
    // request must still get through.
    EngineRig rig;
    // Depth 2 less one is a single credit, spent by the first report, so the others depend on
    // further depth reads being answered.
    start(rig, 3, 2);
    CallbackRecorder done;
    for (int i = 0; i < 5; ++i) {
        rig.handler().sendReport(outgoing(0x310), {}, done.callback());
    }
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 5; }));
    EXPECT_EQ(done.count(ReturnCode::Success), 5u);
}

TEST(FlowControl, CreditSpentWaitsForTheDepthAnswer)
{
    EngineRig rig;
    start(rig, 3, 2);
    CallbackRecorder done;
    rig.handler().sendReport(outgoing(0x310), {}, done.callback());
    rig.handler().sendReport(outgoing(0x310), {}, done.callback());
    // Two passes with the reader's answers held back.
    for (int i = 0; i < 2; ++i) {
        // Calling the two steps by hand instead of pump leaves the reader's answers undelivered.
        // The first 0x310 spends the only credit, the depth read may still go out, and the second
        // 0x310 has to wait for its answer.
        rig.handler().processReports();
        rig.transfer();
    }
    EXPECT_EQ(wireIds(rig.reader()), (std::vector<uint16_t>{0x310, REPORT_ID_DATA_READ}));
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 2; }));
}

// The values show the layout of request_info: the top two bits are 01 for a request of the host,
// bits 7 to 13 hold the request number and bits 0 to 6 the report's number within the request. So
// 0x4000 is request 0, 0x4080 request 1, 0x4001 a second report of request 0, and 0x4100 request
// 2.
TEST(Numbering, StampsLowestFreeNumbersAndReleasesThem)
{
    EngineRig rig;
    start(rig, 2, 5);
    rig.reader().dropAcks(0x300);
    const uint32_t first = rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    const uint32_t second = rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    rig.pump();
    // Chained while the first report of this request still awaits, so it takes report number 1
    // beside it: 0x4001.
    rig.handler().sendReport(first, outgoing(0x300), {}, std::nullopt);
    rig.pump();
    rig.handler().cancelRequest(first);
    rig.handler().cancelRequest(second);
    rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    rig.pump();
    std::vector<uint16_t> infos;
    for (const auto &r : rig.reader().received(0x300)) {
        infos.push_back(r.request_info);
    }
    // The cancelled requests went out and may still be answered: their
    // numbers stay out of use while others are free.
    EXPECT_EQ(infos, (std::vector<uint16_t>{0x4000, 0x4080, 0x4001, 0x4100}));
}

// The completion runs before the request number is released, so a follow-up sent from inside it
// under the same id keeps number 1. 0x312 was queued before the follow-up existed and must still
// get number 2.
TEST(Numbering, FollowUpFromTheCompletionKeepsTheRequestNumber)
{
    EngineRig rig;
    start(rig, 2, 5);
    rig.reader().dropAcks(0x300);
    rig.handler().sendReport(outgoing(0x300), {}, std::nullopt); // holds 0x4000
    rig.pump();
    CallbackRecorder followUp;
    rig.handler().sendReport(outgoing(0x310), {}, ResultCallback([&](ReturnCode, const std::any &, unsigned id) {
                                 rig.handler().sendReport(id, outgoing(0x311), {}, followUp.callback());
                             }));
    rig.handler().sendReport(outgoing(0x312), {}, std::nullopt);
    ASSERT_TRUE(rig.pumpUntil([&] { return followUp.size() == 1; }));
    EXPECT_EQ(rig.reader().received(0x310)[0].request_info, 0x4080);
    // The low bits are 0 again because 0x310 has finished. In the test above the first report was
    // still awaiting, and the follow-up got 0x4001.
    EXPECT_EQ(rig.reader().received(0x311)[0].request_info, 0x4080);
    EXPECT_EQ(rig.reader().received(0x312)[0].request_info, 0x4100);
}

TEST(Numbering, RequestIdsCountFromZeroAndChainedSendsDoNotDrawOne)
{
    EngineRig rig({.registerDataFields = false});
    // Ids are drawn when a report is queued, so this works without start(). The chained send names
    // id 7 itself and leaves the counter alone, and the priority send then draws 1 from the same
    // counter.
    EXPECT_EQ(rig.handler().sendReport(outgoing(0x300), {}, std::nullopt), 0u);
    rig.handler().sendReport(7, outgoing(0x300), {}, std::nullopt);
    EXPECT_EQ(rig.handler().sendPriorityReport(outgoing(0x300), {}, std::nullopt, false, false), 1u);
}

TEST(Numbering, RetryKeptOverAReleaseIsStampedAfresh)
{
    // A retry waiting in the priority queue while its request lost its
    // number must not go out under a number another request now carries.
    EngineRig rig;
    start(rig, 2, 5);
    auto &h = rig.handler();
    h.setAckTimeout(static_cast<report_id>(0x301), 5ms);
    rig.reader().dropAcks(0x300);
    rig.reader().dropAcks(0x301);
    h.sendReport(outgoing(0x300), {}, std::nullopt); // 0x4000, awaits long
    rig.pump();
    const uint32_t retried = h.sendPriorityReport(outgoing(0x301), {}, std::nullopt, false, false); // 0x4080
    rig.pump();
    // Suspension allows one awaiting request, and 0x300 is that one. The timed-out 0x301 therefore
    // cannot be resent and stays in the priority queue.
    h.setQueueSuspended(true);
    h.sendReport(retried, outgoing(0x302), {}, std::nullopt); // keeps the number while queued
    ASSERT_TRUE(rig.pumpUntil([&] { return h.awaitingReplyQueue().size() == 1; })); // 0x301 timed out, held
    // Raised before the queue moves again, so that the resent 0x301 does not soon time out a
    // second time.
    h.setAckTimeout(static_cast<report_id>(0x301), 1h);
    // Takes the number from the request and removes its queued 0x302, which is why no 0x302
    // arrives. The held retry of 0x301 stays and goes out after the suspension ends.
    h.eraseRequest(retried);
    // The first flag puts 0x303 ahead of the waiting retry, so it is numbered first. If it were
    // given 0x4080, a retry that kept its old stamp would carry the same number.
    h.sendPriorityReport(outgoing(0x303), {}, std::nullopt, true, false);
    h.setQueueSuspended(false);
    rig.pump();
    const auto first = rig.reader().received(0x301);
    const auto other = rig.reader().received(0x303);
    ASSERT_GE(first.size(), 2u);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(first[0].request_info, 0x4080);
    // The erased request may still be answered under 0x4080: that number
    // is not given out while others are free.
    EXPECT_EQ(other[0].request_info, 0x4100);
    EXPECT_NE(first[1].request_info, other[0].request_info);
    EXPECT_EQ(rig.reader().count(0x302), 0u);
}

TEST(Numbering, AReportThatCannotBeNumberedWaitsForAFreeNumber)
{
    EngineRig rig;
    start(rig, 3, 200);
    rig.reader().dropAcks(0x300);
    std::vector<uint32_t> ids;
    // 130 requests compete for 128 numbers, so two are left in the queue.
    for (int i = 0; i < 130; ++i) {
        ids.push_back(rig.handler().sendReport(outgoing(0x300), {}, std::nullopt));
    }
    rig.pump();
    ASSERT_EQ(rig.reader().count(0x300), 128u); // every request number is taken
    // A baseline is needed because an API 3 device is asked for its depth again as credit is used,
    // so reads may already have been recorded since start().
    const std::size_t reads = rig.reader().count(REPORT_ID_DATA_READ);
    LogCapture log;
    rig.handler().restartQueue(); // a depth read, which passes the gate but needs a number
    rig.pump();
    EXPECT_GE(log.count(HidLogLevel::Error, "exceeds request_info capabilities. The request stays queued."), 1u);
    EXPECT_EQ(rig.reader().count(REPORT_ID_DATA_READ), reads);
    // Frees number 0. Its report went out unanswered, which keeps a number back while others are
    // free, but here no other is, so it is given out again. The depth read gets it ahead of the
    // two 0x300 requests still queued.
    rig.handler().cancelRequest(ids.front());
    rig.pump();
    const auto sent = rig.reader().received(REPORT_ID_DATA_READ);
    ASSERT_EQ(sent.size(), reads + 1);
    EXPECT_EQ(sent.back().request_info, 0x4000);
}

TEST(Numbering, EraseReleasesTheRequestNumber)
{
    EngineRig rig;
    start(rig, 2, 5);
    rig.reader().dropAcks(0x300);
    for (int i = 0; i < 200; ++i) {
        // Each request is erased before the next is sent, so the limit of 4 awaiting is not
        // reached. Numbers that were not released would stop the loop at the 129th send.
        const uint32_t id = rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
        rig.pump();
        rig.handler().eraseRequest(id);
    }
    const auto sent = rig.reader().received(0x300);
    ASSERT_EQ(sent.size(), 200u);
    // Every number ended unanswered: they are given out again in the order
    // they were retired, so the numbers go round.
    EXPECT_EQ(sent.back().request_info, 0x4000 | (199 % 128) << 7);
}

TEST(Numbering, ARefusedFollowUpReleasesTheRequestNumber)
{
    // Stop-and-wait: the unlisted follow-up waits in the request queue while
    // the first report of its request finishes, then is refused.
    EngineRig rig;
    start(rig, 2, std::nullopt);
    CallbackRecorder first;
    CallbackRecorder refused;
    const uint32_t id = rig.handler().sendReport(outgoing(0x300), {}, first.callback());
    // Queued under the same id, this report keeps the request number in use after 0x300 has been
    // acknowledged, so it is the refusal that has to release it.
    rig.handler().sendReport(id, outgoing(0x330), {}, refused.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return first.size() == 1 && refused.size() == 1; }));
    EXPECT_EQ(first.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(refused.calls()[0].code, ReturnCode::NotSupported);
    rig.handler().sendReport(outgoing(0x301), {}, std::nullopt);
    rig.pump();
    const auto sent = rig.reader().received(0x301);
    ASSERT_EQ(sent.size(), 1u);
    // 0x300 was acknowledged, so its number can be reused at once and is the lowest free one.
    // 0x4080 here would mean that number 0 is still held.
    EXPECT_EQ(sent[0].request_info, 0x4000);
}

TEST(Numbering, AnAbortedQueuedReportReleasesTheRequestNumber)
{
    EngineRig rig;
    start(rig, 2, 5);
    auto &h = rig.handler();
    rig.reader().dropAcks(0x302);
    rig.reader().dropAcks(0x300);
    // Staying on the wire, 0x302 also keeps the suspended queue shut, so 0x310 is still queued
    // after 0x300 has finished.
    h.sendReport(outgoing(0x302), {}, std::nullopt); // 0x4000, stays awaiting
    CallbackRecorder first;
    const uint32_t id = h.sendReport(outgoing(0x300), {}, first.callback()); // 0x4080
    rig.pump();
    h.setQueueSuspended(true);
    h.sendReport(id, outgoing(0x310), {}, std::nullopt); // held back, keeps 0x4080 taken
    rig.pump();
    ASSERT_EQ(rig.reader().count(0x300), 1u);
    // The reader drops its own ACK for 0x300, so the test sends it by hand, after 0x310 has been
    // queued under the same request.
    rig.reader().sendAck(rig.reader().received(0x300)[0]);
    ASSERT_TRUE(rig.pumpUntil([&] { return first.size() == 1; }));
    // 0x310 has not been sent, so the abort only takes it from the queue. With it goes the last
    // user of number 1, and 0x301 gets 0x4080; if the number were still held, 0x301 would carry
    // 0x4100.
    h.abortReport(0x310);
    rig.pump();
    h.setQueueSuspended(false);
    h.sendReport(outgoing(0x301), {}, std::nullopt);
    rig.pump();
    EXPECT_EQ(rig.reader().count(0x310), 0u);
    const auto sent = rig.reader().received(0x301);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request_info, 0x4080);
}

// ---------------------------------------------------------------------------
// Send path

TEST(SendPath, StrictOrderOfQueues)
{
    EngineRig rig({.allowUninitializedCommunication = true, .registerDataFields = false});
    auto &h = rig.handler();
    // The reports are queued nearly in reverse, so arrival order cannot explain the result: first
    // the response, then the priority reports, with 0x302 ahead of the older 0x301 because of its
    // flag, then the delayed report that has fallen due, the normal one, and bulk data last even
    // though it is a response.
    h.sendReport(outgoing(0x304), {}, std::nullopt);
    hid_report_t bulk = makeReport(REPORT_ID_BULK_DATA);
    bulk.request_info = 0x8000;
    h.sendResponse(bulk, {});
    h.sendReport(outgoing(0x306), {}, std::nullopt, 1h); // not due: holds nothing back
    h.sendReport(outgoing(0x303), {}, std::nullopt, 1ms);
    h.sendPriorityReport(outgoing(0x301), {}, std::nullopt, false, false);
    h.sendPriorityReport(outgoing(0x302), {}, std::nullopt, true, false);
    hid_report_t response = makeReport(0x305);
    response.request_info = 0x8000;
    bool sent = false;
    h.sendResponse(response, [&] { sent = true; });
    std::this_thread::sleep_for(2ms); // lets the 1 ms delay fall due
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.reader().received().size() == 6; }));
    EXPECT_TRUE(sent);
    EXPECT_EQ(wireIds(rig.reader()), (std::vector<uint16_t>{0x305, 0x302, 0x301, 0x303, 0x304, 0x30}));
}

TEST(SendPath, UnlistedReportIsRefusedWithoutTraffic)
{
    // start() is not called, so the engine has no list from a reader and counts 0x300 as unlisted.
    // The refusal arrives through the result callback, with the id that sendReport returned and
    // without data.
    EngineRig rig({.registerDataFields = false});
    LogCapture log;
    CallbackRecorder done;
    const uint32_t id = rig.handler().sendReport(outgoing(0x300), {}, done.callback());
    rig.pump();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.calls()[0].code, ReturnCode::NotSupported);
    EXPECT_EQ(done.calls()[0].requestId, id);
    EXPECT_FALSE(done.calls()[0].data.has_value());
    EXPECT_TRUE(rig.reader().received().empty());
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Requested reportid: 0x300"), 1u);
}

TEST(SendPath, AckDeadlineStartsWhenTheTransportTakesTheReport)
{
    EngineRig rig;
    start(rig, 2, std::nullopt);
    rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    // The report is now in the send queue and has no deadline. Time spent there must not count
    // against the reader, so the deadline appears only after transfer.
    rig.handler().processReports();
    EXPECT_EQ(rig.handler().nextReportTimeout(), std::nullopt);
    rig.transfer();
    EXPECT_TRUE(rig.handler().nextReportTimeout().has_value());
}

// ---------------------------------------------------------------------------
// Matching and the receive path

// The reply carries a request_info that the device changed; which API
// versions still route it to the request?
struct MatchCase {
    uint32_t api;
    // Bits to flip in the reply's request_info. For a request sent as 0x4000, 0x0005 changes only
    // the report number, 0x0080 turns it into request 1, and 0x4000 clears the top bits, so it no
    // longer looks like an answer to the host.
    uint16_t replyInfoXor;
    bool completes;
};

class ReplyRouting : public testing::TestWithParam<MatchCase> {};

TEST_P(ReplyRouting, ByReportIdUpToApi2AndByRequestNoFrom3)
{
    const auto &c = GetParam();
    EngineRig rig;
    tvx::test::ReplyTaker::registerFor(rig.handler(), {0x300});
    start(rig, c.api, std::nullopt);
    // A reply that finds no request leaves the request waiting; 5 ms for each sending keeps the
    // way through all retries to Timeout short.
    rig.handler().setDataTimeout(static_cast<report_id>(0x300), 5ms);
    // The cast is needed because ^ promotes both operands to int.
    answerStatusWith(rig.reader(), [x = c.replyInfoXor](uint16_t info) { return static_cast<uint16_t>(info ^ x); });
    CallbackRecorder done;
    rig.handler().sendReport(outgoing(0x300), {0x300}, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(done.calls()[0].code, c.completes ? ReturnCode::Success : ReturnCode::Timeout);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyRouting,
                         testing::Values(MatchCase{1, 0x0000, true}, MatchCase{1, 0x4000, true},
                                         MatchCase{2, 0x0080, true}, MatchCase{3, 0x0000, true},
                                         MatchCase{3, 0x0005, true}, MatchCase{3, 0x0080, false},
                                         MatchCase{3, 0x4000, false}));

TEST(AckHandling, AckOnlyRequestEndsWithTheSentReportAndNackWithItsCode)
{
    EngineRig rig;
    start(rig, 3, 10);
    LogCapture log;
    CallbackRecorder done;
    // The reader's code 7 and its text go to the log, while the callback gets a ReturnCode, here
    // Nack3. 0x301 expects a reply, but the NACK ends it without waiting for one.
    rig.reader().nack(0x301, 7, "plate missing");
    rig.handler().sendReport(outgoing(0x300), {}, done.callback());
    rig.handler().sendReport(outgoing(0x301), {0x301}, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 2; }));
    const auto calls = done.calls();
    EXPECT_EQ(calls[0].code, ReturnCode::Success);
    // Where no reply is expected, the result data is the report as it was sent, stamp included.
    // The pointer form of any_cast gives nullptr for another type instead of throwing, which the
    // next line checks.
    const auto *sent = std::any_cast<hid_report_t>(&calls[0].data);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->id, 0x300);
    EXPECT_EQ(sent->request_info & 0xC000, 0x4000);
    EXPECT_EQ(calls[1].code, ReturnCode::Nack3);
    EXPECT_EQ(log.count(HidLogLevel::Error, "Report 0x301 failed with return code 7 (plate missing)."), 1u);
}

TEST(AckHandling, RepeatedAckAndReplyBeforeAckAreSurvived)
{
    EngineRig rig;
    tvx::test::ReplyTaker::registerFor(rig.handler(), {0x300});
    start(rig, 3, 10);
    answerStatusWith(rig.reader(), [](uint16_t info) { return info; });
    rig.reader().duplicateAcks(0x300);
    rig.reader().replyBeforeAck(0x300);
    // The early reply has been dropped as unhandled, so after the ACK nothing more comes for this
    // sending. Only the data timeout leads to the resend, and 5 ms makes that quick.
    rig.handler().setDataTimeout(static_cast<report_id>(0x300), 5ms);
    LogCapture log;
    CallbackRecorder done;
    rig.handler().sendReport(outgoing(0x300), {0x300}, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    // The early reply finds the request still waiting for its ACK; it is
    // sent again and the second answer completes it.
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Success);
    EXPECT_GE(log.count(HidLogLevel::Warning, "Unhandled report received"), 1u);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Weird we acknowlegde a request we already acknowledged."), 1u);
}

// Reports the device sends of its own accord: where they go.
struct RouteCase {
    uint32_t api;
    uint16_t id;
    // The top two bits choose the path. On API 3, 0x8005 and 0xC080 mark a request of the device,
    // which is answered with a NACK, while 0x0000 and 0x4000 are only logged. On API 2 the same
    // 0x8005 is only logged, and a stray ACK is not answered either.
    uint16_t info;
    bool nacked;
    const char *logged;
};

class ReceiveRouting : public testing::TestWithParam<RouteCase> {};

TEST_P(ReceiveRouting, RequestPathResponsePathNackOrLog)
{
    const auto &c = GetParam();
    EngineRig rig;
    start(rig, c.api, std::nullopt);
    LogCapture log;
    hid_report_t report = makeReport(c.id);
    report.request_info = c.info;
    rig.reader().sendDeviceReport(report);
    rig.pump();
    EXPECT_EQ(log.count(HidLogLevel::Warning, c.logged), 1u);
    const auto answers = rig.reader().received(REPORT_ID_ACK);
    ASSERT_EQ(answers.size(), c.nacked ? 1u : 0u);
    if (c.nacked) {
        // The NACK names the refused id at offset 2 and carries code 1 at offset 4. It repeats the
        // device's own request_info, by which the device can match it to its request.
        EXPECT_EQ(readLe<uint16_t>(answers[0], 2), c.id);
        EXPECT_EQ(readLe<uint16_t>(answers[0], 4), 1);
        EXPECT_EQ(readLe<uint8_t>(answers[0], 6), 0);
        EXPECT_EQ(answers[0].request_info, c.info);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveRouting,
    testing::Values(RouteCase{3, 0x777, 0x8005, true, "Unhandled report received"},
                    RouteCase{3, 0x777, 0xC080, true, "Unhandled report received"},
                    RouteCase{3, 0x777, 0x0000, false, "Unhandled report received"},
                    RouteCase{3, 0x777, 0x4000, false, "Unhandled report received"},
                    RouteCase{2, 0x777, 0x8005, false, "Unhandled report received"},
                    RouteCase{3, REPORT_ID_ACK, 0x8000, false, "wasn't expecting any"}));

TEST(ReceiveRouting, HeldResponsesAreCappedWithOneWarningPerBurst)
{
    // Stop-and-wait: while one request awaits, every NACK for the device's
    // unknown requests is held back.
    EngineRig rig;
    start(rig, 3, std::nullopt);
    // Makes 0x300 act as a valve: it stays awaiting until the test sends its ACK by hand, and
    // until then the NACKs are held.
    neverAck(rig, 0x300, 1h);
    LogCapture log;
    for (int burst = 1; burst <= 2; ++burst) {
        rig.reader().clearReceived();
        rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
        rig.pump();
        // 300 requests meet room for 256 responses, so 44 get no NACK.
        for (int i = 0; i < 300; ++i) {
            hid_report_t request = makeReport(0x777);
            // The modulo keeps the number within its seven bits: 127 << 7 is 0x3F80, so the
            // largest value is 0xBF80 and the top bits stay 10. From i = 128 on the numbers
            // repeat, and the repeats are held like the others.
            request.request_info = static_cast<uint16_t>(0x8000 | ((i % 128) << 7));
            rig.reader().sendDeviceReport(request);
        }
        rig.pump();
        ASSERT_EQ(rig.reader().count(REPORT_ID_ACK), 0u);
        rig.reader().sendAck(rig.reader().received(0x300).at(0));
        rig.pump();
        EXPECT_EQ(rig.reader().count(REPORT_ID_ACK), 256u) << "burst " << burst;
        // The log spans both bursts, so the total has to equal the burst's number: one warning for
        // 44 dropped responses, and a new one after the held ones have drained.
        EXPECT_EQ(log.count(HidLogLevel::Warning, "Already holding 256 responses"), static_cast<std::size_t>(burst));
    }
}

TEST(ExtendTimeout, MovesTheDeadlineOfTheMatchingRequestOnly)
{
    // Flipping bit 0 changes only the report number, from 0x4000 to 0x4001. On API 3 a reply
    // changed that way still finds its request, but a timeout extension has to match the whole
    // request_info.
    for (const uint16_t mismatch : {uint16_t{0}, uint16_t{1}}) {
        EngineRig rig;
        start(rig, 3, 10);
        LogCapture log;
        neverAck(rig, 0x300, 20ms);
        rig.reader().setHandler(0x300, [mismatch](VirtualReader &r, const hid_report_t &q) {
            r.sendExtendTimeout(0x300, static_cast<uint16_t>(q.request_info ^ mismatch), 3600);
        });
        rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
        rig.pump();
        const auto next = rig.handler().nextReportTimeout();
        ASSERT_TRUE(next.has_value());
        if (mismatch == 0) {
            // 3600 s were granted and only moments have passed, so anything above 3000 s proves
            // the extension. An ignored one leaves at most the original 20 ms.
            EXPECT_GT(*next, 3000s);
            EXPECT_GE(log.count(HidLogLevel::Info, "Extended timeout for 0x300"), 1u);
        } else {
            EXPECT_LE(*next, 20ms);
            EXPECT_GE(log.count(HidLogLevel::Info, "Ignored timeout extension for 0x300"), 1u);
        }
    }
}

TEST(ExpectedReplies, ARepeatedContinuingReplyAddsItsIdOnce)
{
    EngineRig rig;
    start(rig, 3, 10);
    rig.reader().setHandler(REPORT_ID_DATA_READ, [](VirtualReader &r, const hid_report_t &q) {
        hid_report_t reply = makeReport(REPORT_ID_DATA_READ);
        // Names the field that is read below, so the replies belong to that read.
        writeLe<uint16_t>(reply, 2, 0x21);
        writeLe<uint8_t>(reply, 4, 0x12); // text, continued as bulk data
        for (int i = 0; i < 1000; ++i) {
            r.sendReply(q, reply);
        }
    });
    LogCapture log;
    rig.handler().requestHandler().report<request::DataFields>().readDataFieldValue(0x21);
    rig.pump();
    std::vector<std::string> waits;
    for (const auto &entry : log.entries()) {
        if (entry.message.find("now waiting for") != std::string::npos) {
            waits.push_back(entry.message);
        }
    }
    ASSERT_EQ(waits.size(), 1001u) << "the ACK and every repeat restart the data timeout";
    // The message joins the ids without a separator: 0x200, then 0x30. If repeats were not
    // filtered, the list would grow with each of the 1000 replies.
    EXPECT_EQ(waits.back(), "Got ACK or expected reply, now waiting for 0x2000x30 to arrive within 5000ms");
}

// ---------------------------------------------------------------------------
// Timeouts, retries, cancel and abort

TEST(Retries, NeverAckedRequestGoesOutSixTimesThenTimesOut)
{
    EngineRig rig;
    start(rig, 3, 10);
    neverAck(rig, 0x300, 2ms);
    std::vector<std::string> order;
    rig.handler().registerErrorCallback([&](int code, const std::string &text) {
        order.push_back(fmt::format("error 0x{:X} '{}'", code, text));
    });
    LogCapture log;
    rig.handler().sendReport(outgoing(0x300), {}, ResultCallback([&](ReturnCode code, const std::any &data, unsigned) {
                                 order.push_back(fmt::format("callback {} {}", static_cast<int>(code), data.has_value()));
                             }));
    ASSERT_TRUE(rig.pumpUntil([&] { return order.size() == 2; }));
    // The order is part of the check: the error callback comes before the request's own callback,
    // which gets no data.
    EXPECT_EQ(order, (std::vector<std::string>{"error 0x8004 ''", "callback 7 false"}));
    const auto sent = rig.reader().received(0x300);
    ASSERT_EQ(sent.size(), 6u);
    // A resend repeats the stamp of the first sending, so a late ACK for any of the six still fits
    // the request.
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [&](const hid_report_t &r) {
        return r.request_info == sent[0].request_info;
    }));
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(log.count(HidLogLevel::Warning, fmt::format("Retrying, attempt {} of 5 for", attempt)), 1u);
    }
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Giving up on:"), 1u);
}

TEST(Retries, TwoRequestsGivenUpInOneCheckRaiseOneError)
{
    EngineRig rig;
    start(rig, 2, 10); // a window: no credit reads join the awaiting requests
    // One hour keeps the real clock out of the test: requests expire only where the loop calls
    // timeoutReply, so both run out in the same check.
    neverAck(rig, 0x300, 1h);
    neverAck(rig, 0x301, 1h);
    std::vector<int> errors;
    rig.handler().registerErrorCallback([&](int code, const std::string &) { errors.push_back(code); });
    CallbackRecorder done;
    rig.handler().sendReport(outgoing(0x300), {}, done.callback());
    rig.handler().sendReport(outgoing(0x301), {}, done.callback());
    rig.pump();
    auto &queue = rig.handler().awaitingReplyQueue();
    // Both time out together in every check: five retries, then the give-up.
    for (int check = 0; check < 6; ++check) {
        // Checks 0 to 4 resend both requests and transfer puts them on the wire again, so both
        // must be awaiting at the start of each round. The last check gives up on both and raises
        // a single error.
        ASSERT_EQ(queue.size(), 2) << "check " << check;
        for (const uint16_t id : {0x300, 0x301}) {
            // timeoutReply takes the id of an entry in the awaiting queue and not a report id,
            // hence the lookup.
            for (const int replyId : queue.unacknowledgedReplyIds(id)) {
                rig.handler().timeoutReply(replyId);
            }
        }
        rig.handler().checkForTimeouts();
        rig.transfer();
    }
    EXPECT_EQ(done.count(ReturnCode::Timeout), 2u);
    EXPECT_EQ(errors, std::vector<int>{0x8004});
}

TEST(Retries, ACancelOrEraseReachesARequestBetweenItsTimeoutAndItsRetry)
{
    for (const bool erase : {false, true}) {
        SCOPED_TRACE(erase ? "erase" : "cancel");
        EngineRig rig;
        start(rig, 3, 10);
        neverAck(rig, 0x300, 2ms);
        // Replaces the lasting drop set by neverAck. A second sending would be acknowledged and
        // end with Success, so an unwanted retry cannot pass for a cancelled request.
        rig.reader().dropAcks(0x300, 1); // the retry would be answered
        CallbackRecorder done;
        // Declared before the LogCapture, so that these variables outlive the hook that refers to
        // them. The id is optional because lines may be logged before sendReport has returned it.
        std::optional<uint32_t> id;
        bool withdrawn = false;
        // The retry's log line is written between the timeout and the retry.
        LogCapture log([&](const tvx::test::LogEntry &line) {
            if (!withdrawn && id && line.message.starts_with("Retrying, attempt 1")) {
                // Set before the withdrawal, because that call may log as well and enter this hook
                // again.
                withdrawn = true;
                erase ? rig.handler().eraseRequest(*id) : rig.handler().cancelRequest(*id);
            }
        });
        id = rig.handler().sendReport(outgoing(0x300), {}, done.callback());
        ASSERT_TRUE(rig.pumpUntil([&] { return withdrawn && rig.handler().awaitingReplyQueue().empty(); }));
        rig.pump();
        EXPECT_EQ(rig.reader().count(0x300), 1u) << "not sent again";
        if (erase) {
            // An erased request ends without a callback, while a cancelled one gets exactly one
            // call.
            EXPECT_EQ(done.size(), 0u);
        } else {
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done.calls()[0].code, ReturnCode::Cancelled);
        }
    }
}

TEST(Retries, DropOnTimeoutVanishesSilently)
{
    EngineRig rig;
    start(rig, 3, 10);
    neverAck(rig, 0x300, 2ms);
    int errors = 0;
    rig.handler().registerErrorCallback([&](int, const std::string &) { ++errors; });
    CallbackRecorder done;
    // The last flag asks for the drop: at its first ACK timeout the request leaves the queue with
    // no resend, no error and no result callback.
    rig.handler().sendPriorityReport(outgoing(0x300), {}, done.callback(), false, true);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.handler().awaitingReplyQueue().empty(); }));
    rig.pump();
    EXPECT_EQ(rig.reader().count(0x300), 1u);
    EXPECT_EQ(done.size(), 0u);
    EXPECT_EQ(errors, 0);
}

TEST(Retries, ADroppedRequestLetsTheNextOneOutInTheSameCheck)
{
    EngineRig rig;
    start(rig, 1, std::nullopt); // stop-and-wait: one request on the wire
    // Long enough that the first pass is over before it drops 0x300, also on
    // a slow machine: that pass must see 0x310 wait.
    neverAck(rig, 0x300, 200ms);
    // Dropping the request frees the only place on the wire as soon as its deadline passes; a
    // retried 0x300 would go on blocking 0x310.
    rig.handler().sendPriorityReport(outgoing(0x300), {}, std::nullopt, false, true);
    rig.handler().sendReport(outgoing(0x310), {}, std::nullopt);
    rig.pump();
    ASSERT_EQ(wireIds(rig.reader()), std::vector<uint16_t>{0x300});
    // Shows that 0x310 has not yet reached the send queue, so finding it there later must be the
    // work of the timeout checks.
    ASSERT_TRUE(rig.handler().sendQueueEmpty());
    // Only timeout checks from here on, as a protocol thread woken by the
    // deadline would run: the check that drops 0x300 must send 0x310 itself.
    const auto awaits0x300 = [&] {
        const auto ids = rig.handler().awaitingReplyQueue().reportIds();
        return std::find(ids.begin(), ids.end(), 0x300) != ids.end();
    };
    while (awaits0x300()) {
        rig.handler().checkForTimeouts();
        std::this_thread::yield();
    }
    EXPECT_FALSE(rig.handler().sendQueueEmpty());
    EXPECT_EQ(rig.handler().takeFromSendQueue().id, 0x310);
}

TEST(Retries, TimedOutDepthReadIsResentAtOnceOnCreditDevices)
{
    EngineRig rig;
    // Depth 3 gives two credits for four requests, so a depth read has to succeed. Its first ACK
    // is lost, and unless it is sent again after 2 ms, no new credit comes and the remaining
    // requests stay queued.
    start(rig, 3, 3);
    rig.handler().setAckTimeout(REPORT_ID_DATA_READ, 2ms);
    rig.reader().dropAcks(REPORT_ID_DATA_READ, 1);
    CallbackRecorder done;
    for (int i = 0; i < 4; ++i) {
        rig.handler().sendReport(outgoing(0x310), {}, done.callback());
    }
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 4; }));
    EXPECT_EQ(done.count(ReturnCode::Success), 4u);
}

// A queue hold sends one request at a time until its last copy goes; a step
// that throws lets go of it and reports the failure instead.
TEST(QueueHold, HoldsUntilLetGoAndAStepThatThrowsFails)
{
    EngineRig rig;
    start(rig, 2, 5);
    rig.reader().dropAcks(0x300);
    ProtocolHandler::QueueHold kept;
    int failed = 0;
    // Moving the hold out of the parameter lets it outlive the call. The second function runs only
    // if the first one throws, so failed is still 0 after this and becomes 1 below.
    rig.handler().holdQueue([&](ProtocolHandler::QueueHold hold) { kept = std::move(hold); }, [&] { ++failed; });
    rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    rig.pump();
    EXPECT_EQ(rig.reader().count(0x300), 1u);
    kept.reset();
    rig.pump();
    EXPECT_EQ(rig.reader().count(0x300), 2u);

    // The throw destroys the hold along with the parameter. The third report then goes out
    // although two still await, which a remaining hold would prevent.
    rig.handler().holdQueue([](ProtocolHandler::QueueHold) { throw std::runtime_error("no report"); },
                            [&] { ++failed; });
    EXPECT_EQ(failed, 1);
    rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    rig.pump();
    EXPECT_EQ(rig.reader().count(0x300), 3u);
}

TEST(Cancel, EveryItemOfTheRequestEndsCancelledOnce)
{
    EngineRig rig;
    start(rig, 2, std::nullopt);
    rig.reader().dropAcks(0x300);
    CallbackRecorder done;
    // The three sends put one request in three places: awaiting on the wire, queued behind it, and
    // delayed by an hour. The cancel has to find it in all of them.
    const uint32_t id = rig.handler().sendReport(outgoing(0x300), {}, done.callback());
    rig.handler().sendReport(id, outgoing(0x300), {}, done.callback());
    rig.handler().sendReport(id, outgoing(0x300), {}, done.callback(), 1h);
    rig.pump();
    std::vector<bool> busy;
    // Registered after the traffic began, so the change to busy is not recorded and the only entry
    // is the change back to idle.
    rig.handler().registerBusyCallback([&](bool b) { busy.push_back(b); });
    rig.handler().cancelRequest(id);
    rig.pump();
    EXPECT_EQ(done.count(ReturnCode::Cancelled), 3u);
    EXPECT_EQ(done.size(), 3u);
    EXPECT_EQ(busy, std::vector<bool>{false});
    EXPECT_EQ(rig.reader().count(0x300), 1u);
}

TEST(Abort, CancelsQueuedAndAwaitingOnceAndKeepsPriorityAndDelayed)
{
    EngineRig rig;
    start(rig, 2, std::nullopt);
    rig.reader().dropAcks(0x300);
    CallbackRecorder cancelled;
    CallbackRecorder kept;
    rig.handler().sendReport(outgoing(0x300), {}, cancelled.callback());
    rig.pump();
    rig.handler().sendReport(outgoing(0x301), {}, cancelled.callback());
    // While its delay runs, this report is not among the queued ones that the abort cancels, so it
    // goes out once due.
    rig.handler().sendReport(outgoing(0x302), {}, kept.callback(), 2ms);
    bool done = false;
    // With false as the first argument no abort report is sent, as the list of ids on the wire
    // below confirms.
    rig.handler().abortCommunication(false, ProtocolHandler::DoneCallback([&] { done = true; }));
    ASSERT_TRUE(rig.pumpUntil([&] { return kept.size() == 1; }));
    EXPECT_TRUE(done);
    EXPECT_EQ(cancelled.count(ReturnCode::Cancelled), 2u);
    EXPECT_EQ(cancelled.size(), 2u);
    EXPECT_EQ(kept.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(wireIds(rig.reader()), (std::vector<uint16_t>{0x300, 0x302}));
    // Stamped afresh, under a number other than the one the reader may still
    // answer for the cancelled 0x300.
    const uint16_t cut = rig.reader().received(0x300)[0].request_info;
    const uint16_t fresh = rig.reader().received(0x302)[0].request_info;
    EXPECT_EQ(fresh & 0xC000, 0x4000);
    // 0x3F80 selects bits 7 to 13, the request number.
    EXPECT_NE(fresh & 0x3F80, cut & 0x3F80);
}

// A rig whose reader answers 0x300 with the request's 16-bit mark, which a
// ReplyTaker hands to the request's callback.
void startMarking(EngineRig &rig)
{
    tvx::test::ReplyTaker::registerFor(rig.handler(), {0x300});
    start(rig, 3, 10);
    rig.reader().setHandler(0x300, [](VirtualReader &r, const hid_report_t &q) {
        hid_report_t reply = makeReport(0x300);
        reply.payload[0] = q.payload[0];
        reply.payload[1] = q.payload[1];
        r.sendReply(q, reply);
    });
}

hid_report_t marked(int mark)
{
    hid_report_t report = outgoing(0x300);
    // The low byte goes first, in the order markOf reads it back: 0x8003 travels as 03 80. Bits
    // above the sixteenth would be lost.
    report.payload[0] = static_cast<uint8_t>(mark);
    report.payload[1] = static_cast<uint8_t>(mark >> 8);
    return report;
}

// The mark of the reply a call was answered with; -1 without one.
int markOf(const CallbackRecorder::Call &call)
{
    const auto *reply = std::any_cast<hid_report_t>(&call.data);
    // The shift binds tighter than the |, and the bytes promote to int, so a mark lies between 0
    // and 0xFFFF and -1 cannot be mistaken for one.
    return reply == nullptr ? -1 : reply->payload[0] | reply->payload[1] << 8;
}

// However a request that went out ends without its answer, the reader may
// still answer it late: that answer must not finish the request sent next.
struct LateReplyCase {
    const char *name;
    // How long the request waits for its answer after the acknowledgement.
    std::chrono::milliseconds dataTimeout;
    // Ends the request; answers how many times it went out.
    std::function<std::size_t(EngineRig &, uint32_t)> end;
    ReturnCode code;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would appear as raw bytes.
void PrintTo(const LateReplyCase &c, std::ostream *os) { *os << c.name; }

class LateReply : public testing::TestWithParam<LateReplyCase> {};

TEST_P(LateReply, FindsNoLaterRequest)
{
    EngineRig rig;
    startMarking(rig);
    // Far more than the test causes, which is at most seven sendings, so no reply gets through
    // before the release.
    rig.reader().holdReplies(0x300, 1000);
    CallbackRecorder ended;
    CallbackRecorder later;
    rig.handler().setDataTimeout(static_cast<report_id>(0x300), GetParam().dataTimeout);
    const uint32_t id = rig.handler().sendReport(marked(1), {0x300}, ended.callback());
    rig.pump();
    const std::size_t sent = GetParam().end(rig, id);
    ASSERT_TRUE(rig.pumpUntil([&] { return ended.size() == 1; }));
    EXPECT_EQ(ended.calls()[0].code, GetParam().code);
    // The GivenUp case has set 1 ms, which would end the second request before its reply is
    // released.
    rig.handler().setDataTimeout(static_cast<report_id>(0x300), 5s);
    rig.handler().sendReport(marked(2), {0x300}, later.callback());
    rig.pump();
    ASSERT_EQ(rig.reader().count(0x300), sent + 1);
    // The late replies with mark 1 and the one with mark 2 are let go together. On API 3 replies
    // are matched by request number, so had the second request taken over the first one's number,
    // mark 1 could finish it.
    rig.reader().releaseHeldReplies();
    ASSERT_TRUE(rig.pumpUntil([&] { return later.size() == 1; }));
    const auto answered = later.calls();
    EXPECT_EQ(answered[0].code, ReturnCode::Success);
    EXPECT_EQ(markOf(answered[0]), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Ended, LateReply,
    testing::Values(LateReplyCase{"Aborted", 5s,
                                  [](EngineRig &rig, uint32_t) {
                                      rig.handler().abortCommunication(false, std::nullopt);
                                      return std::size_t{1};
                                  },
                                  ReturnCode::Cancelled},
                    LateReplyCase{"Cancelled", 5s,
                                  [](EngineRig &rig, uint32_t id) {
                                      rig.handler().cancelRequest(id);
                                      return std::size_t{1};
                                  },
                                  ReturnCode::Cancelled},
                    LateReplyCase{"GivenUp", 1ms,
                                  [](EngineRig &, uint32_t) {
                                      // The first sending and its five retries.
                                      return std::size_t{6};
                                  },
                                  ReturnCode::Timeout}),
    [](const auto &test) { return std::string(test.param.name); });

// Past 128 requests ended unanswered every number has been retired, some
// more than once; the number given out again must be the one retired longest
// ago, whose answer has had the longest to come, never the one just retired.
TEST(RetiredNumbers, TheNumberGivenOutAgainIsTheOneRetiredLongestAgo)
{
    constexpr int kNew = 20;
    constexpr std::size_t kStillToCome = 5;
    // With 129 ended, requests 0 to 127 use numbers 0 to 127 and request 128 gets 0 again, so 0 is
    // now the latest retired and 1 the oldest. Still unanswered are requests 124 to 128, that is
    // numbers 124 to 127 and 0. Giving out the lowest number would pick 0 and let an old answer
    // finish a new request.
    for (const int ended : {129, 200, 1000}) {
        SCOPED_TRACE(ended);
        EngineRig rig;
        startMarking(rig);
        rig.reader().holdReplies(0x300, ended + kNew);
        CallbackRecorder cancelled;
        for (int i = 0; i < ended; ++i) {
            const uint32_t id = rig.handler().sendReport(marked(i), {0x300}, cancelled.callback());
            // The report has to be on the wire before the cancel, since only a number that went
            // out can still be answered late and needs retiring.
            ASSERT_TRUE(rig.pumpUntil([&] { return rig.reader().count(0x300) == static_cast<std::size_t>(i + 1); }));
            rig.handler().cancelRequest(id);
            ASSERT_TRUE(rig.pumpUntil([&] { return cancelled.size() == static_cast<std::size_t>(i + 1); }));
        }
        // The answers come late, all but those of the last requests cancelled.
        rig.reader().releaseHeldReplies(static_cast<std::size_t>(ended) - kStillToCome);
        rig.pump();
        std::array<CallbackRecorder, kNew> later;
        for (int i = 0; i < kNew; ++i) {
            // Marks from 0x8000 up cannot equal those of the cancelled requests, which reach 999
            // at most, so an answer that went astray shows by its mark.
            rig.handler().sendReport(marked(0x8000 + i), {0x300}, later[static_cast<std::size_t>(i)].callback());
        }
        rig.pump();
        // The last old answers now arrive while new requests await, which is when a number reused
        // too early would be matched wrongly.
        rig.reader().releaseHeldReplies(kStillToCome);
        const auto answered = [&] {
            return std::all_of(later.begin(), later.end(), [](const CallbackRecorder &r) { return r.size() == 1; });
        };
        ASSERT_TRUE(rig.pumpUntil([&] {
            // The reader's depth is 10, so the 20 requests do not all go out at once; replies to
            // the later ones are held in turn and need releasing on each pass.
            rig.reader().releaseHeldReplies();
            return answered();
        }));
        for (int i = 0; i < kNew; ++i) {
            const auto calls = later[static_cast<std::size_t>(i)].calls();
            ASSERT_EQ(calls[0].code, ReturnCode::Success) << "request " << i;
            EXPECT_EQ(markOf(calls[0]), 0x8000 + i) << "request " << i;
        }
    }
}

TEST(Abort, AbandonEndsQueuedAndAwaitingUnansweredAndKeepsWhatTheDeviceListed)
{
    EngineRig rig;
    start(rig, 3, 10);
    rig.reader().dropAcks(0x300);
    // Suspension keeps 0x301 in the queue while 0x300 awaits, so the call below meets one request
    // of each kind.
    rig.handler().setQueueSuspended(true);
    CallbackRecorder ended;
    rig.handler().sendReport(outgoing(0x300), {}, ended.callback());
    rig.pump();
    rig.handler().sendReport(outgoing(0x301), {}, ended.callback());
    rig.handler().abandonCommunication();
    ASSERT_TRUE(rig.pumpUntil([&] { return ended.size() == 2; }));
    // The code is Timeout, where abortCommunication gives Cancelled. In contrast to clearState in
    // the next test, the supported list and the API version survive.
    EXPECT_EQ(ended.count(ReturnCode::Timeout), 2u);
    EXPECT_EQ(rig.reader().count(REPORT_ID_ABORT), 0u);
    EXPECT_EQ(wireIds(rig.reader()), (std::vector<uint16_t>{0x300}));
    EXPECT_TRUE(rig.handler().reportSupported(0x300));
    EXPECT_EQ(rig.handler().deviceApiVersion(), 3u);
}

TEST(Abort, ClearStateAfterStartUpCancelsWithoutAbortReports)
{
    EngineRig rig;
    start(rig, 3, 10);
    rig.reader().dropAcks(0x300);
    CallbackRecorder done;
    rig.handler().sendReport(outgoing(0x300), {}, done.callback());
    rig.pump();
    // Shows that the abort report was available beforehand; otherwise the count of 0 below would
    // say nothing about clearState.
    EXPECT_TRUE(rig.handler().requestHandler().report<request::AbortReport>().supported());
    rig.handler().clearState(std::nullopt);
    rig.pump();
    // The supported list is emptied first, so the abort report counts
    // itself unsupported by the time the traffic is cut.
    EXPECT_EQ(rig.reader().count(REPORT_ID_ABORT), 0u);
    EXPECT_EQ(done.count(ReturnCode::Cancelled), 1u);
    EXPECT_EQ(rig.handler().deviceApiVersion(), 1u);
    EXPECT_FALSE(rig.handler().reportSupported(0x300));
}

TEST(Abort, AbortReportQueuesAnAbortForAnAwaitingId)
{
    EngineRig rig;
    start(rig, 3, 10);
    rig.reader().dropAcks(0x300);
    rig.handler().sendReport(outgoing(0x300), {}, std::nullopt);
    rig.pump();
    rig.handler().abortReport(0x300);
    rig.handler().abortReport(0x310); // nothing awaits it: nothing sent
    rig.pump();
    const auto aborts = rig.reader().received(REPORT_ID_ABORT);
    ASSERT_EQ(aborts.size(), 1u);
    // The abort report carries the id it is meant for at offset 2.
    EXPECT_EQ(readLe<uint16_t>(aborts[0], 2), 0x300);
}

TEST(NextReportTimeout, ActionsAndDueDelaysAskForOneMillisecond)
{
    EngineRig rig({.registerDataFields = false});
    EXPECT_EQ(rig.handler().nextReportTimeout(), std::nullopt);
    rig.handler().sendReport(outgoing(0x300), {}, std::nullopt, 1ms);
    std::this_thread::sleep_for(1ms);
    // A delay that has already run out gives 1 ms and not zero or a negative rest, so whoever
    // waits for this time comes back shortly.
    EXPECT_EQ(rig.handler().nextReportTimeout(), 1ms);
    // 0 is the id drawn by the send above. With the delayed report gone, the 1 ms that follows
    // comes from work these calls have left for the next pass, which the pump then clears.
    rig.handler().cancelRequest(0);
    rig.handler().abortCommunication(false, std::nullopt);
    EXPECT_EQ(rig.handler().nextReportTimeout(), 1ms);
    rig.pump();
    EXPECT_EQ(rig.handler().nextReportTimeout(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Callbacks that throw

TEST(Callbacks, ExceptionsAreLoggedAndTheEngineGoesOn)
{
    EngineRig rig;
    start(rig, 3, 10);
    LogCapture log;
    rig.handler().registerBusyCallback([](bool) { throw std::runtime_error("busy broke"); });
    // An int is not a std::exception, so this takes the path for unknown exceptions, whose log
    // line has no text to quote.
    rig.handler().registerErrorCallback([](int, const std::string &) { throw 42; });
    rig.handler().sendReport(outgoing(0x300), {}, ResultCallback([](ReturnCode, const std::any &, unsigned) {
                                 throw std::runtime_error("completion broke");
                             }));
    // 0x305 is not among the ids start() lists, yet its onSent callback runs: responses go out
    // without being on the list.
    hid_report_t response = makeReport(0x305);
    response.request_info = 0x8000;
    rig.handler().sendResponse(response, [] { throw std::logic_error("onSent broke"); });
    rig.handler().setError(0x8001, "x");
    CallbackRecorder after;
    rig.handler().sendReport(outgoing(0x310), {}, after.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return after.size() == 1; }));
    EXPECT_EQ(after.calls()[0].code, ReturnCode::Success);
    // At least once, because the busy callback may be called for more than one change; the others
    // are reached once each.
    EXPECT_GE(log.count(HidLogLevel::Error, "busy broke"), 1u);
    EXPECT_EQ(log.count(HidLogLevel::Error, "completion broke"), 1u);
    EXPECT_EQ(log.count(HidLogLevel::Error, "onSent broke"), 1u);
    EXPECT_EQ(log.count(HidLogLevel::Error, "The error callback threw an unknown exception"), 1u);
}

namespace {
// A command class whose reply parser fails on every report of its id.
class BrokenParser : public request::RequestReport {
public:
    static constexpr char INTERFACE[] = "BrokenParser";
    explicit BrokenParser(ProtocolHandler &handler) : RequestReport(handler, {}) {}
    ProcessingResult processIncomingReply(const hid_report_t &report) override
    {
        // Only this id fails, so start-up and the later 0x310 are not disturbed by the parser.
        if (report.id == 0x777) {
            throw std::runtime_error("parser broke");
        }
        return {};
    }
};
} // namespace

TEST(Callbacks, AParserThatThrowsLeavesTheReportToTheOthers)
{
    EngineRig rig;
    rig.handler().requestHandler().registerReport<BrokenParser>(rig.handler());
    start(rig, 3, 10);
    LogCapture log;
    rig.reader().sendDeviceReport(makeReport(0x777));
    CallbackRecorder after;
    rig.handler().sendReport(outgoing(0x310), {}, after.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return after.size() == 1; }));
    EXPECT_EQ(log.count(HidLogLevel::Error, "A reply parser threw an exception: parser broke"), 1u);
    // The warning shows that the report went on past the throwing parser to the end of the receive
    // path.
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Unhandled report received"), 1u);
    EXPECT_EQ(after.calls()[0].code, ReturnCode::Success);
}

TEST(Callbacks, AThrowingSupportedReportsObserverStopsNoOther)
{
    EngineRig rig;
    // Subscribed ahead of the heartbeat, so an exception that escaped here would keep the list
    // from it.
    rig.handler().addSupportedReportsChangedCallback(
        [](const std::vector<uint16_t> &) { throw std::runtime_error("observer broke"); });
    auto heartbeat = rig.handler().requestHandler().registerReport<request::Heartbeat>(rig.handler());
    // False before start-up, so the true below can only come from the list announced during
    // start().
    ASSERT_FALSE(heartbeat->supported());
    start(rig, 3, 10);
    EXPECT_TRUE(heartbeat->supported()) << "a later subscriber still learnt the device's list";
}

TEST(Callbacks, AThrowingLogSinkLosesItsLinesOnly)
{
    EngineRig rig;
    start(rig, 3, 10);
    // Installed after start(), so start-up logs undisturbed. The hook throws on each line, yet the
    // capture still holds entries, as the last check shows.
    LogCapture sink([](const tvx::test::LogEntry &) { throw std::runtime_error("sink broke"); });
    CallbackRecorder done;
    rig.handler().sendReport(outgoing(0x300), {}, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(rig.reader().count(0x300), 1u);
    EXPECT_GE(sink.count(" <-out--"), 1u);
}
