/*
 * Measures two costs of a firmware update: sending the main image block by block, and computing
 * the checksum of a slot. The transfer case sets up the virtual reader before start-up, hands the
 * handler to background threads, and then starts one flash per iteration and sleeps until its
 * callback reports a result. The callback and the benchmark thread share the result code under a
 * mutex. The checksum case runs on the calling thread alone.
 */
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>

#include "bootloaderfirmware.h"
#include "enginerig.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/slotchecksum.h"
#include "silentlog.h"
#include "virtualdatafields.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::devices::tevrix::hid::report::request;
using tvx::test::DeviceThreads;
using tvx::test::EngineRig;
using tvx::test::SilentLog;
using tvx::test::VirtualBootloader;
using tvx::test::VirtualDataFields;

namespace {

constexpr std::size_t kMainImage = std::size_t{1} << 20;

// A 1 MiB main image through the protocol and transport threads against a
// bootloader that answers at once: the engine's own cost per block. Arguments:
// the device's API version and its queue depth (data field 7; 1 is
// stop-and-wait).
void BM_MainImageTransfer(benchmark::State &state)
{
    SilentLog silent;
    EngineRig rig;
    VirtualDataFields fields(rig.reader());
    VirtualBootloader bootloader(rig.reader(), fields);
    auto ids = VirtualBootloader::reportIds();
    ids.push_back(REPORT_ID_API_VERSION);
    rig.reader().setSupportedReports(ids);
    rig.reader().setApiVersion(static_cast<uint32_t>(state.range(0)));
    fields.setNumber(7, static_cast<uint32_t>(state.range(1)));
    if (rig.initialize() != 0) {
        state.SkipWithError("start-up failed");
        return;
    }
    rig.pump();
    auto &flash = *rig.handler().requestHandler().registerReport<BootloaderFlash>(rig.handler());
    // Comes after pump() and registerReport(), so the set-up is done before the threads take over
    // the handler. Declared after rig, it is destroyed first, while the handler and reader still
    // exist.
    DeviceThreads threads(rig.handler(), rig.reader());
    const std::vector<char> image(kMainImage, 0x5A);

    std::mutex mutex;
    std::condition_variable changed;
    uint64_t blocks = 0;
    for (auto _ : state) {
        std::optional<Report::ReturnCode> code;
        // Passes a copy so that image is intact for the next iteration; the 1 MiB copy is part of
        // the timed work. The callback refers to code, a local of this iteration, so the iteration
        // must not end before it has run.
        flash.flash(std::vector<char>(image), ResultCallback([&](Report::ReturnCode c, const std::any &, unsigned) {
                        std::lock_guard lock(mutex);
                        code = c;
                        changed.notify_all();
                    }));
        std::unique_lock lock(mutex);
        // The predicate also covers a callback that ran before this wait began: code is then
        // already set and the wait returns at once.
        changed.wait(lock, [&] { return code.has_value(); });
        if (*code != Report::ReturnCode::Success) {
            state.SkipWithError("transfer failed");
            break;
        }
        blocks += static_cast<uint64_t>(BootloaderFlash::getFlashBlockCount(kMainImage));
        lock.unlock();
        state.PauseTiming();
        rig.reader().clearReceived();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(blocks));
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}
// Real time is needed because the benchmark thread sleeps while other threads do the work.
BENCHMARK(BM_MainImageTransfer)
    ->ArgNames({"api", "depth"})
    ->Args({2, 1})
    ->Args({2, 4})
    ->Args({2, 16})
    ->Args({3, 1})
    ->Args({3, 4})
    ->Args({3, 16})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The slot checksum over a 64 MiB slot holding an image of the argument's
// size: the image is fed byte by byte, the erased rest as one run.
void BM_SlotChecksum(benchmark::State &state)
{
    constexpr uint64_t kSlot = uint64_t{64} << 20;
    const std::vector<uint8_t> image(static_cast<std::size_t>(state.range(0)), 0x3C);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SlotChecksum::ofSlot(image, kSlot));
    }
    // Counts the whole slot whatever the image size: 67,108,864 bytes per iteration even for the
    // 65,536-byte image, so rates compare equal slots.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSlot));
}
BENCHMARK(BM_SlotChecksum)->ArgName("image")->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
