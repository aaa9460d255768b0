#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "hid/report/request/dorv96triggermeasurement.h"
#include "hid/report/request/ovra96triggermeasurement.h"
#include "hid/report/request/sivo96triggermeasurement.h"
#include "measurementrig.h"

namespace {

using namespace std::chrono_literals;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report::request;
using tvx::test::CallbackRecorder;
using tvx::test::DeviceThreads;
using tvx::test::LogCapture;
using tvx::test::MeasurementRig;
using ReturnCode = tvx::devices::tevrix::hid::report::Report::ReturnCode;

std::array<bool, 96> allWells()
{
    std::array<bool, 96> wells{};
    wells.fill(true);
    return wells;
}

// Measurements started on a task thread while the protocol and transport
// threads run, some of them aborted from a third thread mid-way: every
// caller hears exactly once, and the engine keeps working.
class MeasurementThreads : public ::testing::Test {
protected:
    void runWithAborts(const std::function<void(tvx::devices::tevrix::hid::report::OptionalResultCallback &&)> &start)
    {
        DeviceThreads threads(rig.handler(), rig.reader());
        CallbackRecorder recorder;
        constexpr std::size_t kRuns = 12;
        for (std::size_t run = 0; run < kRuns; ++run) {
            std::thread task([&] { start(recorder.callback()); });
            if (run % 2 == 1) {
                rig.handler().abortCommunication(false, std::nullopt);
            }
            task.join();
            ASSERT_TRUE(recorder.waitFor(run + 1)) << run;
        }
        EXPECT_EQ(recorder.size(), kRuns);
        // Aborts run in order on the protocol thread; once this one is done
        // none of the earlier ones can reach the last measurement.
        std::promise<void> settled;
        rig.handler().abortCommunication(false, [&settled] { settled.set_value(); });
        settled.get_future().wait();
        CallbackRecorder last;
        start(last.callback());
        ASSERT_TRUE(last.waitFor(1));
        EXPECT_EQ(last.calls().front().code, ReturnCode::Success);
    }

    LogCapture log;
    MeasurementRig rig{3};
};

TEST_F(MeasurementThreads, Luminescence)
{
    auto &measurement = rig.add<Dorv96TriggerMeasurement>();
    tvx::test::LuminescenceFirmware firmware(rig.reader(), 96);
    runWithAborts([&](auto &&callback) { measurement.measure(1000us, 0, allWells(), std::move(callback)); });
}

TEST_F(MeasurementThreads, Fluorescence)
{
    auto &measurement = rig.add<Sivo96TriggerMeasurement>();
    tvx::test::FluorescenceFirmware firmware(rig.reader());
    runWithAborts([&](auto &&callback) { measurement.measure(1000us, {1, 2, 3}, 0, allWells(), std::move(callback)); });
}

TEST_F(MeasurementThreads, Absorbance)
{
    auto &measurement = rig.add<Ovra96TriggerMeasurement>();
    tvx::test::Ovra96Firmware firmware(rig.reader());
    runWithAborts([&](auto &&callback) { measurement.measure(450, 0, 1, std::move(callback)); });
}

} // namespace
