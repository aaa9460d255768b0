/*
 * Drives one ProtocolHandler from several threads at once and checks how the requests end. A test
 * builds an EngineRig, a CallbackRecorder and DeviceThreads, starts the engine with startThreaded,
 * then sends 0x310 requests through submitFromThreads while another thread may cancel, abort,
 * restart or register. Submitting returns before the answers are in, so tests wait on the recorder
 * before they count its calls. The declaration order matters: DeviceThreads comes last and is
 * destroyed first, while the recorder and the rig still exist.
 */
#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "callbackrecorder.h"
#include "enginerig.h"
#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/supportedreports.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace std::chrono_literals;
using tvx::test::CallbackRecorder;
using tvx::test::DeviceThreads;
using tvx::test::EngineRig;
using tvx::test::VirtualReader;
using ReturnCode = Report::ReturnCode;

namespace {

constexpr int kSubmitters = 4;
// Four submitters with 50 requests each give the total of 200 that the tests wait for.
constexpr int kPerSubmitter = 50;

// Starts the engine through the device threads, as the device layer does.
int startThreaded(EngineRig &rig, uint32_t api, std::optional<uint32_t> depth)
{
    // The tests rely on 0x300 and 0x310 being in this list: they send both, and Probe objects
    // claim 0x300 and must come out as supported.
    rig.reader().setSupportedReports({0x10, 0x50, 0x60, 0x200, 0x300, 0x310});
    rig.reader().setApiVersion(api);
    rig.reader().setQueueDepth(depth);
    std::promise<int> result;
    rig.handler().initialize(ProtocolHandler::InitializeCallback([&](int code) { result.set_value(code); }));
    auto future = result.get_future();
    // The result arrives through a callback, so the caller blocks here for it. A start that
    // reports nothing within 30 s yields -1, which fails the callers' comparison with 0 instead of
    // hanging the test.
    if (future.wait_for(30s) != std::future_status::ready) {
        return -1;
    }
    return future.get();
}

// Every request ended exactly once.
void expectOneCallbackEach(const CallbackRecorder &recorder, std::size_t total)
{
    // Counting calls alone would miss a swap: 200 calls may be 199 requests of which one ended
    // twice. Here that gives 199 entries, one with count 2, and both checks below fail.
    std::map<unsigned, int> perRequest;
    for (const auto &call : recorder.calls()) {
        ++perRequest[call.requestId];
    }
    EXPECT_EQ(perRequest.size(), total);
    for (const auto &[id, n] : perRequest) {
        EXPECT_EQ(n, 1) << "request " << id;
    }
}

// Returns once all sendReport calls have returned, which says nothing about their answers. The
// joins also keep the captured references valid for the submitters. afterEach runs on the
// submitting threads, up to four at a time, so whatever it touches must stand concurrent use.
void submitFromThreads(ProtocolHandler &handler, CallbackRecorder &recorder, uint16_t id,
                       const std::function<void(uint32_t)> &afterEach = {})
{
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
        submitters.emplace_back([&] {
            for (int i = 0; i < kPerSubmitter; ++i) {
                const uint32_t requestId = handler.sendReport(makeReport(id), {}, recorder.callback());
                if (afterEach) {
                    afterEach(requestId);
                }
            }
        });
    }
    for (auto &s : submitters) {
        s.join();
    }
}

// A report class that claims the status report; registered under the
// class's own name and under numbered names of its own.
class Probe : public request::RequestReport {
public:
    static constexpr char INTERFACE[] = "Probe";
    explicit Probe(ProtocolHandler &handler) : RequestReport(handler, {0x300}) {}
    // The reply is ignored; the tests use this class only for registration, lookup and
    // supported().
    ProcessingResult processIncomingReply(const hid_report_t &) override { return {}; }
};

} // namespace

// One row of the table below: the API version and queue depth the reader is set to before the
// start. An empty depth is passed on as std::nullopt, not as zero.
struct ThreadedFlow {
    uint32_t api;
    std::optional<uint32_t> depth;
};

class ThreadedRoundTrips : public testing::TestWithParam<ThreadedFlow> {};

TEST_P(ThreadedRoundTrips, EveryRequestFromEveryThreadCompletesOnce)
{
    EngineRig rig;
    CallbackRecorder done;
    DeviceThreads threads(rig.handler(), rig.reader());
    ASSERT_EQ(startThreaded(rig, GetParam().api, GetParam().depth), 0);
    submitFromThreads(rig.handler(), done, 0x310);
    constexpr std::size_t total = kSubmitters * kPerSubmitter;
    // Asserted before the counts, since with answers still outstanding they would say nothing
    // about how the requests end.
    ASSERT_TRUE(done.waitFor(total));
    EXPECT_EQ(done.count(ReturnCode::Success), total);
    expectOneCallbackEach(done, total);
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadedRoundTrips,
                         testing::Values(ThreadedFlow{1, std::nullopt}, ThreadedFlow{2, 8}, ThreadedFlow{3, 2},
                                         ThreadedFlow{3, 16}));

TEST(ThreadedEngine, CancelRacingWithAnswersEndsEachRequestOnce)
{
    EngineRig rig;
    CallbackRecorder done;
    DeviceThreads threads(rig.handler(), rig.reader());
    ASSERT_EQ(startThreaded(rig, 3, 8), 0);
    // Holding the answers back by 1 ms gives a cancel the chance to find its request still open.
    rig.reader().delayAnswers(0x310, 1ms, VirtualReader::kForever);
    std::atomic<int> n{0};
    submitFromThreads(rig.handler(), done, 0x310, [&](uint32_t requestId) {
        // The counter is shared by the four submitters. Each n++ yields a different number from 0
        // to 199, so exactly the 100 requests that draw an even one are cancelled, whatever the
        // interleaving.
        if (n++ % 2 == 0) {
            rig.handler().cancelRequest(requestId);
        }
    });
    constexpr std::size_t total = kSubmitters * kPerSubmitter;
    ASSERT_TRUE(done.waitFor(total));
    // A cancel may lose against the answer, so the split between the two codes is open. Only their
    // sum is fixed, which rules out a third code.
    EXPECT_EQ(done.count(ReturnCode::Success) + done.count(ReturnCode::Cancelled), total);
    expectOneCallbackEach(done, total);
}

TEST(ThreadedEngine, AbortWhileTrafficFlowsEndsEachRequestOnceAndTheEngineGoesOn)
{
    EngineRig rig;
    CallbackRecorder done;
    DeviceThreads threads(rig.handler(), rig.reader());
    ASSERT_EQ(startThreaded(rig, 3, 8), 0);
    // Aborts run in order as actions on the protocol thread; the last one
    // tells when all have run, so none can reach the request sent after them.
    std::promise<void> abortsRun;
    std::thread transportError([&] {
        for (int i = 0; i < 20; ++i) {
            // Stays empty for the first 19 aborts; the one with i == 19 carries the callback that
            // fulfils the promise. A promise can be set only once, so just one abort may have it.
            std::optional<ProtocolHandler::DoneCallback> doneCallback;
            if (i == 19) {
                doneCallback = [&] { abortsRun.set_value(); };
            }
            rig.handler().abortCommunication(false, std::move(doneCallback));
            std::this_thread::yield();
        }
    });
    submitFromThreads(rig.handler(), done, 0x310);
    transportError.join();
    ASSERT_EQ(abortsRun.get_future().wait_for(30s), std::future_status::ready);
    constexpr std::size_t total = kSubmitters * kPerSubmitter;
    ASSERT_TRUE(done.waitFor(total));
    EXPECT_EQ(done.count(ReturnCode::Success) + done.count(ReturnCode::Cancelled), total);
    expectOneCallbackEach(done, total);

    // All 200 earlier calls have been recorded by now, so entry 201, the last one, must belong to
    // this request. Success shows that the engine still works after the aborts.
    rig.handler().sendReport(makeReport(0x310), {}, done.callback());
    ASSERT_TRUE(done.waitFor(total + 1));
    EXPECT_EQ(done.calls().back().code, ReturnCode::Success);
}

TEST(ThreadedEngine, RetriesAndSettingsChangedFromOtherThreads)
{
    EngineRig rig;
    CallbackRecorder done;
    DeviceThreads threads(rig.handler(), rig.reader());
    ASSERT_EQ(startThreaded(rig, 3, 8), 0);
    // Long enough that an ACK that does come is never overtaken by its timeout.
    rig.handler().setAckTimeout(static_cast<report_id>(0x300), 200ms);
    rig.reader().dropAcks(0x300, 2);
    std::atomic<bool> stop{false};
    // Command classes set timeouts and the device layer re-registers its
    // callbacks from their own threads while the engine runs.
    std::thread settings([&] {
        while (!stop) {
            rig.handler().setDataTimeout(static_cast<report_id>(0x310), 5000ms);
            rig.handler().registerBusyCallback([](bool) {});
            rig.handler().registerErrorCallback([](int, const std::string &) {});
            std::this_thread::yield();
        }
    });
    rig.handler().sendReport(makeReport(0x300), {}, done.callback());
    submitFromThreads(rig.handler(), done, 0x310);
    ASSERT_TRUE(done.waitFor(1 + kSubmitters * kPerSubmitter));
    // The settings loop ends only when it sees this flag, so it has to be set before the join.
    stop = true;
    settings.join();
    EXPECT_EQ(done.count(ReturnCode::Success), 1u + kSubmitters * kPerSubmitter);
    // Two ACKs are dropped, so the report has to be sent at least three times before one is
    // acknowledged.
    EXPECT_GE(rig.reader().count(0x300), 3u);
}

TEST(ThreadedEngine, StartUpAgainWhileTrafficFlows)
{
    // A reconnect starts the protocol again from the task thread while
    // callers still submit; no request may hang or end twice.
    EngineRig rig;
    CallbackRecorder done;
    DeviceThreads threads(rig.handler(), rig.reader());
    ASSERT_EQ(startThreaded(rig, 3, 8), 0);
    std::promise<int> again;
    std::thread reconnect([&] {
        rig.handler().initialize(ProtocolHandler::InitializeCallback([&](int code) { again.set_value(code); }));
    });
    submitFromThreads(rig.handler(), done, 0x310);
    // The join only shows that the initialize call has returned. Whether the restart succeeded is
    // known when its callback sets the promise, hence the separate wait.
    reconnect.join();
    auto result = again.get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    constexpr std::size_t total = kSubmitters * kPerSubmitter;
    ASSERT_TRUE(done.waitFor(total));
    // A request caught by the restart may end as cancelled or not supported instead of succeeding.
    // The sum of 200 excludes every other code.
    EXPECT_EQ(done.count(ReturnCode::Success) + done.count(ReturnCode::Cancelled) +
                  done.count(ReturnCode::NotSupported),
              total);
    expectOneCallbackEach(done, total);
}

TEST(ThreadedEngine, RegistrationsLookupsAndSupportRaceTrafficAndStartUp)
{
    // The device layer registers classes from the opening thread and from
    // supported-report changes, and callers look them up and ask supported()
    // on their own threads, while traffic flows and the protocol restarts.
    EngineRig rig;
    CallbackRecorder done;
    DeviceThreads threads(rig.handler(), rig.reader());
    ASSERT_EQ(startThreaded(rig, 3, 8), 0);
    auto &registry = rig.handler().requestHandler();
    std::atomic<int> availableCalls{0};
    // This call may come before or after the first Probe is registered. In both orders the
    // callback has to run once.
    std::thread waiter([&] { registry.callWhenAvailable<Probe>([&](Probe &) { ++availableCalls; }); });
    // Needs no lock: only the registrar thread appends, and the test reads it after joining that
    // thread.
    std::vector<std::shared_ptr<request::RequestReport>> probes;
    std::thread registrar([&] {
        probes.push_back(registry.registerReport<Probe>(rig.handler()));
        // Adds Probe0 to Probe39 after the object under the class's own name, 41 in all. The name
        // "Probe7" looked up below therefore appears at some point during the race.
        for (int i = 0; i < 40; ++i) {
            probes.push_back(registry.registerReport(std::make_shared<Probe>(rig.handler()), fmt::format("Probe{}", i)));
        }
    });
    std::atomic<bool> stop{false};
    std::thread lookups([&] {
        while (!stop) {
            // The one lookup with a fixed answer: DataFields must stay available during the
            // restart too. The other results change while registrations run, so they are dropped
            // and only the concurrent access counts.
            EXPECT_TRUE(registry.reportAvailable<request::DataFields>());
            (void)registry.report<request::SupportedReports>().supportedReports();
            (void)registry.reportAvailable<Probe>();
            (void)registry.getReportforMetaObjectName("Probe7");
            for (const auto &object : registry.reports()) {
                (void)object->supported();
            }
            (void)rig.handler().reportSupported(0x300);
            std::this_thread::yield();
        }
    });
    std::promise<int> again;
    std::thread reconnect([&] {
        rig.handler().initialize(ProtocolHandler::InitializeCallback([&](int code) { again.set_value(code); }));
    });
    submitFromThreads(rig.handler(), done, 0x310);
    waiter.join();
    registrar.join();
    reconnect.join();
    auto restarted = again.get_future();
    ASSERT_EQ(restarted.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(restarted.get(), 0);
    // Set only after the restart has reported its result, so that the lookups overlap with all of
    // it.
    stop = true;
    lookups.join();

    constexpr std::size_t total = kSubmitters * kPerSubmitter;
    ASSERT_TRUE(done.waitFor(total));
    expectOneCallbackEach(done, total);
    // Of the 41 registered Probe objects only one may trigger the callback.
    EXPECT_EQ(availableCalls, 1);
    ASSERT_EQ(probes.size(), 41u);
    for (const auto &probe : probes) {
        ASSERT_NE(probe, nullptr);
        EXPECT_TRUE(probe->supported()) << "every class follows the list of the restarted device";
    }
}
