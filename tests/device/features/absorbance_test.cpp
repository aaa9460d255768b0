/*
 * Runs the absorbance measurements of a device against a simulated reader, from the wavelength
 * list through calibration to the measured plate. An operation answers through a future, and the
 * tests compare its error code, the reports the host wrote and the record it filled. On the
 * 96-well reader the order matters: the wavelengths are read first, then a calibration accepts
 * listed wavelengths, then a measurement accepts calibrated ones. The solo reader shares the
 * wavelength list for its calibration but measures without either step. Reports are counted since
 * the reader was attached, so several tests take a count first and compare the difference.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "featurefixture.h"
#include "hid/report/request/ovra1triggermeasurement.h"
#include "measurementfirmware.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::test;

namespace {

// Signed because the simulated reader takes its list as int16_t; the results are compared as
// uint16_t.
constexpr std::array<int16_t, 3> kWavelengths{405, 450, 492};

// A 96-well absorbance reader whose wavelengths the feature has read.
class Ovra96 : public FeatureFixture {
protected:
    // The list is placed in the simulated reader here, not yet read by the host. A test that
    // calibrates calls readWavelengths() first, and GatesBeforeAnyTrigger relies on the gap
    // between the two.
    void SetUp() override
    {
        FeatureFixture::SetUp();
        openReader("ovra96");
        ASSERT_TRUE(tvx_fakehid_set_wavelengths(reader, kWavelengths.data(), kWavelengths.size()));
    }

    // Fetches the list through a registry record, since a record from elsewhere is refused. The
    // record itself is not used afterwards: what matters is that the feature now knows the
    // wavelengths. TearDown frees it.
    void readWavelengths()
    {
        auto *list = record(memory().ovra96Wavelengths());
        ASSERT_EQ(measurements().getAbsAvailableWavelengths(list).get(), TEVRIX_ERROR_NONE);
    }

    // A reference of 0 means no reference. Blocking on get() keeps the local config alive until
    // the operation has answered.
    tevrix_error_code initialize(uint16_t signal, uint16_t reference = 0)
    {
        const tevrix_ovra96_single_measurement_config_t config{signal, reference, false};
        return measurements().ovra96InitializeSingleMeasurement(&config).get();
    }

    // The config points into the vector instead of holding the wavelengths, so the vector has to
    // outlive the operation; get() sees to that. An empty vector gives a count of 0.
    tevrix_error_code initializeMultiple(std::vector<uint16_t> wavelengths)
    {
        const tevrix_ovra96_multiple_measurement_config_t config{wavelengths.data(),
                                                                 static_cast<uint32_t>(wavelengths.size()), false};
        return measurements().ovra96InitializeMultipleMeasurement(&config).get();
    }

    // Rows are written to the caller's result, which has to be a registry record. The wavelengths
    // are passed by pointer as in initializeMultiple(), under the same lifetime rule.
    tevrix_error_code measure(std::vector<uint16_t> wavelengths, tevrix_ovra96_multiple_measurement_result_t *result)
    {
        const tevrix_ovra96_multiple_measurement_config_t config{wavelengths.data(),
                                                                 static_cast<uint32_t>(wavelengths.size()), false};
        return measurements().ovra96MultipleMeasure(&config, result).get();
    }

    // Every well of a plate as the reader measured it at the wavelength.
    static void expectPlate(const float *values, uint16_t wavelength)
    {
        // Values are compared exactly, without a tolerance, because both sides come from the same
        // formula of the simulated firmware. The assertion ends the loop at the first wrong well,
        // so a wrong plate gives one message and not 96.
        for (std::size_t well = 0; well < 96; ++well) {
            ASSERT_EQ(values[well], absorbanceValue(well, wavelength)) << "well " << well;
        }
    }
};

// The negative answers count as much as the positive ones: a 96-well absorbance reader must not
// offer the solo, luminescence or filter set operations.
TEST_F(Ovra96, Capabilities)
{
    EXPECT_TRUE(measurements().absAvailableWavelengthsSupported());
    EXPECT_TRUE(measurements().ovra96MeasurementSupported());
    EXPECT_TRUE(measurements().ovra96ModulesSupported());
    EXPECT_FALSE(measurements().ovraSoloMeasurementSupported());
    EXPECT_FALSE(measurements().dorv96MeasurementSupported());
    EXPECT_FALSE(measurements().sivo96AvailableFilterSetsSupported());
}

TEST_F(Ovra96, WavelengthsIntoTheRegistrysRecord)
{
    // The right type but on the stack: the registry does not know it, so it is refused just as
    // null is.
    tevrix_ovra96_wavelengths_t own{};
    EXPECT_EQ(measurements().getAbsAvailableWavelengths(&own).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(measurements().getAbsAvailableWavelengths(nullptr).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    auto *list = record(memory().ovra96Wavelengths());
    EXPECT_EQ(measurements().getAbsAvailableWavelengths(list).get(), TEVRIX_ERROR_NONE);
    ASSERT_EQ(list->count, 3u);
    EXPECT_EQ(std::vector<uint16_t>(list->wavelengths, list->wavelengths + 3), (std::vector<uint16_t>{405, 450, 492}));

    // A new answer replaces the list: a wavelength it lacks is refused.
    const std::array<int16_t, 2> fewer{450, 0};
    // Two entries are sent but the 0 is not listed as a wavelength, so the count below is 1, not
    // 2.
    ASSERT_TRUE(tvx_fakehid_set_wavelengths(reader, fewer.data(), fewer.size()));
    EXPECT_EQ(measurements().getAbsAvailableWavelengths(list).get(), TEVRIX_ERROR_NONE);
    ASSERT_EQ(list->count, 1u);
    EXPECT_EQ(list->wavelengths[0], 450);
    // 405 was in the first list and is missing from the second, while 450 is in both. The check
    // therefore uses the latest answer and not a union of the two.
    EXPECT_EQ(initialize(405), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(initialize(450), TEVRIX_ERROR_NONE);
}

// Walks through the refusals in the order a caller meets them. The trigger count of 0 near the end
// covers all the calls before it: none of these refusals may reach the measuring hardware.
TEST_F(Ovra96, GatesBeforeAnyTrigger)
{
    auto *result = record(memory().ovra96MultipleMeasurementResult());
    tevrix_ovra96_single_measurement_result_t single{};
    const tevrix_ovra96_single_measurement_config_t config{450, 0, false};
    // Nothing read yet: every wavelength is unknown.
    EXPECT_EQ(initialize(450), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(initializeMultiple({450}), TEVRIX_ERROR_INVALID_ARGUMENT);
    // From here 450 is a known wavelength, so the refusals that follow have other causes.
    readWavelengths();
    // Read, not calibrated.
    EXPECT_EQ(measurements().ovra96SingleMeasure(&config, &single).get(), TEVRIX_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(measure({450}, result), TEVRIX_ERROR_NOT_INITIALIZED);
    // With nothing calibrated, an empty measurement is answered like a non-empty one, whereas an
    // empty calibration further down is an invalid argument.
    EXPECT_EQ(measure({}, result), TEVRIX_ERROR_NOT_INITIALIZED);
    // Unknown wavelengths, references, counts and null arrays.
    EXPECT_EQ(initialize(450, 600), TEVRIX_ERROR_INVALID_ARGUMENT);
    // Zero is accepted as a reference, where it means none, but not as the signal.
    EXPECT_EQ(initialize(0), TEVRIX_ERROR_INVALID_ARGUMENT);
    // One unknown wavelength refuses the whole list, although 450 on its own would pass.
    EXPECT_EQ(initializeMultiple({450, 600}), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(initializeMultiple({}), TEVRIX_ERROR_INVALID_ARGUMENT);
    // The count of 2 promises entries that a null array cannot give, so both operations have to
    // refuse before they read through the pointer.
    const tevrix_ovra96_multiple_measurement_config_t nullArray{nullptr, 2, false};
    EXPECT_EQ(measurements().ovra96InitializeMultipleMeasurement(&nullArray).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(measurements().ovra96MultipleMeasure(&nullArray, result).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(measurements().ovra96InitializeSingleMeasurement(nullptr).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    // The slot: undefined, or its read failing.
    ASSERT_TRUE(tvx_fakehid_set_status(reader, 1, 7, 0, 0, 0, 1));
    // The arguments are valid here, so the answer comes from the slot state that was read, still
    // ahead of any trigger.
    EXPECT_EQ(initialize(450), TEVRIX_ERROR_SLOT_UNDEFINED);
    EXPECT_EQ(initializeMultiple({450}), TEVRIX_ERROR_SLOT_UNDEFINED);
    // Restores a usable slot first, so that the next failure comes from the refused status read
    // alone. That refusal covers one read: the calibration with zero entries below reads the slot
    // again and succeeds.
    ASSERT_TRUE(tvx_fakehid_set_status(reader, 1, 1, 0, 0, 0, 1));
    ASSERT_TRUE(tvx_fakehid_nack(reader, REPORT_ID_STATUS, 1, 1));
    EXPECT_EQ(initialize(450), TEVRIX_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(written(REPORT_ID_ABS_TRIGGER), 0u);
    // Only zero entries: the slot is read, nothing calibrated.
    EXPECT_EQ(initializeMultiple({0, 0}), TEVRIX_ERROR_NONE);
    EXPECT_EQ(written(REPORT_ID_ABS_TRIGGER), 0u);
}

TEST_F(Ovra96, SingleCalibrationAndMeasurement)
{
    // Reading the list is what lets both the signal 450 and the reference 405 pass the
    // calibration's check.
    readWavelengths();
    ASSERT_EQ(initialize(450, 405), TEVRIX_ERROR_NONE);
    const tevrix_ovra96_single_measurement_config_t config{450, 405, true};
    tevrix_ovra96_single_measurement_result_t result{};
    ASSERT_EQ(measurements().ovra96SingleMeasure(&config, &result).get(), TEVRIX_ERROR_NONE);
    // The reference does not change the expected values: the result is the plate at the signal
    // wavelength, 450.
    expectPlate(result.values, 450);
    // trigger_flag true asks the device for flags 2.
    EXPECT_EQ(lastWritten(REPORT_ID_ABS_TRIGGER).at(7), 2);
    // The reference alone was calibrated with it.
    const tevrix_ovra96_single_measurement_config_t reference{405, 0, false};
    EXPECT_EQ(measurements().ovra96SingleMeasure(&reference, &result).get(), TEVRIX_ERROR_NONE);
    // The same byte of the report as above: trigger_flag false sends 1 where true sent 2.
    EXPECT_EQ(lastWritten(REPORT_ID_ABS_TRIGGER).at(7), 1);
    expectPlate(result.values, 405);
    // 492 is in the reader's list but in no calibration, which separates NOT_INITIALIZED from the
    // INVALID_ARGUMENT an unlisted wavelength gets.
    const tevrix_ovra96_single_measurement_config_t uncalibrated{492, 0, false};
    EXPECT_EQ(measurements().ovra96SingleMeasure(&uncalibrated, &result).get(), TEVRIX_ERROR_NOT_INITIALIZED);
}

TEST_F(Ovra96, ACalibrationTheStatusDisagreesWithCalibratesNothing)
{
    readWavelengths();
    ASSERT_EQ(initialize(450), TEVRIX_ERROR_NONE);
    // The status changes after a good calibration of 450, so the next one is contradicted by the
    // device although its wavelength is valid.
    ASSERT_TRUE(tvx_fakehid_set_status(reader, 0, 0, 0, 0, 0, 1));
    EXPECT_EQ(initialize(492), TEVRIX_ERROR_REQUEST_FAILED);
    // A failed single calibration leaves nothing calibrated.
    const tevrix_ovra96_single_measurement_config_t config{450, 0, false};
    tevrix_ovra96_single_measurement_result_t result{};
    EXPECT_EQ(measurements().ovra96SingleMeasure(&config, &result).get(), TEVRIX_ERROR_NOT_INITIALIZED);
}

TEST_F(Ovra96, MultipleCalibrationAndMeasurement)
{
    // Builds up the calibrated set in two steps: 405 from the single calibration, then 450 and 492
    // from the multiple one, which adds to the set instead of replacing it.
    readWavelengths();
    ASSERT_EQ(initialize(405), TEVRIX_ERROR_NONE);
    // Zero entries skipped; the single calibration's wavelength stays.
    ASSERT_EQ(initializeMultiple({450, 0, 492}), TEVRIX_ERROR_NONE);
    auto *result = record(memory().ovra96MultipleMeasurementResult());
    // Rows follow the order of the request and close up over the zero: {492, 0, 405, 450} gives
    // row 0 for 492, row 1 for 405 and row 2 for 450, with a count of 3.
    ASSERT_EQ(measure({492, 0, 405, 450}, result), TEVRIX_ERROR_NONE);
    ASSERT_EQ(result->count, 3u);
    expectPlate(result->values[0], 492);
    expectPlate(result->values[1], 405);
    expectPlate(result->values[2], 450);

    // A second measurement replaces the rows.
    ASSERT_EQ(measure({450}, result), TEVRIX_ERROR_NONE);
    // The count falls from 3 to 1, so rows left from the earlier measurement are no longer part of
    // the result.
    ASSERT_EQ(result->count, 1u);
    expectPlate(result->values[0], 450);
    // Only zero entries: no rows.
    EXPECT_EQ(measure({0}, result), TEVRIX_ERROR_NONE);
    EXPECT_EQ(result->count, 0u);

    // A single calibration drops the multiple one's wavelengths.
    ASSERT_EQ(initialize(405), TEVRIX_ERROR_NONE);
    EXPECT_EQ(measure({450}, result), TEVRIX_ERROR_NOT_INITIALIZED);
}

TEST_F(Ovra96, MultipleResultOnlyFromTheRegistry)
{
    readWavelengths();
    // 450 is calibrated first, so that the record or the missing config is the one thing wrong
    // with the calls below.
    ASSERT_EQ(initialize(450), TEVRIX_ERROR_NONE);
    tevrix_ovra96_multiple_measurement_result_t own{};
    EXPECT_EQ(measure({450}, &own), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(measure({450}, nullptr), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(measurements().ovra96MultipleMeasure(nullptr, record(memory().ovra96MultipleMeasurementResult())).get(),
              TEVRIX_ERROR_INVALID_ARGUMENT);
}

TEST_F(Ovra96, AMeasurementWithoutDataAnswersGeneric)
{
    readWavelengths();
    ASSERT_EQ(initializeMultiple({450, 492}), TEVRIX_ERROR_NONE);
    tevrix_ovra96_single_measurement_result_t single{};
    // A marker that no measurement here would leave behind: finding -1 again afterwards shows that
    // the failed call did not touch the caller's result.
    single.values[0] = -1;
    const tvx_fakehid_measurement_faults faults{false, true, -1};
    ASSERT_TRUE(tvx_fakehid_set_measurement_faults(reader, &faults));
    const tevrix_ovra96_single_measurement_config_t config{450, 0, false};
    EXPECT_EQ(measurements().ovra96SingleMeasure(&config, &single).get(), TEVRIX_ERROR_GENERIC);
    EXPECT_EQ(single.values[0], -1);
    auto *result = record(memory().ovra96MultipleMeasurementResult());
    EXPECT_EQ(measure({450, 492}, result), TEVRIX_ERROR_GENERIC);
    // The failure comes with the first wavelength, so there is no row to keep.
    EXPECT_EQ(result->count, 0u);
}

TEST_F(Ovra96, AFailedMeasurementKeepsTheRowsBeforeIt)
{
    readWavelengths();
    // Both wavelengths have to be calibrated, or the measurement would be refused before its first
    // trigger.
    ASSERT_EQ(initializeMultiple({450, 492}), TEVRIX_ERROR_NONE);
    auto *result = record(memory().ovra96MultipleMeasurementResult());
    // The reader leaves as the second trigger arrives.
    ASSERT_TRUE(tvx_fakehid_unplug_on_report(reader, REPORT_ID_ABS_TRIGGER, 2, false));
    EXPECT_EQ(measure({450, 492}, result), TEVRIX_ERROR_REQUEST_FAILED);
    // The first trigger was answered and its row for 450 stays valid although the call as a whole
    // reports a failure. A caller has to look at count and not just at the error code.
    ASSERT_EQ(result->count, 1u);
    expectPlate(result->values[0], 450);
}

TEST_F(Ovra96, Modules)
{
    // Removes whatever modules the reader starts with, so that the count of 2 below stands for the
    // two added here.
    ASSERT_TRUE(tvx_fakehid_clear_modules(reader));
    ASSERT_TRUE(tvx_fakehid_add_module(reader, 0, "R-405", "SN-1", "2024-01-02", 405, 95, 12));
    ASSERT_TRUE(tvx_fakehid_add_module(reader, 3, "R-450", "SN-2", "2024-02-03", 450, 100, 14));
    auto *modules = record(memory().ovra96Modules());
    tevrix_ovra96_modules_t own{};
    EXPECT_EQ(measurements().ovra96GetModules(&own).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(measurements().ovra96GetModules(modules).get(), TEVRIX_ERROR_NONE);
    // Slots 0 and 3 are filled, and the records are packed without gaps: index 1 holds the module
    // of slot 3. The slot has to be taken from slot_index, not from the position in the array.
    ASSERT_EQ(modules->count, 2u);
    EXPECT_EQ(modules->modules[0].slot_index, 0);
    EXPECT_STREQ(modules->modules[0].ref_number, "R-405");
    EXPECT_STREQ(modules->modules[0].serial_number, "SN-1");
    EXPECT_STREQ(modules->modules[0].production_date, "2024-01-02");
    EXPECT_EQ(modules->modules[0].wavelength, 405);
    EXPECT_EQ(modules->modules[0].fwhm, 95);
    EXPECT_EQ(modules->modules[0].ampacity, 12);
    EXPECT_EQ(modules->modules[1].slot_index, 3);
    EXPECT_STREQ(modules->modules[1].serial_number, "SN-2");
    EXPECT_EQ(modules->modules[1].wavelength, 450);

    // The set-up reads the same pages and changes no record.
    const std::size_t reads = written(REPORT_ID_ABS_MODULE_DATA);
    EXPECT_EQ(measurements().ovra96SetupModules().get(), TEVRIX_ERROR_NONE);
    // Compared with the count before the call, because ovra96GetModules() has already written
    // requests of the same id. One more request and no set-up report show that the device is asked
    // but not changed.
    EXPECT_EQ(written(REPORT_ID_ABS_MODULE_DATA), reads + 1);
    EXPECT_EQ(written(REPORT_ID_ABS_MODULE_SETUP), 0u);
    EXPECT_EQ(modules->count, 2u);
    EXPECT_STREQ(modules->modules[1].ref_number, "R-450");

    // Code 4 means the read was abandoned; other refusals are failures.
    ASSERT_TRUE(tvx_fakehid_nack(reader, REPORT_ID_ABS_MODULE_DATA, 4, 1));
    EXPECT_EQ(measurements().ovra96GetModules(modules).get(), TEVRIX_ERROR_REQUEST_ABANDONED);
    ASSERT_TRUE(tvx_fakehid_nack(reader, REPORT_ID_ABS_MODULE_DATA, 2, 1));
    EXPECT_EQ(measurements().ovra96GetModules(modules).get(), TEVRIX_ERROR_REQUEST_FAILED);
    // Both refused reads leave the two records of the last good read in place.
    EXPECT_EQ(modules->count, 2u);
}

// Fixes the order of the checks on a reader that is gone: 600 is still an invalid argument and an
// uncalibrated 450 still not initialised. The missing connection is reported once the earlier
// checks pass, as for calibrating 450.
TEST_F(Ovra96, NotConnectedAfterTheArguments)
{
    readWavelengths();
    auto *result = record(memory().ovra96MultipleMeasurementResult());
    auto *list = record(memory().ovra96Wavelengths());
    loseTransport();
    EXPECT_EQ(initialize(450), TEVRIX_ERROR_NOT_CONNECTED);
    EXPECT_EQ(initialize(600), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(measure({450}, result), TEVRIX_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(measurements().getAbsAvailableWavelengths(list).get(), TEVRIX_ERROR_NOT_CONNECTED);
    EXPECT_EQ(measurements().ovra96GetModules(nullptr).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(measurements().ovra96SetupModules().get(), TEVRIX_ERROR_NOT_CONNECTED);
}

// A solo reader that offers the same wavelengths. Set-up waits for the data write that opening
// causes; if it arrived later, it would disturb the write counts taken in the tests.
class OvraSolo : public FeatureFixture {
protected:
    void SetUp() override
    {
        FeatureFixture::SetUp();
        openReader("ovrasolo");
        ASSERT_TRUE(tvx_fakehid_set_wavelengths(reader, kWavelengths.data(), kWavelengths.size()));
        // Opening switched auto mode off.
        ASSERT_TRUE(eventually([this] { return written(REPORT_ID_DATA_WRITE) == 1; }));
    }
};

TEST_F(OvraSolo, CalibrationSwitchesAutoModeAroundIt)
{
    EXPECT_TRUE(measurements().ovraSoloMeasurementSupported());
    EXPECT_FALSE(measurements().ovra96MeasurementSupported());
    // 450 is offered by the reader but not yet read by the host, so it is refused until the list
    // has been fetched.
    EXPECT_EQ(measurements().ovraSoloInitializeMeasurement(450).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    auto *list = record(memory().ovra96Wavelengths());
    ASSERT_EQ(measurements().getAbsAvailableWavelengths(list).get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(measurements().ovraSoloInitializeMeasurement(600).get(), TEVRIX_ERROR_INVALID_ARGUMENT);

    const std::size_t fieldWrites = written(REPORT_ID_DATA_WRITE);
    EXPECT_EQ(measurements().ovraSoloInitializeMeasurement(450).get(), TEVRIX_ERROR_NONE);
    // Two field writes frame the one trigger: auto mode goes on before the calibration and off
    // again after it.
    EXPECT_EQ(written(REPORT_ID_DATA_WRITE), fieldWrites + 2);
    EXPECT_EQ(written(REPORT_ID_ABS_TRIGGER), 1u);
    // The calibration trigger: 450 nm, is_ref set.
    const auto trigger = lastWritten(REPORT_ID_ABS_TRIGGER);
    // The wavelength is sent low byte first: 450 is 0x01C2, so byte 2 holds 194 and byte 3 holds
    // 1, and 194 + 256 gives 450.
    EXPECT_EQ(trigger.at(2) | trigger.at(3) << 8, 450);
    EXPECT_NE(trigger.at(6), 0);

    // A status after it that is not initialised: refused.
    ASSERT_TRUE(tvx_fakehid_set_status(reader, 0, 0, 0, 0, 0, 1));
    // The device took the trigger, yet the calibration fails, because the status read afterwards
    // has to confirm it.
    EXPECT_EQ(measurements().ovraSoloInitializeMeasurement(450).get(), TEVRIX_ERROR_REQUEST_FAILED);
    // A calibration the device refuses leaves auto mode on: one write only.
    const std::size_t before = written(REPORT_ID_DATA_WRITE);
    ASSERT_TRUE(tvx_fakehid_nack(reader, REPORT_ID_ABS_TRIGGER, 3, 1));
    EXPECT_EQ(measurements().ovraSoloInitializeMeasurement(450).get(), TEVRIX_ERROR_REQUEST_FAILED);
    EXPECT_EQ(written(REPORT_ID_DATA_WRITE), before + 1);
}

TEST_F(OvraSolo, OpticalDensity)
{
    float value = 0;
    // The result pointer is the one argument checked here; the wavelength is passed on as it is.
    EXPECT_EQ(measurements().ovraSoloMeasure(450, nullptr).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    // Any wavelength: the device decides; so does a device that says it is
    // not initialised.
    ASSERT_TRUE(tvx_fakehid_set_status(reader, 0, 0, 0, 0, 0, 1));
    ASSERT_TRUE(tvx_fakehid_set_sample_reading(reader, 500, 800, 1000, 1000));
    EXPECT_EQ(measurements().ovraSoloMeasure(777, &value).get(), TEVRIX_ERROR_NONE);
    // The expected value comes from the library's own formula with the same four readings. The
    // test thus shows that the readings arrive in the right order, not that the formula is
    // correct.
    const auto expected = report::request::Ovra1TriggerMeasurement::opticalDensity(500, 800, 1000, 1000);
    EXPECT_FLOAT_EQ(value, expected.od);
    EXPECT_EQ(lastWritten(REPORT_ID_ABS_TRIGGER).at(7), 1);
    // The state read failing answers its code before any trigger.
    ASSERT_TRUE(tvx_fakehid_nack(reader, REPORT_ID_STATUS, 2, 1));
    EXPECT_EQ(measurements().ovraSoloMeasure(450, &value).get(), TEVRIX_ERROR_REQUEST_FAILED);
    // Still the trigger of the measurement at 777: the failed status read ended the second call
    // before it wrote one.
    EXPECT_EQ(written(REPORT_ID_ABS_TRIGGER), 1u);
    loseTransport();
    EXPECT_EQ(measurements().ovraSoloMeasure(450, &value).get(), TEVRIX_ERROR_NOT_CONNECTED);
}

} // namespace
