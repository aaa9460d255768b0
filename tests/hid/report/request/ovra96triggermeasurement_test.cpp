/*
 * Measures and calibrates 96-well plates against simulated firmware that sends each result as a
 * sequence of pages. A measurement sends a trigger, collects the pages, checks their order and
 * wavelengths, and answers the caller once with the assembled plates; a broken sequence makes it
 * trigger again with a flag for the last measurement. Calibration uses the same trigger report
 * with another kind byte and answers with a status. Faults set on the fixture's firmware shape the
 * measurement that follows, so a test with several rounds sets them before starting the round.
 */
#include <gtest/gtest.h>

#include "hid/report/request/ovra96status.h"
#include "hid/report/request/ovra96triggermeasurement.h"
#include "hid/report/request/triggerplatemeasurement.h"
#include "commandfirmware.h"
#include "measurementrig.h"

namespace {

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report::request;
using tvx::test::CallbackRecorder;
using tvx::test::LogCapture;
using tvx::test::MeasurementRig;
using tvx::test::Ovra96Firmware;
using tvx::test::absorbanceValue;
using tvx::test::Phase;
using tvx::test::SequenceFaults;
using ReturnCode = tvx::devices::tevrix::hid::report::Report::ReturnCode;
using tvx::devices::tevrix::hid::report::OptionalResultCallback;

constexpr int16_t kSignal = 450;
constexpr int16_t kReference = 620;

// Index 1 of the result holds a list of plates. Wells are numbered through all plates, so well 3
// of plate 1 must equal absorbanceValue(99, wavelength). A failing ASSERT leaves this helper only;
// the calling test runs on.
void expectPlates(const std::any &data, std::size_t plates, int wavelength)
{
    const auto *result = std::any_cast<AbsMeasurementResult>(&data);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->index(), 1U);
    const auto &values = std::get<1>(*result);
    ASSERT_EQ(values.size(), plates);
    for (std::size_t p = 0; p < plates; ++p) {
        for (std::size_t well = 0; well < 96; ++well) {
            ASSERT_EQ(values[p][well], absorbanceValue(p * 96 + well, wavelength)) << p << "/" << well;
        }
    }
}

class Ovra96Measurement : public ::testing::Test {
public:
    // The rig and the other members exist before this body runs, so the reader can be given its
    // command model here. The uptime of 1234 lets a test recognise the status that follows a
    // calibration.
    Ovra96Measurement()
    {
        auto model = std::make_shared<tvx::test::ReaderModel>(tvx::test::ReaderKind::Ovra96);
        model->uptime = 1234;
        tvx::test::installCommandFirmware(rig.reader(), model);
    }

    // The pump after the wait gives a second answer the chance to arrive while the recorder is
    // still alive, and to break the count of one.
    CallbackRecorder::Call run(const std::function<void(OptionalResultCallback &&)> &start)
    {
        CallbackRecorder recorder;
        start(recorder.callback());
        EXPECT_TRUE(rig.waitFor(recorder));
        rig.engine().pump();
        EXPECT_EQ(recorder.size(), 1U) << "exactly one answer";
        const auto calls = recorder.calls();
        return calls.empty() ? CallbackRecorder::Call{ReturnCode::Timeout, {}, 0} : calls.front();
    }
    CallbackRecorder::Call measureOnce(int16_t reference = kReference)
    {
        return run([&](OptionalResultCallback &&callback) { absorbance.measure(kSignal, reference, 2, std::move(callback)); });
    }
    CallbackRecorder::Call calibrateOnce(int16_t signal)
    {
        return run([&](OptionalResultCallback &&callback) { absorbance.calibrate(signal, 0, 0, std::move(callback)); });
    }
    // The is_ref bytes of every trigger the reader took, in order.
    std::vector<int> triggerKinds() const
    {
        std::vector<int> kinds;
        for (const auto &trigger : rig.reader().received(REPORT_ID_ABS_TRIGGER)) {
            kinds.push_back(readLe<uint8_t>(trigger, 6));
        }
        return kinds;
    }

    LogCapture log;
    // Mutable so that the const triggerKinds() can reach the reader. The commands and the firmware
    // below are built from it, so it comes first.
    mutable MeasurementRig rig{3};
    Ovra96Status &status = rig.add<Ovra96Status>();
    Ovra96TriggerMeasurement &measurement = rig.add<Ovra96TriggerMeasurement>();
    AbsTriggerMeasurement &absorbance = measurement;
    Ovra96Firmware firmware{rig.reader()};
};

TEST_F(Ovra96Measurement, ANewMeasurementEndsTheEarlierAndTakesOnlyItsOwnPages)
{
    const auto call = rig.replaceHeldMeasurement(
        REPORT_ID_ABS_TRIGGER, 1,
        [&](auto &&callback) { absorbance.measure(kSignal, kReference, 2, std::move(callback)); },
        [&](auto &&callback) { absorbance.measure(405, 0, 2, std::move(callback)); });
    EXPECT_EQ(call.code, ReturnCode::Success);
    expectPlates(call.data, 1, 405);
}

TEST_F(Ovra96Measurement, EveryWellOfEveryPlateLandsInPlace)
{
    std::vector<std::vector<AbsPlate>> observed;
    measurement.addMeasurementReceivedCallback([&](const auto &plates) { observed.push_back(plates); });
    for (const std::size_t plates : {1U, 2U}) {
        firmware.setPlates(plates);
        const auto call = measureOnce();
        EXPECT_EQ(call.code, ReturnCode::Success);
        expectPlates(call.data, plates, kSignal);
    }
    ASSERT_EQ(observed.size(), 2U);
    EXPECT_EQ(observed[1].size(), 2U);
    // front() is the trigger of the one-plate round. The signal lies in bytes 2 and 3, the
    // reference in 4 and 5, the kind in 6, and the third argument of measure() in 7.
    const auto trigger = rig.reader().received(REPORT_ID_ABS_TRIGGER).front();
    EXPECT_EQ(readLe<int16_t>(trigger, 2), kSignal);
    EXPECT_EQ(readLe<int16_t>(trigger, 4), kReference);
    EXPECT_EQ(readLe<uint8_t>(trigger, 6), 0);
    EXPECT_EQ(readLe<uint8_t>(trigger, 7), 2);
}

TEST_F(Ovra96Measurement, CalibrationOpensAndContinuesRuns)
{
    // Kind 1 opens a calibration run and 2 continues it. Going from 405 to 450 to 620 gives 1, 2,
    // 2, but a repeated wavelength, a failed calibration or a measurement in between makes the
    // next calibration open a new run with 1.
    const struct {
        const char *name;
        std::function<void(Ovra96Measurement &)> steps;
        std::vector<int> kinds;
    } cases[] = {
        {"fresh", [](auto &t) { t.calibrateOnce(405); }, {1}},
        {"another wavelength", [](auto &t) { t.calibrateOnce(405), t.calibrateOnce(450), t.calibrateOnce(620); }, {1, 2, 2}},
        {"the same wavelength", [](auto &t) { t.calibrateOnce(405), t.calibrateOnce(405); }, {1, 1}},
        {"after a failure",
         [](auto &t) {
             t.rig.reader().nack(REPORT_ID_ABS_TRIGGER, 2, "lamp", 1);
             EXPECT_EQ(t.calibrateOnce(405).code, ReturnCode::Nack2);
             t.calibrateOnce(450);
         },
         {1, 1}},
        {"after a measurement", [](auto &t) { t.calibrateOnce(405), t.measureOnce(), t.calibrateOnce(450); }, {1, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The command remembers its run between calls. Without this reset the first 405 of the
        // last case would continue the run opened by the 450 before it and send 2 instead of 1.
        absorbance.clearState();
        rig.reader().clearReceived();
        c.steps(*this);
        EXPECT_EQ(triggerKinds(), c.kinds);
    }
}

TEST_F(Ovra96Measurement, SuccessfulCalibrationAnswersWithTheFollowingStatus)
{
    const auto call = calibrateOnce(405);
    EXPECT_EQ(call.code, ReturnCode::Success);
    const auto *result = std::any_cast<Status::StatusResult>(&call.data);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->upTime, 1234U);
    // The answer is held back until this one status request, sent after the calibration trigger,
    // has its reply.
    EXPECT_EQ(rig.reader().count(REPORT_ID_STATUS), 1U);
}

TEST_F(Ovra96Measurement, LostRepeatedOrReorderedPageIsAskedForAgain)
{
    for (const auto &faults : {SequenceFaults{.skipPage = 2}, SequenceFaults{.repeatPage = 5},
                               SequenceFaults{.swapWithNext = 0}, SequenceFaults{.skipPage = 8}}) {
        rig.reader().clearReceived();
        firmware.setPlates(2);
        firmware.setFaults(faults);
        const auto call = measureOnce();
        EXPECT_EQ(call.code, ReturnCode::Success);
        expectPlates(call.data, 2, kSignal);
        const auto triggers = rig.reader().received(REPORT_ID_ABS_TRIGGER);
        ASSERT_EQ(triggers.size(), 2U);
        // The caller's 2 stays in the byte and one more bit is added, giving 10.
        EXPECT_EQ(readLe<uint8_t>(triggers[1], 7), 2 | 0x08) << "asks for the last measurement";
    }
    // When the fault hits each sequence the command gives up: the first trigger, then
    // kMaxMeasurementResends repeats, then Failed.
    firmware.setFaults({.skipPage = 3, .faultySequences = SequenceFaults::kForever});
    rig.reader().clearReceived();
    EXPECT_EQ(measureOnce().code, ReturnCode::Failed);
    EXPECT_EQ(rig.reader().count(REPORT_ID_ABS_TRIGGER), 1U + kMaxMeasurementResends);
}

TEST_F(Ovra96Measurement, MismatchedWavelengthOnTheLastPageFails)
{
    std::vector<std::size_t> observed;
    measurement.addMeasurementReceivedCallback([&](const auto &plates) { observed.push_back(plates.size()); });
    firmware.setFaults({.mismatchLastPage = true});
    const auto call = measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Failed);
    EXPECT_FALSE(call.data.has_value());
    // Observers are still called, with an empty list, although the caller gets no data.
    EXPECT_EQ(observed, std::vector<std::size_t>{0});
    EXPECT_EQ(rig.errors(), (std::vector<std::pair<int, std::string>>{
                                {0x8001, "com.tevrix.devices-Ovra96-mismatched-absorbance-measurement-report"}}));
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Configured: Signal = 450nm / Reference = 620nm\n\tReceived: Signal = 451nm"),
              2U);
}

TEST_F(Ovra96Measurement, ReferenceBelowOneMatchesAnyMissingReference)
{
    // Both 0 and -1 stand for no reference, so neither may trip the wavelength check that fails
    // the measurement in the test above.
    EXPECT_EQ(measureOnce(0).code, ReturnCode::Success);
    EXPECT_EQ(measureOnce(-1).code, ReturnCode::Success);
}

TEST_F(Ovra96Measurement, DoneFlagInTheMiddleEndsWithoutDataAndStrayPagesAreIgnored)
{
    // A done flag on page 3 closes the measurement early. The code is Success, yet no data comes
    // with it, so a caller has to check has_value() before casting.
    firmware.setFaults({.doneFlagAtPage = 3});
    auto call = measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Success);
    EXPECT_FALSE(call.data.has_value());

    firmware.setFaults({.strayPageAfterCompletion = true});
    call = measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Success);
    expectPlates(call.data, 1, kSignal);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Got unexpected ovra96_measurement_in_t report."), 1U);
}

TEST_F(Ovra96Measurement, PageOfNoAwaitingRequestLeavesTheMeasurementAlone)
{
    // Losing the reply to the trigger leaves the request open, so the test can play the device and
    // send the pages itself.
    rig.reader().dropReplies(REPORT_ID_ABS_TRIGGER, 1);
    CallbackRecorder recorder;
    measurement.measure(kSignal, kReference, 2, recorder.callback());
    rig.engine().pump();
    const auto trigger = rig.reader().received(REPORT_ID_ABS_TRIGGER).at(0);
    auto page = [&](uint8_t number, uint16_t requestInfo, float value) {
        auto report = makeReport(REPORT_ID_OVRA96_MEASUREMENT);
        writeLe<uint8_t>(report, 2, number);
        writeLe<uint8_t>(report, 3, 8);
        writeLe<int16_t>(report, 4, kSignal);
        writeLe<int16_t>(report, 6, kReference);
        // Twelve floats from byte 12 on end at byte 59, just ahead of the byte set at 60. Eight
        // such pages make up the 96 wells.
        for (std::size_t i = 0; i < 12; ++i) {
            writeFloatLe(report, 12 + 4 * i, value);
        }
        writeLe<uint8_t>(report, 60, 0x01);
        report.request_info = requestInfo;
        rig.reader().sendDeviceReport(report);
    };
    const uint16_t foreign = request_info::make(0x4000, request_info::requestNo(trigger.request_info) + 1, 0);
    page(0, trigger.request_info, 1.0F);
    // Sent where page 1 is due: if it were taken, its wells would hold -1 and the real page 1
    // after it would look like a repeat.
    page(1, foreign, -1.0F);
    for (uint8_t number = 1; number < 8; ++number) {
        page(number, trigger.request_info, 1.0F);
    }
    ASSERT_TRUE(rig.waitFor(recorder));
    const auto call = recorder.calls().front();
    EXPECT_EQ(call.code, ReturnCode::Success);
    const auto plates = std::get<1>(std::any_cast<AbsMeasurementResult>(call.data));
    ASSERT_EQ(plates.size(), 1U);
    AbsPlate ones{};
    ones.fill(1.0F);
    EXPECT_EQ(plates[0], ones) << "the foreign page changed no well";
}

TEST_F(Ovra96Measurement, AbortCancelsOnceAndTheNextMeasurementWorks)
{
    // With the reply lost the measurement stays open, so the answer has to come from the abort.
    // The pump after the abort gives a doubled cancellation the chance to appear.
    rig.reader().dropReplies(REPORT_ID_ABS_TRIGGER, 1);
    CallbackRecorder aborted;
    measurement.measure(kSignal, kReference, 2, aborted.callback());
    rig.engine().pump();
    rig.handler().abortCommunication(false, std::nullopt);
    rig.engine().pump();
    ASSERT_EQ(aborted.size(), 1U);
    EXPECT_EQ(aborted.calls().front().code, ReturnCode::Cancelled);

    const auto call = measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Success);
    expectPlates(call.data, 1, kSignal);
}

TEST_F(Ovra96Measurement, PreviewPlatesGoToTheObserversOnly)
{
    std::vector<std::vector<AbsPlate>> previews;
    measurement.addPreviewReceivedCallback([&](const auto &plates) { previews.push_back(plates); });
    firmware.setFaults({.previewSequences = 2});
    const auto call = measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Success);
    expectPlates(call.data, 1, kSignal);
    ASSERT_EQ(previews.size(), 2U);
    // Preview values carry their own phase, so this check and the one on call.data together show
    // that previews and final values are kept apart.
    EXPECT_EQ(previews[1].at(0)[17], absorbanceValue(17, kSignal, Phase::Preview));
}

} // namespace
