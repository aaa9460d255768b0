// The device object against the hidapi double, whose virtual reader answers
// at once: a status round trip through the device's threads beside the bare
// hidapi round trip on the same double, what an open device that nobody
// uses costs in wake-ups, requests and bulk-data reports per second through
// one device, and a 1 MiB main image through the device's threads on the
// double paced like a full-speed link.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "api/api.h"
#include "benchsupport.h"
#include "rawexchange.h"
#include "device/hidserialdevice.h"
#include "device/usbidentities.h"
#include "fakehid.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/flash.h"
#include "hid/report/request/status.h"
#include "silentlog.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using tvx::bench::Completions;
using tvx::test::SilentLog;

namespace {

constexpr UsbIdentity kDorv96 = USB_DEVICE_IDS[2];

std::unique_ptr<HidSerialDevice> openReader(const char *serial)
{
    // The features take the process object's record registry.
    tevrix::device::library::detail::Api::instance();
    tvx_fakehid_reset();
    tvx_fakehid_attach("dorv96", serial);
    return std::make_unique<HidSerialDevice>(
        HidSerialDevice::Device{TEVRIX_DEVICE_TYPE_DORV96, serial, kDorv96.vid, kDorv96.pid}, OpenMode::Application);
}

// One status request as a feature sends it, from a caller's thread through
// the protocol thread and the HID I/O thread and back, with the library's
// own timings (the heartbeat runs beside it).
void BM_StatusThroughDevice(benchmark::State &state)
{
    SilentLog silent;
    auto device = openReader("B1");
    auto &status = device->protocolHandler().requestHandler().report<request::Status>();
    Completions completion;
    uint64_t expected = 0;
    for (auto _ : state) {
        status.request(ResultCallback([&](Report::ReturnCode, const std::any &, unsigned) { completion.add(); }));
        completion.waitFor(++expected);
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusThroughDevice)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same status request as bare hidapi calls on the same double: a 65-byte
// write, then reads until the reply is in.
void BM_RawStatusRoundTrip(benchmark::State &state)
{
    tvx::bench::rawRoundTrips(state, makeReport(REPORT_ID_STATUS));
}
BENCHMARK(BM_RawStatusRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Context switches of every thread of the process but the calling one: each
// time a thread goes to sleep (voluntary) or is put aside (involuntary).
uint64_t otherThreadsSwitches()
{
    uint64_t switches = 0;
    const std::string self = std::to_string(gettid());
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                switches += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return switches;
}

// One open device nobody calls, watched for a second per iteration: how
// often its threads wake (the HID I/O thread's polls of the reader, the
// protocol thread's passes, the task worker's passes and heartbeats).
void BM_IdleDeviceWakeups(benchmark::State &state)
{
    SilentLog silent;
    auto device = openReader("B3");
    // Past the start-up's own traffic.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t switches = 0;
    uint64_t reads = 0;
    for (auto _ : state) {
        const uint64_t switchesBefore = otherThreadsSwitches();
        const uint64_t readsBefore = tvx::bench::fakehidStats().reads;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        switches += otherThreadsSwitches() - switchesBefore;
        reads += tvx::bench::fakehidStats().reads - readsBefore;
    }
    state.counters["wakeups_per_s"] = benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate);
    state.counters["hid_reads_per_s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleDeviceWakeups)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Batches of 64 data-field reads queued at once through one open device:
// each is a request written, its acknowledgement and its reply read (three
// reports), with the device's queue depth as flow control.
void BM_RequestsThroughDevice(benchmark::State &state)
{
    SilentLog silent;
    auto device = openReader("B4");
    auto &fields = device->protocolHandler().requestHandler().report<request::DataFields>();
    Completions completions;
    uint64_t expected = 0;
    constexpr int kBatch = 64;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            fields.readDataFieldValue(request::DATA_FIELD_LABEL,
                                      ResultCallback([&](Report::ReturnCode, const std::any &, unsigned) {
                                          completions.add();
                                      }));
        }
        expected += kBatch;
        completions.waitFor(expected);
    }
    const auto requests = static_cast<double>(state.iterations() * kBatch);
    state.counters["requests_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
    state.counters["reports_per_s"] = benchmark::Counter(requests * 3, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestsThroughDevice)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A reader in its bootloader with the queue depth given (data field 7; 1 is
// stop-and-wait), opened as it is, paced or not.
std::unique_ptr<HidSerialDevice> openBootloader(const char *serial, uint32_t depth, bool paced)
{
    tevrix::device::library::detail::Api::instance();
    tvx_fakehid_reset();
    const int reader = tvx_fakehid_attach_mode("dorv96", serial, TVX_FAKEHID_MODE_BOOTLOADER);
    tvx_fakehid_set_field_number(reader, 7, depth);
    tvx_fakehid_pace(reader, paced);
    tvx_fakehid_forget_received(reader, true);
    uint16_t vid = 0;
    uint16_t pid = 0;
    tvx_fakehid_identity(reader, &vid, &pid);
    return std::make_unique<HidSerialDevice>(HidSerialDevice::Device{TEVRIX_DEVICE_TYPE_DORV96, serial, vid, pid},
                                             OpenMode::Bootloader);
}

constexpr std::size_t kMainImage = std::size_t{1} << 20;

// Runs one transfer that `start` sets going and waits for its result: the
// time it took, or nothing (and the benchmark marked failed) when it failed.
std::optional<double> timedTransfer(benchmark::State &state, const std::function<void(ResultCallback)> &start)
{
    std::promise<Report::ReturnCode> done;
    const auto begin = std::chrono::steady_clock::now();
    start(ResultCallback([&](Report::ReturnCode code, const std::any &, unsigned) { done.set_value(code); }));
    const auto code = done.get_future().get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);
    if (code != Report::ReturnCode::Success) {
        state.SkipWithError("the transfer failed");
        return std::nullopt;
    }
    return seconds;
}

// Bulk-data reports per second and, on a paced reader, the time against the
// wire limit: a frame per block (two at depth 1), plus the frames of the
// transfer's own requests.
void transferCounters(benchmark::State &state, double blocks, uint32_t depth, bool paced, double requestFrames,
                      double seconds)
{
    const auto n = static_cast<double>(state.iterations());
    state.counters["bulk_reports_per_s"] = benchmark::Counter(blocks * n, benchmark::Counter::kIsRate);
    if (paced && n > 0) {
        const double framesPerBlock = depth == 1 ? 2 : 1;
        const double wireLimit = (blocks * framesPerBlock + requestFrames) * 1e-3;
        state.counters["wire_limit_s"] = wireLimit;
        state.counters["ratio_to_wire"] = seconds / n / wireLimit;
    }
}

// One 1 MiB main image through BootloaderFlash on the device's threads: the
// start, every 48-byte block as a bulk-data report with its acknowledgement,
// the checksum. Arguments: queue depth, paced. Counters: bulk-data reports
// per second, and on the paced double the time against the wire limit (one
// report per 1 ms frame each way). With room for more than one block on
// the wire the blocks go out one per frame while their acknowledgements
// come back: blocks x 1 ms. Stop-and-wait (depth 1) cannot hide them: each
// block waits for its acknowledgement's frame, blocks x 2 ms. The start
// and the checksum exchanges add two frames each.
void BM_MainImageThroughDevice(benchmark::State &state)
{
    SilentLog silent;
    const auto depth = static_cast<uint32_t>(state.range(0));
    const bool paced = state.range(1) != 0;
    auto device = openBootloader(paced ? "F1" : "F2", depth, paced);
    auto *flash = device->protocolHandler().requestHandler().reportPtr<request::BootloaderFlash>().get();
    if (flash == nullptr) {
        state.SkipWithError("no bootloader flashing on the reader");
        return;
    }
    const std::vector<char> image(kMainImage, 0x5A);
    const auto blocks = static_cast<double>(request::BootloaderFlash::getFlashBlockCount(kMainImage));
    // The floor on this machine: the same blocks from a minimal C program
    // through hidapi alone, to a second reader of the same kind and depth.
    hid_device *raw = nullptr;
    if (paced) {
        const int rawReader = tvx_fakehid_attach_mode("dorv96", "F3", TVX_FAKEHID_MODE_BOOTLOADER);
        tvx_fakehid_pace(rawReader, true);
        tvx_fakehid_forget_received(rawReader, true);
        uint16_t vid = 0;
        uint16_t pid = 0;
        tvx_fakehid_identity(rawReader, &vid, &pid);
        raw = hid_open(vid, pid, L"F3");
    }
    double rawSeconds = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto transfer =
            timedTransfer(state, [&](ResultCallback done) { flash->flash(std::vector<char>(image), std::move(done)); });
        if (!transfer) {
            break;
        }
        seconds += *transfer;
        if (raw != nullptr) {
            const auto rawStart = std::chrono::steady_clock::now();
            // The engine's window for a depth d is d - 1 awaiting reports.
            if (tvx_raw_main_image(raw, static_cast<uint32_t>(blocks), std::max<uint32_t>(depth - 1, 1)) != 0) {
                state.SkipWithError("the raw transfer failed");
                break;
            }
            rawSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - rawStart).count();
        }
    }
    if (raw != nullptr) {
        hid_close(raw);
    }
    transferCounters(state, blocks, depth, paced, 4, seconds);
    const auto n = static_cast<double>(state.iterations());
    if (paced && n > 0) {
        state.counters["raw_s"] = rawSeconds / n;
        state.counters["ratio_to_raw"] = seconds / rawSeconds;
    }
}
BENCHMARK(BM_MainImageThroughDevice)
    ->ArgNames({"depth", "paced"})
    ->Args({16, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({16, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 1 MiB image into the dormant flash slot of a reader running its
// application, through Flash on the device's threads: the start, every
// 48-byte block as a bulk-data report with its acknowledgement, and the
// check of the slot list afterwards. Arguments and the wire limit as for
// the main image; the check reads the slot list (three slots, one report
// each) where the main image asks for a checksum.
void BM_SlotImageThroughDevice(benchmark::State &state)
{
    SilentLog silent;
    const auto depth = static_cast<uint32_t>(state.range(0));
    const bool paced = state.range(1) != 0;
    constexpr uint8_t kDormantSlot = 2;
    constexpr uint32_t kSlotSize = uint32_t{2} << 20;
    tevrix::device::library::detail::Api::instance();
    tvx_fakehid_reset();
    const int reader = tvx_fakehid_attach("dorv96", "S1");
    tvx_fakehid_set_flash_slots(reader, true);
    tvx_fakehid_set_slot_size(reader, kDormantSlot, kSlotSize);
    tvx_fakehid_set_field_number(reader, 7, depth);
    tvx_fakehid_pace(reader, paced);
    tvx_fakehid_forget_received(reader, true);
    auto device = std::make_unique<HidSerialDevice>(
        HidSerialDevice::Device{TEVRIX_DEVICE_TYPE_DORV96, "S1", kDorv96.vid, kDorv96.pid}, OpenMode::Application);
    auto flash = device->protocolHandler().requestHandler().reportPtr<request::Flash>();
    if (!flash || !flash->supported()) {
        state.SkipWithError("no flash slots on the reader");
        return;
    }
    request::Flash::FlashConfig config;
    config.slotIndex = kDormantSlot;
    config.totalSize = kSlotSize;
    const std::vector<char> image(kMainImage, 0x5A);
    const auto blocks = static_cast<double>(request::BootloaderFlash::getFlashBlockCount(kMainImage));
    double seconds = 0;
    for (auto _ : state) {
        const auto transfer = timedTransfer(
            state, [&](ResultCallback done) { flash->flash(std::vector<char>(image), config, std::move(done)); });
        if (!transfer) {
            break;
        }
        seconds += *transfer;
    }
    transferCounters(state, blocks, depth, paced, 2 + 4, seconds);
}
BENCHMARK(BM_SlotImageThroughDevice)
    ->ArgNames({"depth", "paced"})
    ->Args({16, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({16, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
