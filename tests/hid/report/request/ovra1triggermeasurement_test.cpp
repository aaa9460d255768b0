/*
 * Drives a single-value absorbance measurement against simulated firmware and checks what the
 * caller, the observers and the log receive. The fixture adds a status and a trigger command to
 * one rig; a test sets the readings, starts a measurement through the AbsTriggerMeasurement
 * interface and pumps the engine until the recorder holds an answer. Success carries a float
 * density, or a status record after a calibration, so the tests look at the type inside std::any
 * as well as at the code.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "hid/report/request/ovra1status.h"
#include "hid/report/request/ovra1triggermeasurement.h"
#include "measurementrig.h"

namespace {

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report::request;
using tvx::test::CallbackRecorder;
using tvx::test::LogCapture;
using tvx::test::MeasurementRig;
using tvx::test::Ovra1Firmware;
using ReturnCode = tvx::devices::tevrix::hid::report::Report::ReturnCode;

class Ovra1Measurement : public ::testing::Test {
protected:
    // After the first answer the engine is pumped once more, so that a second, unwanted one would
    // show up in the count. With no answer at all the expectation fails and a placeholder Timeout
    // call is returned, which avoids front() on an empty vector.
    CallbackRecorder::Call measureOnce()
    {
        CallbackRecorder recorder;
        absorbance.measure(405, 0, 1, recorder.callback());
        EXPECT_TRUE(rig.waitFor(recorder));
        rig.engine().pump();
        EXPECT_EQ(recorder.size(), 1U);
        const auto calls = recorder.calls();
        return calls.empty() ? CallbackRecorder::Call{ReturnCode::Timeout, {}, 0} : calls.front();
    }

    LogCapture log;
    // Has to stand above the commands and the firmware: members are built top down, and those are
    // made from the rig.
    MeasurementRig rig;
    Ovra1Status &status = rig.add<Ovra1Status>();
    Ovra1TriggerMeasurement &measurement = rig.add<Ovra1TriggerMeasurement>();
    AbsTriggerMeasurement &absorbance = measurement;
    Ovra1Firmware firmware{rig.reader()};
};

TEST_F(Ovra1Measurement, ANewMeasurementEndsTheEarlierAndTakesOnlyItsOwnReading)
{
    const auto call = rig.replaceHeldMeasurement(
        REPORT_ID_ABS_TRIGGER, 1, [&](auto &&callback) { absorbance.measure(405, 0, 1, std::move(callback)); },
        [&](auto &&callback) {
            // Changed as the second measurement starts, so the expected density, -log10(0.25 /
            // 0.8) or about 0.505, belongs to that one alone.
            firmware.setReadings(0, {250, 800, 1000, 1000});
            absorbance.measure(450, 0, 1, std::move(callback));
        });
    EXPECT_EQ(call.code, ReturnCode::Success);
    const auto *result = std::any_cast<AbsMeasurementResult>(&call.data);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->index(), 0U);
    EXPECT_FLOAT_EQ(std::get<0>(*result), static_cast<float>(-std::log10(0.25 / 0.8)));
}

TEST_F(Ovra1Measurement, TransientReadingsThenTheFinalDensity)
{
    std::vector<std::pair<float, bool>> observed;
    std::vector<std::string> lines;
    measurement.addMeasurementReceivedCallback(
        [&](Ovra1TriggerMeasurement::Ovra1MeasuremetResult result, bool final) { observed.emplace_back(result.od, final); });
    measurement.addMeasurementLineReceivedCallback(this, [&](const std::string &line) { lines.push_back(line); });
    firmware.setReadings(2, {500, 800, 1000, 1000});
    const auto call = measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Success);
    const auto result = std::any_cast<AbsMeasurementResult>(call.data);
    ASSERT_EQ(result.index(), 0U);
    EXPECT_FLOAT_EQ(std::get<0>(result), static_cast<float>(-std::log10(0.5 / 0.8)));
    // Two transient readings and the final one make three calls; the flag is set on the last and
    // clear on the one before it.
    ASSERT_EQ(observed.size(), 3U);
    EXPECT_FALSE(observed[1].second);
    EXPECT_TRUE(observed[2].second);
    EXPECT_EQ(log.count(HidLogLevel::Info, "Transient measurement received:"), 4U);
    EXPECT_EQ(log.count(HidLogLevel::Info, "Final measurement received: 0.204 OD"), 2U);
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[5], "data_signal = 500\tdata_signal_zero = 1000\tdata_reference =800\tdata_reference_zero =1000"
                        "\tduration_ms=700\twavelenth=405\trawData=16909060 33818120 50727180 67636240");
    measurement.removeMeasurementLineReceivedCallback(this);
}

TEST_F(Ovra1Measurement, InvalidFinalReadingStillFinishes)
{
    // ref0 is a divisor, so the density is NaN. The caller still gets Success and has to test the
    // value itself.
    firmware.setReadings(0, {.sig = 500, .ref = 800, .sig0 = 1000, .ref0 = 0});
    const auto call = measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Success);
    EXPECT_TRUE(std::isnan(std::get<0>(std::any_cast<AbsMeasurementResult>(call.data))));
    EXPECT_EQ(log.count(HidLogLevel::Info, "Invalid measurement received, divisor is zero."), 2U);
}

TEST_F(Ovra1Measurement, CalibrationIsAnsweredByTheStatus)
{
    CallbackRecorder recorder;
    absorbance.calibrate(405, 0, 0, recorder.callback());
    ASSERT_TRUE(rig.waitFor(recorder));
    const auto call = recorder.calls().front();
    EXPECT_EQ(call.code, ReturnCode::Success);
    EXPECT_NE(std::any_cast<Status::StatusResult>(&call.data), nullptr);
    // Byte 6 tells a calibration trigger from a measurement.
    EXPECT_EQ(readLe<uint8_t>(rig.reader().received(REPORT_ID_ABS_TRIGGER).at(0), 6), 1);
}

} // namespace
