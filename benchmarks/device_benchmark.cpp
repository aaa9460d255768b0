// The device object against the hidapi double, whose virtual reader answers
// at once: a status round trip through the device's threads beside the bare
// hidapi round trip on the same double, and what an open device that nobody
// uses costs in wake-ups.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "api/api.h"
#include "benchsupport.h"
#include "device/hidserialdevice.h"
#include "device/usbidentities.h"
#include "fakehid.h"
#include "hid/report/protocolhandler.h"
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

} // namespace

BENCHMARK_MAIN();
