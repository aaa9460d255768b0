/*
 * Times the protocol engine against a virtual reader in two ways: the latency of one request at a
 * time across threads, and the throughput of batches on a single thread. Both set up the reader
 * first, then initialize the handler, and only then enter the timed loop. In the threaded case a
 * counter under a mutex tells the benchmark thread when a callback has run; in the other, pumping
 * the rig drives the work, so no lock is needed.
 */
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>

#include "enginerig.h"
#include "silentlog.h"
#include "hid/report/protocolhandler.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using tvx::test::DeviceThreads;
using tvx::test::EngineRig;
using tvx::test::SilentLog;

namespace {

void startReader(EngineRig &rig, uint32_t api, uint32_t depth)
{
    rig.reader().setSupportedReports({0x10, 0x50, 0x200, 0x300});
    rig.reader().setApiVersion(api);
    rig.reader().setQueueDepth(depth);
}

// One request with one reply, sent and answered through the protocol and
// transport threads; waits for each completion before the next.
void BM_RoundTrip(benchmark::State &state)
{
    SilentLog silent;
    EngineRig rig;
    startReader(rig, static_cast<uint32_t>(state.range(0)), 16);
    // Installed before the threads start, so the handler is in place when the first request
    // arrives.
    rig.reader().setHandler(0x300, [](tvx::test::VirtualReader &r, const hid_report_t &q) {
        r.sendReply(q, makeReport(0x300));
    });
    tvx::test::ReplyTaker::registerFor(rig.handler(), {0x300});
    DeviceThreads threads(rig.handler(), rig.reader());
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex once callbacks can run; it is 1 while an operation is outstanding and 0
    // when its callback has come.
    int pending = 0;
    auto finished = [&] {
        std::lock_guard lock(mutex);
        return pending == 0;
    };
    ++pending;
    rig.handler().initialize(ProtocolHandler::InitializeCallback([&](int) {
        std::lock_guard lock(mutex);
        --pending;
        changed.notify_all();
    }));
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return pending == 0; });
    }
    for (auto _ : state) {
        {
            // The lock is dropped before sending, so a completion that arrives before sendReport
            // returns can still take it.
            std::lock_guard lock(mutex);
            ++pending;
        }
        rig.handler().sendReport(makeReport(0x300), {0x300}, ResultCallback([&](Report::ReturnCode, const std::any &, unsigned) {
                                     std::lock_guard lock(mutex);
                                     --pending;
                                     changed.notify_all();
                                 }));
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so a completion that came first is not missed.
        changed.wait(lock, [&] { return pending == 0; });
    }
    benchmark::DoNotOptimize(finished());
    state.SetItemsProcessed(state.iterations());
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
// The argument is the API version the reader reports. Real time is used because the work happens
// on other threads while this one sleeps.
BENCHMARK(BM_RoundTrip)->Arg(2)->Arg(3)->UseRealTime();

// Reports through the send queue and back through the receive queue, on
// the test thread alone: queue, stamp, hand to the transport, take, answer,
// match and complete, in batches of 64.
void BM_QueueThroughput(benchmark::State &state)
{
    SilentLog silent;
    EngineRig rig;
    // A depth of 200 leaves room above the 64 reports of a batch.
    startReader(rig, 3, 200);
    rig.initialize();
    rig.pump();
    constexpr int kBatch = 64;
    int done = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            rig.handler().sendReport(makeReport(0x300), {}, ResultCallback([&](Report::ReturnCode, const std::any &, unsigned) { ++done; }));
        }
        rig.pump();
    }
    benchmark::DoNotOptimize(done);
    // Counts reports queued, not callbacks run: 10 iterations give 640 items.
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["reports_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueThroughput);

} // namespace

BENCHMARK_MAIN();
