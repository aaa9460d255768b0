/*
 * Checks how a device restart runs: permission to begin, cancelling of what is pending, the device
 * object's preparation, the reboot report, and then the triggered reconnect whose outcome becomes
 * the caller's result. DeviceObject plays the other side and keeps the reconnect's report callback
 * until a test decides the outcome, so the tests can stop at any of these stages. Many tests
 * replace its prepare callback to hold the go-on callback or to slip in requests at that moment.
 * The common rule is that no ordinary request reaches the reader between the beginning of a
 * restart and its report, and that the queues run again if the restart ends without one.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "firmwarerig.h"
#include "hid/report/request/bootloaderlock.h"
#include "hid/report/request/bootloaderreboot.h"

using namespace tvx::test;
using namespace std::chrono_literals;
using ReconnectResult = BootloaderReboot::ReconnectResult;

namespace {

// Plays the device object's side of a reboot: its three callbacks, and the
// reconnect's outcome, reported when the test says so.
struct DeviceObject {
    // The callbacks registered here capture this, so the object must stay in place for as long as
    // the reboot may call them. Without a trigger callback there is nobody to reconnect, which is
    // a case of its own below.
    explicit DeviceObject(BootloaderReboot &reboot, bool withTrigger = true)
    {
        reboot.registerPrepareReconnectCallback([this](BootloaderReboot::GoOnCallback &&goOn) {
            events.push_back("prepare");
            // Lets the report go out at once. Tests that need to stop at this stage register their
            // own prepare callback afterwards, which takes the place of this one.
            goOn(true);
        });
        reboot.registerAbortReconnectCallback([this] { ++aborts; });
        if (withTrigger) {
            reboot.registerTriggerReconnectCallback([this](BootloaderReboot::ReconnectResultCallback &&report) {
                events.push_back("trigger");
                // Only stored, not called: a test that sees pending set knows that the reconnect
                // was triggered and that the caller has no result yet.
                pending = std::move(report);
            });
        }
    }

    // Ends the reconnect with the given outcome. It may be called once for each trigger, since it
    // needs a pending callback and uses it up.
    void reconnected(ReconnectResult result)
    {
        ASSERT_TRUE(pending);
        // Moved out and cleared before the call, so that a reconnect triggered from inside the
        // report would find the place empty and not be wiped afterwards.
        auto report = std::move(pending);
        pending = nullptr;
        report(result);
    }

    std::vector<std::string> events;
    int aborts = 0;
    BootloaderReboot::ReconnectResultCallback pending;
};

// One restart from start to end: what the reader is told to do, which reports the device does not
// list, and what the caller and the device object should have seen when it is over.
struct RebootCase {
    const char *name;
    std::function<void(FirmwareRig &)> script;
    std::vector<uint16_t> unlisted;
    bool withTrigger;
    // What the reconnect reports when it was triggered.
    ReconnectResult reconnect;
    ReturnCode code;
    // Empty means that the result must carry no data at all, which is how success looks; a failure
    // says here what went wrong.
    std::optional<ReconnectResult> data;
    bool triggered;
    int aborts;
};

// Runs each case to the end of the restart and counts the results, since the request and the
// reconnect could each produce one.
class RebootOutcome : public ::testing::TestWithParam<RebootCase> {};

TEST_P(RebootOutcome, OneResultForRequestAndReconnect)
{
    const RebootCase &c = GetParam();
    FirmwareRig rig(FirmwareRigOptions().without(c.unlisted));
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    DeviceObject device(reboot, c.withTrigger);
    // Runs after start(), so what it drops or refuses cannot disturb the rig's own start.
    c.script(rig);
    CallbackRecorder result;
    reboot.reboot(result.callback());
    // Stops at whichever comes first: a triggered reconnect, which the test must then answer, or a
    // result that came without one.
    rig.rig.pumpUntil([&] { return device.pending || result.size() > 0; });
    EXPECT_EQ(device.pending != nullptr, c.triggered);
    if (device.pending) {
        // The acknowledgement of the report is not the end of the restart; the caller must wait
        // for the reconnect.
        EXPECT_EQ(result.size(), 0u);
        device.reconnected(c.reconnect);
    }
    ASSERT_EQ(result.size(), 1u);
    const auto call = result.calls()[0];
    EXPECT_EQ(call.code, c.code);
    if (c.data) {
        ASSERT_NE(std::any_cast<ReconnectResult>(&call.data), nullptr);
        EXPECT_EQ(std::any_cast<ReconnectResult>(call.data), *c.data);
    } else {
        EXPECT_FALSE(call.data.has_value());
    }
    EXPECT_EQ(device.aborts, c.aborts);
    // The id is the reboot request's, the last one drawn.
    EXPECT_EQ(call.requestId, rig.nextRequestId() - 1);
}

const auto noScript = [](FirmwareRig &) {};

// A refused report still leads to a reconnect, and its outcome replaces the refusal: Nack3 never
// reaches the caller. A report that times out, or that the device does not list, triggers none and
// aborts the planned one. Without a trigger callback the report is acknowledged, but the result is
// ReconnectFailed and the plan is aborted as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebootOutcome,
    ::testing::Values(
        RebootCase{"Acknowledged", noScript, {}, true, ReconnectResult::Success, ReturnCode::Success, {}, true, 0},
        RebootCase{"RefusedStillReconnects",
                   [](FirmwareRig &r) { r.rig.reader().nack(REPORT_ID_BOOTLOADER_REBOOT, 3, "busy"); },
                   {},
                   true,
                   ReconnectResult::Success,
                   ReturnCode::Success,
                   {},
                   true,
                   0},
        RebootCase{"NotFoundAfterwards", noScript, {}, true, ReconnectResult::NotFound, ReturnCode::ReconnectFailed,
                   ReconnectResult::NotFound, true, 0},
        RebootCase{"TimedOut",
                   [](FirmwareRig &r) {
                       r.rig.reader().dropAcks(REPORT_ID_BOOTLOADER_REBOOT);
                       // Keeps the wait for the missing acknowledgement short, so the case ends
                       // after a few milliseconds.
                       r.rig.handler().setAckTimeout(REPORT_ID_BOOTLOADER_REBOOT, 2ms);
                   },
                   {},
                   true,
                   ReconnectResult::Success,
                   ReturnCode::Timeout,
                   ReconnectResult::RebootFailed,
                   false,
                   1},
        RebootCase{"NotListed", noScript, {REPORT_ID_BOOTLOADER_REBOOT}, true, ReconnectResult::Success,
                   ReturnCode::NotSupported, ReconnectResult::RebootFailed, false, 1},
        RebootCase{"NobodyToReconnect", noScript, {}, false, ReconnectResult::Success, ReturnCode::ReconnectFailed,
                   ReconnectResult::RebootFailed, false, 1}),
    [](const auto &test) { return std::string(test.param.name); });

// Both requests must be told Cancelled before the device object prepares, and the reboot report
// must not have gone out by then.
TEST(Reboot, PendingRequestsAreCancelledBeforeTheReport)
{
    FirmwareRig rig;
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    DeviceObject device(reboot);
    // One request awaits its answer, the other waits behind it (stop-and-wait).
    rig.rig.reader().delayAnswers(REPORT_ID_STATUS, std::chrono::hours(1), 1);
    for (int i = 0; i < 2; ++i) {
        rig.rig.handler().sendReport(makeReport(REPORT_ID_STATUS), {REPORT_ID_STATUS},
                                     ResultCallback([&](ReturnCode code, const std::any &, unsigned) {
                                         device.events.push_back(code == ReturnCode::Cancelled ? "cancelled" : "other");
                                     }));
    }
    rig.rig.pump();
    // Starts at 1, so the check for 0 below fails if the prepare callback never ran.
    std::size_t rebootsAtPrepare = 1;
    reboot.registerPrepareReconnectCallback([&](BootloaderReboot::GoOnCallback &&goOn) {
        device.events.push_back("prepare");
        rebootsAtPrepare = rig.rig.reader().count(REPORT_ID_BOOTLOADER_REBOOT);
        goOn(true);
    });
    // No caller's callback this time, so the test follows the order of events through the device
    // object.
    reboot.reboot(std::nullopt);
    rig.rig.pumpUntil([&] { return device.pending != nullptr; });
    const std::vector<std::string> order{"cancelled", "cancelled", "prepare", "trigger"};
    EXPECT_EQ(device.events, order);
    EXPECT_EQ(rebootsAtPrepare, 0u);
    EXPECT_EQ(rig.rig.reader().count(REPORT_ID_BOOTLOADER_REBOOT), 1u);
    // Only the first status request was ever sent; the one waiting behind it was cancelled in the
    // queue.
    EXPECT_EQ(rig.rig.reader().count(REPORT_ID_STATUS), 1u);
    // Without a callback of the caller's there is nobody to tell.
    device.reconnected(ReconnectResult::Success);
}

// The device object lets nothing be sent (it is being closed, or its wait
// for a reboot turn ended without one), at once or later, the protocol
// thread having gone on meanwhile: the reader hears no 0x100, no reconnect
// is triggered, the planned one is aborted, and the caller hears Cancelled
// with RebootFailed once, under no request of its own.
class HeldBack : public ::testing::TestWithParam<bool> {};

// Covers both ways of saying no: from inside the prepare callback, and after it has returned.
TEST_P(HeldBack, SendsNothingAndAnswersCancelled)
{
    const bool later = GetParam();
    FirmwareRig rig;
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    DeviceObject device(reboot);
    BootloaderReboot::GoOnCallback held;
    reboot.registerPrepareReconnectCallback([&](BootloaderReboot::GoOnCallback &&goOn) {
        if (later) {
            held = std::move(goOn);
        } else {
            goOn(false);
        }
    });
    CallbackRecorder result;
    reboot.reboot(result.callback());
    if (later) {
        rig.rig.pumpUntil([&] { return held != nullptr; });
        // Pumps once more before the answer, so that a result given without waiting for the device
        // object would show up in the next check.
        rig.rig.pump();
        EXPECT_EQ(result.size(), 0u) << "answered before the device object said";
        held(false);
    }
    rig.rig.pumpUntil([&] { return result.size() > 0; });
    rig.rig.pump();
    ASSERT_EQ(result.size(), 1u);
    const auto call = result.calls()[0];
    EXPECT_EQ(call.code, ReturnCode::Cancelled);
    ASSERT_NE(std::any_cast<ReconnectResult>(&call.data), nullptr);
    EXPECT_EQ(std::any_cast<ReconnectResult>(call.data), ReconnectResult::RebootFailed);
    // Id 0 stands for no request, because the report was never made into one.
    EXPECT_EQ(call.requestId, 0u);
    // The reconnect planned by the preparation is taken back exactly once.
    EXPECT_EQ(device.aborts, 1);
    EXPECT_EQ(device.pending, nullptr) << "a reconnect was triggered";
    EXPECT_EQ(rig.rig.reader().count(REPORT_ID_BOOTLOADER_REBOOT), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reboot, HeldBack, ::testing::Bool(),
                         [](const auto &test) { return std::string(test.param ? "Later" : "AtOnce"); });

// A device that leaves on report 0x100 without acknowledging it, and the
// reboot that knows it.
BootloaderReboot &leavesWithoutAcknowledging(FirmwareRig &rig, std::chrono::milliseconds pause)
{
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    // The simulated device and the command have to agree: the first stops acknowledging the
    // report, the second stops waiting for it and uses the pause instead.
    rig.reboot.setAcknowledged(false);
    reboot.setNoAckWorkaround(true);
    reboot.setNoAckPause(pause);
    return reboot;
}

// Without an acknowledgement nothing tells that the report has left, so the trigger comes after a
// fixed pause. The test measures that pause and looks at the send queue when the trigger runs.
TEST(Reboot, DeviceThatLeavesWithoutAcknowledgingGetsTheReportBeforeThePause)
{
    FirmwareRig rig;
    auto &reboot = leavesWithoutAcknowledging(rig, 30ms);
    DeviceObject device(reboot);
    std::chrono::steady_clock::time_point prepared;
    reboot.registerPrepareReconnectCallback([&](BootloaderReboot::GoOnCallback &&goOn) {
        // Taken before goOn(true), so the measured time covers the whole pause and can only come
        // out longer than it.
        prepared = std::chrono::steady_clock::now();
        goOn(true);
    });
    bool reportQueued = false;
    std::chrono::steady_clock::duration paused{};
    reboot.registerTriggerReconnectCallback([&](BootloaderReboot::ReconnectResultCallback &&report) {
        paused = std::chrono::steady_clock::now() - prepared;
        // The report must already be with the transport at this point, though the reader has not
        // taken it yet; the pump below delivers it.
        reportQueued = !rig.rig.handler().sendQueueEmpty();
        device.pending = std::move(report);
    });
    CallbackRecorder result;
    reboot.reboot(result.callback());
    rig.rig.pumpUntil([&] { return device.pending != nullptr; });
    EXPECT_TRUE(reportQueued);
    EXPECT_GE(paused, 30ms);
    rig.rig.pump();
    EXPECT_EQ(rig.rig.reader().count(REPORT_ID_BOOTLOADER_REBOOT), 1u);
    EXPECT_EQ(rig.reboot.count(), 1);
    device.reconnected(ReconnectResult::Success);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
}

TEST(Reboot, DeviceThatLeavesWithoutAcknowledgingGetsTheReportAheadOfRequestsQueuedMeanwhile)
{
    // The order is read from the send queue itself at the time of the trigger.
    FirmwareRig rig;
    auto &reboot = leavesWithoutAcknowledging(rig, 1ms);
    DeviceObject device(reboot);
    // A request another thread queues between the abort and the report, as
    // the task worker's heartbeat may.
    reboot.registerPrepareReconnectCallback([&](BootloaderReboot::GoOnCallback &&goOn) {
        rig.rig.handler().sendReport(makeReport(REPORT_ID_STATUS), {REPORT_ID_STATUS}, std::nullopt);
        goOn(true);
    });
    std::optional<uint16_t> firstOut;
    reboot.registerTriggerReconnectCallback([&](BootloaderReboot::ReconnectResultCallback &&report) {
        if (!rig.rig.handler().sendQueueEmpty()) {
            // This takes the report out of the queue, so the reader does not get it in this test.
            // If the queue were empty, firstOut would stay unset and the comparison below would
            // fail.
            firstOut = rig.rig.handler().takeFromSendQueue().id;
        }
        device.pending = std::move(report);
    });
    reboot.reboot(std::nullopt);
    rig.rig.pumpUntil([&] { return device.pending != nullptr; });
    EXPECT_EQ(firstOut, uint16_t{REPORT_ID_BOOTLOADER_REBOOT});
    device.reconnected(ReconnectResult::Success);
}

// The ids the reader received from the `from`-th report on, in order.
std::vector<uint16_t> receivedFrom(const VirtualReader &reader, std::size_t from)
{
    std::vector<uint16_t> ids;
    const auto all = reader.received();
    for (std::size_t i = from; i < all.size(); ++i) {
        ids.push_back(all[i].report.id);
    }
    return ids;
}

// From the moment a restart begins until its report has gone out, nothing
// else reaches the reader, whatever waits to be sent or comes meanwhile:
// those requests end Cancelled, unsent, and the report goes out first.
struct HoldCase {
    // Also names the test, so it must be unique and hold only letters, digits and underscores.
    const char *name;
    FirmwareRigOptions options;
    bool noAck;
    // Before the restart begins.
    std::function<void(FirmwareRig &, CallbackRecorder &)> before;
    // While the device object prepares, the restart begun.
    std::function<void(FirmwareRig &, CallbackRecorder &)> meanwhile;
    // Calls of the recorder, each Cancelled.
    std::size_t cancelled;
};

// GoogleTest finds this by argument type and prints the name; otherwise it would dump the raw
// bytes of the struct.
void PrintTo(const HoldCase &c, std::ostream *os) { *os << c.name; }

class HeldForTheReport : public ::testing::TestWithParam<HoldCase> {};

// Holds the restart between its beginning and its report, lets something else try to get out, and
// then checks which report reached the reader first.
TEST_P(HeldForTheReport, NothingElseGoesOutFirst)
{
    const HoldCase &c = GetParam();
    FirmwareRig rig(c.options);
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    if (c.noAck) {
        rig.reboot.setAcknowledged(false);
        reboot.setNoAckWorkaround(true);
        reboot.setNoAckPause(1ms);
    }
    DeviceObject device(reboot);
    BootloaderReboot::GoOnCallback held;
    // Keeps the callback without calling it, which stretches the preparation for as long as the
    // test needs.
    reboot.registerPrepareReconnectCallback([&](BootloaderReboot::GoOnCallback &&goOn) { held = std::move(goOn); });
    CallbackRecorder calls;
    if (c.before) {
        c.before(rig, calls);
    }
    // Counted after `before` has run, so only what arrives from the restart on is looked at.
    const std::size_t begun = rig.rig.reader().received().size();
    reboot.reboot(std::nullopt);
    ASSERT_TRUE(rig.rig.pumpUntil([&] { return held != nullptr; }));
    c.meanwhile(rig, calls);
    // The cancelled requests must be answered while the report is still held back. With an
    // expected count of 0 this is true at once.
    ASSERT_TRUE(rig.rig.pumpUntil([&] { return calls.size() == c.cancelled; }));
    held(true);
    ASSERT_TRUE(rig.rig.pumpUntil([&] { return device.pending != nullptr; }));
    rig.rig.pump();
    const auto sent = receivedFrom(rig.rig.reader(), begun);
    ASSERT_FALSE(sent.empty());
    // Only the first report matters; what follows the reboot report may be the engine's own
    // traffic.
    EXPECT_EQ(sent.front(), REPORT_ID_BOOTLOADER_REBOOT);
    for (const auto &call : calls.calls()) {
        EXPECT_EQ(call.code, ReturnCode::Cancelled);
    }
    device.reconnected(ReconnectResult::Success);
}

// Queues an ordinary status request whose result lands in `calls`. With a delay, the request
// becomes due only after that time.
void queueStatus(FirmwareRig &rig, CallbackRecorder &calls, std::chrono::milliseconds delay = 0ms)
{
    rig.rig.handler().sendReport(makeReport(REPORT_ID_STATUS), {REPORT_ID_STATUS}, calls.callback(), delay);
}

INSTANTIATE_TEST_SUITE_P(
    Reboot, HeldForTheReport,
    ::testing::Values(
        HoldCase{"ACallQueuedMeanwhile", {}, false, nullptr,
                 [](FirmwareRig &r, CallbackRecorder &calls) { queueStatus(r, calls); }, 1},
        HoldCase{"ACallQueuedMeanwhileWithoutAcknowledgement", {}, true, nullptr,
                 [](FirmwareRig &r, CallbackRecorder &calls) { queueStatus(r, calls); }, 1},
        // The read the engine sends itself once a cancel has reset its window.
        HoldCase{"TheQueueDepthRead", FirmwareRigOptions::queued(3, 5), false, nullptr,
                 [](FirmwareRig &r, CallbackRecorder &) { r.rig.handler().restartQueue(); }, 0},
        // Handed to the transport before the restart began, not yet taken.
        HoldCase{"ARequestTheTransportHasNotTaken", {}, false,
                 [](FirmwareRig &r, CallbackRecorder &calls) {
                     queueStatus(r, calls);
                     // Moves the request from the handler's queue to the transport's without
                     // letting the reader take it; the assertion below makes sure that it really
                     // waits there.
                     r.rig.handler().processReports();
                     ASSERT_FALSE(r.rig.handler().sendQueueEmpty());
                 },
                 [](FirmwareRig &, CallbackRecorder &) {}, 1},
        // Due while the device object prepares.
        HoldCase{"ADelayedRequestFromBefore", {}, false,
                 [](FirmwareRig &r, CallbackRecorder &calls) { queueStatus(r, calls, 1ms); },
                 [](FirmwareRig &, CallbackRecorder &) {}, 1}),
    [](const auto &test) { return std::string(test.param.name); });

// What the update itself sent through the priority queue goes out as it was
// queued, also when it was already handed to the transport and another
// request finished meanwhile.
TEST(Reboot, TheUpdatesOwnReportHandedToTheTransportStillGoesOut)
{
    // Needs an engine with several requests in flight, or the second report could not leave while
    // the first still waits for its reply.
    FirmwareRig rig(FirmwareRigOptions::queued(3, 5));
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    DeviceObject device(reboot);
    rig.rig.pump();
    const std::size_t begun = rig.rig.reader().received().size();
    CallbackRecorder call;
    // Keeps the ordinary request unanswered, so that it can finish at a chosen moment further
    // down.
    rig.rig.reader().holdReplies(REPORT_ID_STATUS);
    queueStatus(rig, call);
    rig.rig.pump();
    CallbackRecorder own;
    rig.rig.handler().sendPriorityReport(makeReport(REPORT_ID_STATUS), {REPORT_ID_STATUS}, own.callback(),
                                         /*atFront=*/true, /*dropOnTimeout=*/true);
    // Hands the priority report to the transport only. No pump may run here, since that would let
    // the reader take it.
    rig.rig.handler().processReports();
    ASSERT_FALSE(rig.rig.handler().sendQueueEmpty());
    // The call's answer arrives while the update's report waits there.
    rig.rig.reader().releaseHeldReplies();
    // Delivers the held reply and has it processed without emptying the send queue, which the
    // second assertion below confirms.
    rig.rig.reader().deliverDue();
    rig.rig.handler().processReports();
    ASSERT_EQ(call.size(), 1u);
    ASSERT_FALSE(rig.rig.handler().sendQueueEmpty());
    reboot.reboot(std::nullopt);
    ASSERT_TRUE(rig.rig.pumpUntil([&] { return device.pending != nullptr; }));
    // Written ahead of the restart's report (whose cancel may end it unanswered).
    auto sent = receivedFrom(rig.rig.reader(), begun);
    // Leaves out whatever follows the third report. The minimum matters because resize() would
    // fill a shorter list with zeros.
    sent.resize(std::min<std::size_t>(sent.size(), 3));
    EXPECT_EQ(sent, (std::vector<uint16_t>{REPORT_ID_STATUS, REPORT_ID_STATUS, REPORT_ID_BOOTLOADER_REBOOT}));
    device.reconnected(ReconnectResult::Success);
}

// The restart begins from the answer to one request while another waits
// behind it (one request at a time), as an update's does: the one waiting
// never goes out.
TEST(Reboot, ARequestWaitingBehindTheOneThatBeginsItStaysBack)
{
    FirmwareRig rig;
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    DeviceObject device(reboot);
    rig.rig.pump();
    const std::size_t begun = rig.rig.reader().received().size();
    CallbackRecorder waiting;
    rig.rig.handler().sendReport(makeReport(REPORT_ID_STATUS), {REPORT_ID_STATUS},
                                 ResultCallback([&](ReturnCode, const std::any &, unsigned) {
                                     // Called from within the handler's processing of a reply, so
                                     // reboot() must cope with being entered from a result
                                     // callback.
                                     reboot.reboot(std::nullopt);
                                 }));
    queueStatus(rig, waiting);
    ASSERT_TRUE(rig.rig.pumpUntil([&] { return device.pending != nullptr; }));
    rig.rig.pump();
    // Two reports in all: the status request that was answered and the restart. A second status id
    // between or after them would mean that the waiting one slipped out.
    EXPECT_EQ(receivedFrom(rig.rig.reader(), begun),
              (std::vector<uint16_t>{REPORT_ID_STATUS, REPORT_ID_BOOTLOADER_REBOOT}));
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.calls()[0].code, ReturnCode::Cancelled);
    device.reconnected(ReconnectResult::Success);
}

// However a restart ends without its report, it lets the queues go again:
// held back by the device, or its report refused as one the device does
// not list.
struct UnsentCase {
    const char *name;
    FirmwareRigOptions options;
    // Receives the go-on callback itself, so each case decides how the restart ends.
    std::function<void(FirmwareRig &, BootloaderReboot::GoOnCallback &&)> prepare;
    ReturnCode ended;
};

void PrintTo(const UnsentCase &c, std::ostream *os) { *os << c.name; }

class EndedUnsent : public ::testing::TestWithParam<UnsentCase> {};

// Ends a restart without its report, then sends an ordinary request as proof that nothing is held
// back any longer.
TEST_P(EndedUnsent, TheQueuesGoAgain)
{
    const UnsentCase &c = GetParam();
    FirmwareRig rig(c.options);
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    DeviceObject device(reboot);
    reboot.registerPrepareReconnectCallback(
        [&](BootloaderReboot::GoOnCallback &&goOn) { c.prepare(rig, std::move(goOn)); });
    CallbackRecorder result;
    reboot.reboot(result.callback());
    ASSERT_TRUE(rig.runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, c.ended);
    EXPECT_EQ(rig.rig.reader().count(REPORT_ID_BOOTLOADER_REBOOT), 0u);
    CallbackRecorder after;
    queueStatus(rig, after);
    // If the hold stayed in place, this request would never be answered with Success and the test
    // would fail here.
    ASSERT_TRUE(rig.runUntilCalled(after));
    EXPECT_EQ(after.calls()[0].code, ReturnCode::Success);
}

// The first case is stopped by the device object. The second is let go by it, but its report is
// then refused because the device does not list it, so the release must happen on that path as
// well.
INSTANTIATE_TEST_SUITE_P(
    Reboot, EndedUnsent,
    ::testing::Values(
        UnsentCase{"HeldBack", {},
                   [](FirmwareRig &, BootloaderReboot::GoOnCallback &&goOn) { goOn(false); }, ReturnCode::Cancelled},
        UnsentCase{"RefusedAsUnlisted", FirmwareRigOptions{}.without({REPORT_ID_BOOTLOADER_REBOOT}),
                   [](FirmwareRig &, BootloaderReboot::GoOnCallback &&goOn) { goOn(true); },
                   ReturnCode::NotSupported}),
    [](const auto &test) { return std::string(test.param.name); });

// A preparation that throws ends the restart as held back, once.
TEST(Reboot, APreparationThatThrowsHoldsTheRestartBack)
{
    FirmwareRig rig;
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    DeviceObject device(reboot);
    reboot.registerPrepareReconnectCallback([](BootloaderReboot::GoOnCallback &&) {
        throw std::runtime_error("preparation failed");
    });
    CallbackRecorder result;
    reboot.reboot(result.callback());
    ASSERT_TRUE(rig.runUntilCalled(result));
    // Gives a second result the chance to arrive before the count is checked.
    rig.rig.pump();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Cancelled);
    EXPECT_EQ(device.aborts, 1);
    EXPECT_EQ(rig.rig.reader().count(REPORT_ID_BOOTLOADER_REBOOT), 0u);
}

// The device may let the restart begin later: nothing of it happens before.
TEST(Reboot, NothingHappensBeforeTheDeviceLetsTheRestartBegin)
{
    FirmwareRig rig;
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    DeviceObject device(reboot);
    BootloaderReboot::BeginCallback begin;
    // Stores the permission instead of giving it. The other tests register no such callback, and
    // there the restart begins by itself.
    reboot.registerMayBeginCallback([&](BootloaderReboot::BeginCallback &&go) { begin = std::move(go); });
    reboot.reboot(std::nullopt);
    // Nothing has been pumped since reboot(), so the device is asked from within that call.
    ASSERT_NE(begin, nullptr);
    CallbackRecorder meanwhile;
    queueStatus(rig, meanwhile);
    // The hold on the queues starts with the permission and not with the call, so an ordinary
    // request still gets its answer here.
    ASSERT_TRUE(rig.runUntilCalled(meanwhile));
    EXPECT_EQ(meanwhile.calls()[0].code, ReturnCode::Success);
    EXPECT_TRUE(device.events.empty());
    // From here on the restart runs as usual, with the preparation first and the trigger after it.
    begin();
    ASSERT_TRUE(rig.rig.pumpUntil([&] { return device.pending != nullptr; }));
    EXPECT_EQ(device.events, (std::vector<std::string>{"prepare", "trigger"}));
    device.reconnected(ReconnectResult::Success);
}

// Both commands are finished by an acknowledgement that is handled elsewhere, so they claim no
// incoming report, not even one with their own id.
TEST(Reboot, NoReportIsEverTheseClasses)
{
    FirmwareRig rig;
    auto &reboot = rig.command<BootloaderReboot>();
    auto &lock = rig.command<BootloaderLock>();
    for (const uint16_t id : {REPORT_ID_ACK, REPORT_ID_BOOTLOADER_REBOOT, REPORT_ID_BOOTLOADER_LOCK}) {
        EXPECT_EQ(reboot.processIncomingReply(makeReport(id)).status, ProcessingStatus::Unhandled);
        EXPECT_EQ(lock.processIncomingReply(makeReport(id)).status, ProcessingStatus::Unhandled);
    }
}

TEST(Lock, IsAcknowledgedOnly)
{
    FirmwareRig rig;
    rig.start();
    CallbackRecorder result;
    rig.command<BootloaderLock>().lock(result.callback());
    ASSERT_TRUE(rig.runUntilCalled(result));
    const auto calls = result.calls();
    EXPECT_EQ(calls[0].code, ReturnCode::Success);
    // Success carries the report that was sent, since the lock has no reply with data of its own.
    const auto *sent = std::any_cast<hid_report_t>(&calls[0].data);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->id, REPORT_ID_BOOTLOADER_LOCK);
    EXPECT_TRUE(rig.bootloader.locked());
}

} // namespace
