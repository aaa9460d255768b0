#pragma once

#include <hidapi.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <benchmark/benchmark.h>

#include "device/usbidentities.h"
#include "fakehid.h"
#include "hid/report/report.h"

namespace tvx::bench {

// Counts completions from any thread and waits for them.
class Completions {
public:
    void add()
    {
        std::lock_guard lock(m_mutex);
        ++m_done;
        m_changed.notify_all();
    }
    void waitFor(uint64_t n)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_done = 0;
};

// What the hidapi double served so far.
inline tvx_fakehid_stats fakehidStats()
{
    tvx_fakehid_stats s{};
    tvx_fakehid_get_stats(&s);
    return s;
}

// One request per iteration as bare hidapi calls on the double, to a 96-well
// luminescence reader of its own: a 65-byte write, then reads until the reply
// of the request's id is in. What the library's own round trips stand beside.
inline void rawRoundTrips(benchmark::State &state, tvx::devices::tevrix::hid::hid_report_t request)
{
    using namespace tvx::devices::tevrix::hid;
    constexpr auto kReader = tevrix::device::library::detail::device::USB_DEVICE_IDS[2];
    tvx_fakehid_reset();
    tvx_fakehid_attach("dorv96", "R1");
    hid_device *handle = hid_open(kReader.vid, kReader.pid, L"R1");
    if (handle == nullptr) {
        state.SkipWithError("the double did not open the reader");
        return;
    }
    unsigned char out[kReportSize + 1] = {};
    unsigned char in[kReportSize] = {};
    uint8_t requestNo = 0;
    for (auto _ : state) {
        request.request_info = request_info::make(0x4000, requestNo++, 0);
        std::memcpy(out + 1, &request, kReportSize);
        hid_write(handle, out, sizeof out);
        for (;;) {
            if (hid_read_timeout(handle, in, sizeof in, 1000) <= 0) {
                state.SkipWithError("no answer");
                break;
            }
            if (in[0] == (request.id & 0xFF) && in[1] == (request.id >> 8)) {
                break;
            }
        }
    }
    hid_close(handle);
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace tvx::bench
