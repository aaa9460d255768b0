// The device object against the hidapi double, whose virtual reader answers
// at once: a status round trip through the device's threads beside the bare
// hidapi round trip on the same double, and what an open device that nobody
// uses costs in wake-ups.

#include <hidapi.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "api/api.h"
#include "device/hidserialdevice.h"
#include "device/usbidentities.h"
#include "fakehid.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/status.h"
#include "silentlog.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using tvx::test::SilentLog;

namespace {

constexpr UsbIdentity kDorv96 = USB_DEVICE_IDS[2];

tvx_fakehid_stats stats()
{
    tvx_fakehid_stats s{};
    tvx_fakehid_get_stats(&s);
    return s;
}

// One waiting caller's completion.
class Completion {
public:
    void done()
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    void waitFor(uint64_t n)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_count >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_count = 0;
};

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
    Completion completion;
    uint64_t expected = 0;
    for (auto _ : state) {
        status.request(ResultCallback([&](Report::ReturnCode, const std::any &, unsigned) { completion.done(); }));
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
    tvx_fakehid_reset();
    tvx_fakehid_attach("dorv96", "B2");
    hid_device *handle = hid_open(kDorv96.vid, kDorv96.pid, L"B2");
    if (handle == nullptr) {
        state.SkipWithError("the double did not open the reader");
        return;
    }
    unsigned char out[kReportSize + 1] = {};
    unsigned char in[kReportSize] = {};
    uint8_t requestNo = 0;
    for (auto _ : state) {
        hid_report_t request = makeReport(REPORT_ID_STATUS);
        request.request_info = request_info::make(0x4000, requestNo++, 0);
        std::memcpy(out + 1, &request, kReportSize);
        hid_write(handle, out, sizeof out);
        for (;;) {
            if (hid_read_timeout(handle, in, sizeof in, 1000) <= 0) {
                state.SkipWithError("no answer");
                break;
            }
            if (in[0] == (REPORT_ID_STATUS & 0xFF) && in[1] == (REPORT_ID_STATUS >> 8)) {
                break;
            }
        }
    }
    hid_close(handle);
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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
        const uint64_t readsBefore = stats().reads;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        switches += otherThreadsSwitches() - switchesBefore;
        reads += stats().reads - readsBefore;
    }
    state.counters["wakeups_per_s"] = benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate);
    state.counters["hid_reads_per_s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleDeviceWakeups)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
