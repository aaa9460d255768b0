// Calls through the library that ships (the C interface) beside the same
// exchanges done with hidapi alone by a minimal C program (rawexchange.c),
// on the hidapi double: paced like a full-speed link (one report per 1 ms
// frame each way) or answering at once. Also plates per second per reader
// with 1, 4 and 16 readers measuring at once, each from its own thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "cinterfacesupport.h"
#include "readerpackage.h"
#include "rawexchange.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Call { Temperature = 0, Status = 1 };

// The reports a call exchanges, in order (the status call reads the
// versions after the status).
std::vector<uint16_t> exchangesOf(Call call)
{
    return call == Temperature ? std::vector<uint16_t>{0x310} : std::vector<uint16_t>{0x300, 0x80};
}

tevrix_error_code callLibrary(Call call, uint32_t handle)
{
    if (call == Temperature) {
        float temperature = 0;
        return tevrix_get_device_temperature(handle, &temperature);
    }
    tevrix_device_state state{};
    return tevrix_get_device_status(handle, &state);
}

// Arguments: the call (0 temperature, 1 status), paced (0/1), and a pause
// in ms before each call (0: calls back to back; 30: each call finds the
// transport idle, polling the reader once a millisecond). Each iteration
// makes the library call on one reader and the same exchanges through
// hidapi on another reader of the double; the time of the library call is
// the iteration's, the counters give both and their ratio.
void BM_CallAgainstRaw(benchmark::State &state)
{
    const auto call = static_cast<Call>(state.range(0));
    const bool paced = state.range(1) != 0;
    const auto pause = std::chrono::milliseconds(state.range(2));
    tvx_fakehid_reset();
    const uint32_t handle = tvx::bench::openThroughLibrary("dorv96", "L1", paced);
    hid_device *raw = tvx::bench::openThroughHidapi("dorv96", L"R1", paced);
    if (handle == 0 || raw == nullptr) {
        state.SkipWithError("a reader did not open");
        return;
    }
    const auto exchanges = exchangesOf(call);
    double library = 0;
    double bare = 0;
    uint8_t requestNo = 0;
    for (auto _ : state) {
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
        const auto start = Clock::now();
        if (callLibrary(call, handle) != TEVRIX_ERROR_NONE) {
            state.SkipWithError("the library call failed");
            break;
        }
        const auto called = Clock::now();
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
        const auto rawStart = Clock::now();
        for (const uint16_t id : exchanges) {
            if (tvx_raw_exchange(raw, id, requestNo++) != 0) {
                state.SkipWithError("the raw exchange failed");
                break;
            }
        }
        const auto done = Clock::now();
        const double callSeconds = std::chrono::duration<double>(called - start).count();
        library += callSeconds;
        bare += std::chrono::duration<double>(done - rawStart).count();
        state.SetIterationTime(callSeconds);
    }
    hid_close(raw);
    tevrix_free_device(handle);
    const auto n = static_cast<double>(state.iterations());
    if (n > 0 && bare > 0) {
        state.counters["library_us"] = library / n * 1e6;
        state.counters["raw_us"] = bare / n * 1e6;
        state.counters["overhead_us"] = (library - bare) / n * 1e6;
        state.counters["ratio"] = library / bare;
    }
}
BENCHMARK(BM_CallAgainstRaw)
    ->ArgNames({"call", "paced", "pause_ms"})
    ->Args({Temperature, 1, 0})
    ->Args({Status, 1, 0})
    ->Args({Temperature, 0, 0})
    ->Args({Status, 0, 0})
    ->Args({Temperature, 1, 30})
    ->Args({Status, 1, 30})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Readers measuring a 96-well luminescence plate (all wells) in a loop, each
// from its own thread, for two seconds on the paced double: plates per
// second per reader, the slowest reader beside the mean.
void BM_ManyReaders(benchmark::State &state)
{
    const auto readers = static_cast<int>(state.range(0));
    tvx_fakehid_reset();
    std::vector<uint32_t> handles;
    for (int i = 0; i < readers; ++i) {
        handles.push_back(tvx::bench::openThroughLibrary("dorv96", tvx::bench::numbered("M", i), true));
        if (handles.back() == 0) {
            state.SkipWithError("a reader did not open");
            return;
        }
    }
    tevrix_dorv96_measurement_config_t config{};
    config.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
    for (bool &well : config.wells) {
        well = true;
    }
    double mean = 0;
    double slowest = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<bool> failed{false};
        std::vector<uint64_t> plates(handles.size(), 0);
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < handles.size(); ++i) {
            threads.emplace_back([&, i] {
                tevrix_dorv96_measurement_result_t result{};
                while (!stop) {
                    if (tevrix_dorv96_measure(handles[i], &config, &result) != TEVRIX_ERROR_NONE) {
                        failed = true;
                        return;
                    }
                    ++plates[i];
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop = true;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (auto &thread : threads) {
            thread.join();
        }
        if (failed) {
            state.SkipWithError("a measurement failed");
            break;
        }
        uint64_t total = 0;
        uint64_t least = plates.front();
        for (const uint64_t count : plates) {
            total += count;
            least = std::min(least, count);
        }
        mean = static_cast<double>(total) / static_cast<double>(plates.size()) / seconds;
        slowest = static_cast<double>(least) / seconds;
    }
    for (const uint32_t handle : handles) {
        tevrix_free_device(handle);
    }
    state.counters["plates_per_s_per_reader"] = mean;
    state.counters["slowest_reader_plates_per_s"] = slowest;
}
BENCHMARK(BM_ManyReaders)->ArgName("readers")->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A whole firmware update through tevrix_update_device on a paced reader:
// a package whose main image is 1 MiB, taken by the flow through the
// bootloader (the reboot into it, the image's blocks at the reader's queue
// depth of 8, the checksum, the reboots and the wireless-module images that
// follow, and the reconnects after each reboot). One update per run: the
// reader then reports the package's versions.
void BM_DirectUpdateThroughLibrary(benchmark::State &state)
{
    tvx_fakehid_reset();
    const uint32_t handle = tvx::bench::openThroughLibrary("dorv96", "U1", true);
    if (handle == 0) {
        state.SkipWithError("the reader did not open");
        return;
    }
    auto package = tvx::test::readerPackage(tvx::test::ReaderKind::Dorv96, tvx::test::UpdateFlow::Direct);
    package.image("STM")->files.front().content = tvx::test::Bytes(std::size_t{1} << 20, 0x5A);
    const auto path = std::filesystem::temp_directory_path() / tvx::bench::numbered("tvx_update_benchmark_", getpid());
    package.write(path);
    for (auto _ : state) {
        if (tevrix_update_device(handle, path.c_str()) != TEVRIX_ERROR_NONE) {
            state.SkipWithError("the update failed");
            break;
        }
    }
    std::filesystem::remove(path);
    tevrix_free_device(handle);
}
BENCHMARK(BM_DirectUpdateThroughLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// What one thread hand-off costs on this machine: two threads passing a
// turn back and forth through a mutex and a condition variable, as the
// device's threads pass a request on. One iteration is two hand-offs.
void BM_ThreadHandOff(benchmark::State &state)
{
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t turn = 0;
    bool stop = false;
    std::thread partner([&] {
        std::unique_lock lock(mutex);
        for (uint64_t seen = 1;; seen += 2) {
            changed.wait(lock, [&] { return stop || turn == seen; });
            if (stop) {
                return;
            }
            ++turn;
            changed.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        const uint64_t next = ++turn + 1;
        changed.notify_all();
        changed.wait(lock, [&] { return turn == next; });
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
    partner.join();
    state.counters["seconds_per_hand_off"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ThreadHandOff)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A record made and given back while the program holds many records already,
// as a lab program may: a record is found by its address at the same cost
// however many are held.
void BM_RecordCallsWithRecordsHeld(benchmark::State &state)
{
    std::vector<tevrix_dorv96_measurement_result_t *> held(static_cast<std::size_t>(state.range(0)));
    for (auto *&record : held) {
        if (tevrix_create_dorv96_measurement_result(&record) != TEVRIX_ERROR_NONE) {
            state.SkipWithError("a record could not be made");
            return;
        }
    }
    for (auto _ : state) {
        tevrix_dorv96_measurement_result_t *record = nullptr;
        if (tevrix_create_dorv96_measurement_result(&record) != TEVRIX_ERROR_NONE) {
            state.SkipWithError("a record could not be made");
            break;
        }
        tevrix_free_dorv96_measurement_result(record);
    }
    for (auto *record : held) {
        tevrix_free_dorv96_measurement_result(record);
    }
}
BENCHMARK(BM_RecordCallsWithRecordsHeld)->ArgName("held")->Arg(0)->Arg(1000)->Arg(100000);

// A temperature read (the double answering at once) while another thread of
// the program holds stdout's lock throughout, with logging off and on: what
// the library's tries for that lock cost a call. Standard output goes to
// /dev/null while it runs; the lines wait, up to their bound, and are
// dropped.
void BM_CallWhileAnotherThreadHoldsStdout(benchmark::State &state)
{
    const bool logging = state.range(0) != 0;
    tvx_fakehid_reset();
    const uint32_t handle = tvx::bench::openThroughLibrary("dorv96", "H1", false);
    if (handle == 0) {
        state.SkipWithError("the reader did not open");
        return;
    }
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devNull, STDOUT_FILENO);
    std::mutex holding;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    std::thread holder([&] {
        flockfile(stdout);
        std::unique_lock lock(holding);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        funlockfile(stdout);
    });
    {
        std::unique_lock lock(holding);
        changed.wait(lock, [&] { return held; });
    }
    tevrix_enable_logging(logging);
    for (auto _ : state) {
        float temperature = 0;
        if (tevrix_get_device_temperature(handle, &temperature) != TEVRIX_ERROR_NONE) {
            state.SkipWithError("the call failed");
            break;
        }
    }
    tevrix_enable_logging(false);
    {
        const std::lock_guard lock(holding);
        release = true;
    }
    changed.notify_all();
    holder.join();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(devNull);
    tevrix_free_device(handle);
}
BENCHMARK(BM_CallWhileAnotherThreadHoldsStdout)->ArgName("logging")->Arg(0)->Arg(1)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
