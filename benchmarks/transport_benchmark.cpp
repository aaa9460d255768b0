// The USB transport against the hidapi double, whose virtual reader answers
// at once: what the HID I/O thread moves per second, and beside it the bare
// round trip of hidapi calls on the same double.

#include <memory>

#include <benchmark/benchmark.h>

#include "benchsupport.h"
#include "device/hidworker.h"
#include "device/usbidentities.h"
#include "enginerig.h"
#include "fakehid.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/requestreport.h"
#include "hid/report/response/responsereport.h"
#include "silentlog.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using tvx::test::ProtocolThread;
using tvx::bench::Completions;
using tvx::test::SilentLog;

namespace {

constexpr UsbIdentity kDorv96 = USB_DEVICE_IDS[2];
constexpr int kBatch = 64;

// Batches of data-field reads through the engine, the HID I/O thread and the
// double: each read is one report written and two (acknowledgement, reply) read.
void BM_ReportsThroughHidWorker(benchmark::State &state)
{
    SilentLog silent;
    tvx_fakehid_reset();
    tvx_fakehid_attach("dorv96", "B1");
    ProtocolHandler handler(std::make_unique<ReportHandler<request::RequestReport>>(),
                            std::make_unique<ReportHandler<response::ResponseReport>>(), 0x4000, 1, false);
    auto fields = handler.requestHandler().registerReport<request::DataFields>(handler);
    HidWorker worker(handler, CandidateList{{kDorv96.vid, kDorv96.pid, "B1"}}, false, std::chrono::milliseconds(0));
    ProtocolThread protocol(handler);
    Completions completions;
    handler.initialize(ProtocolHandler::InitializeCallback([&](int) { completions.add(); }));
    completions.waitFor(1);
    uint64_t expected = 1;
    const auto before = tvx::bench::fakehidStats();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            fields->readDataFieldValue(request::DATA_FIELD_LABEL,
                                       ResultCallback([&](Report::ReturnCode, const std::any &, unsigned) {
                                           completions.add();
                                       }));
        }
        expected += kBatch;
        completions.waitFor(expected);
    }
    const auto after = tvx::bench::fakehidStats();
    const auto reports = static_cast<double>(after.writes - before.writes) * 3;
    state.counters["reports_per_s"] = benchmark::Counter(reports, benchmark::Counter::kIsRate);
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReportsThroughHidWorker)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One data-field read as bare hidapi calls on the same double: a 65-byte
// write, then reads until the reply is in.
void BM_RawHidapiRoundTrip(benchmark::State &state)
{
    hid_report_t request = makeReport(REPORT_ID_DATA_READ);
    writeLe<uint16_t>(request, 2, request::DATA_FIELD_LABEL);
    tvx::bench::rawRoundTrips(state, request);
}
BENCHMARK(BM_RawHidapiRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
