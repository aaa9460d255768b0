/*
 * Times how fast the measurement classes turn incoming pages into plates, for one 384-well plate
 * and for a 96-well run over four wavelengths. The pages are built once, before the timed loop.
 * Each round then has three steps: measure() and pump() issue the trigger with the timer stopped,
 * the pages go straight into processIncomingReply() with it running, and reset() ends the request
 * with it stopped again. Callbacks count the finished plates, which shows whether the timed work
 * really completed.
 */
#include <benchmark/benchmark.h>

#include "enginerig.h"
#include "silentlog.h"
#include "hid/report/request/dorv384triggermeasurement.h"
#include "hid/report/request/ovra96triggermeasurement.h"
#include "measurementfirmware.h"

using namespace std::chrono_literals;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report::request;
using tvx::test::EngineRig;
using tvx::test::SilentLog;
using tvx::test::absorbanceValue;

namespace {

// An initialised engine whose reader acknowledges the triggers and sends no
// pages: the benchmark hands the pages to the measurement class itself, so
// the figures are those of decoding and assembling alone.
struct Bench {
    Bench()
    {
        rig.reader().setSupportedReports({0x320, 0x341, 0x500, 0x610});
        rig.initialize();
    }

    // Ends the measurement's request so awaiting requests do not pile up.
    void reset()
    {
        rig.handler().abortCommunication(false, std::nullopt);
        // The abort is followed by a pump so the engine has handled it before the next measure()
        // call.
        rig.pump();
    }

    // Declared before rig, so it is in place during the engine's start-up and outlives its
    // destruction.
    SilentLog silent;
    EngineRig rig;
};

// Builds one page of 12 wells. Bytes 4 to 11 are left to the caller, which writes the field its
// kind of reader needs at byte 4. pagesPerPlate must not be 0, and wellsPerPlate should be 12
// times it for the wells to run on without gaps.
hid_report_t page(uint16_t id, uint8_t number, uint8_t count, std::size_t wellsPerPlate, std::size_t pagesPerPlate)
{
    auto report = makeReport(id);
    writeLe<uint8_t>(report, 2, number);
    writeLe<uint8_t>(report, 3, count);
    for (std::size_t i = 0; i < 12; ++i) {
        // The quotient picks the plate and the remainder the page within it. Page 31 of a 384-well
        // plate with 32 pages starts at 0 * 384 + 31 * 12 = 372 and ends at well 383.
        const std::size_t well = (number / pagesPerPlate) * wellsPerPlate + (number % pagesPerPlate) * 12 + i;
        // Twelve 4-byte values fill bytes 12 to 59, just short of the byte written at 60.
        writeFloatLe(report, 12 + 4 * i, absorbanceValue(well, 405));
    }
    writeLe<uint8_t>(report, 60, 0x01);
    return report;
}

// One 384-well plate: 32 final pages decoded, placed and completed.
void BM_Dorv384Plate(benchmark::State &state)
{
    Bench bench;
    auto &measurement = *bench.rig.handler().requestHandler().registerReport<Dorv384TriggerMeasurement>(bench.rig.handler());
    std::array<bool, 384> wells{};
    wells.fill(true);
    int64_t plates = 0;
    // Counts calls and ignores the flag's value, so a plate counts whether or not its flag is set.
    measurement.addFinalFlagCallback([&](bool) { ++plates; });
    std::vector<hid_report_t> pages;
    for (uint8_t number = 0; number < 32; ++number) {
        auto report = page(REPORT_ID_DORV384_MEASUREMENT, number, 32, 384, 32);
        // The same figure as the 1000us given to measure() below.
        writeLe<uint32_t>(report, 4, 1000);
        pages.push_back(report);
    }
    for (auto _ : state) {
        state.PauseTiming();
        measurement.measure(1000us, 0, wells, std::nullopt);
        bench.rig.pump();
        state.ResumeTiming();
        for (const auto &report : pages) {
            benchmark::DoNotOptimize(measurement.processIncomingReply(report));
        }
        state.PauseTiming();
        bench.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pages.size()));
    // Every iteration must have completed its plate, or the figures mean nothing.
    state.counters["plates"] = static_cast<double>(plates) / static_cast<double>(state.iterations());
    state.SetLabel("items = pages");
}
BENCHMARK(BM_Dorv384Plate);

// A 96-well absorbance run over four wavelengths, one plate of 8 pages each.
void BM_Ovra96MultiWavelengthRun(benchmark::State &state)
{
    Bench bench;
    auto &measurement = *bench.rig.handler().requestHandler().registerReport<Ovra96TriggerMeasurement>(bench.rig.handler());
    const std::array<int16_t, 4> wavelengths{405, 450, 540, 620};
    int64_t plates = 0;
    measurement.addMeasurementReceivedCallback([&](const auto &received) { plates += static_cast<int64_t>(received.size()); });
    std::vector<std::vector<hid_report_t>> runs;
    for (const int16_t wavelength : wavelengths) {
        auto &pages = runs.emplace_back();
        for (uint8_t number = 0; number < 8; ++number) {
            auto report = page(REPORT_ID_OVRA96_MEASUREMENT, number, 8, 96, 8);
            // Only this field differs between the four runs; the well values are the same in each,
            // as page() computes them for 405 throughout.
            writeLe<int16_t>(report, 4, wavelength);
            pages.push_back(report);
        }
    }
    for (auto _ : state) {
        // Each wavelength gets its own trigger and its own reset, so runs[w] must hold the pages
        // built for wavelengths[w].
        for (std::size_t w = 0; w < wavelengths.size(); ++w) {
            state.PauseTiming();
            measurement.measure(wavelengths[w], 0, 1, std::nullopt);
            bench.rig.pump();
            state.ResumeTiming();
            for (const auto &report : runs[w]) {
                benchmark::DoNotOptimize(measurement.processIncomingReply(report));
            }
            state.PauseTiming();
            bench.reset();
            state.ResumeTiming();
        }
    }
    // 4 wavelengths of 8 pages make 32 pages per iteration, as many as the 384-well case.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(wavelengths.size() * 8));
    state.counters["plates"] = static_cast<double>(plates) / static_cast<double>(state.iterations());
    state.SetLabel("items = pages");
}
BENCHMARK(BM_Ovra96MultiWavelengthRun);

} // namespace
