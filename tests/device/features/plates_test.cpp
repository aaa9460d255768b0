/*
 * Checks plate measurements from the configuration to the values of the wells. The configured time
 * is turned into microseconds, checked against what the trigger can carry, sent, and the result
 * compared with luminescenceValue or fluorescenceValue, which give the value expected for a well
 * and its settings. Refused configurations must not send a trigger, and failed measurements must
 * leave the result as it was. Fluorescence also needs an order: the list of filter sets has to be
 * read before a measurement may name one of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "featurefixture.h"
#include "measurementfirmware.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::test;
using namespace std::chrono_literals;

namespace {

using Microseconds = HidMeasurements::Microseconds;

// The integration time the last luminescence trigger carried, in microseconds.
uint32_t triggeredIntegration(const std::vector<uint8_t> &trigger)
{
    // Bytes 2 to 5 hold the time with the lowest byte first: 100000 is 0x000186A0 and arrives as
    // A0 86 01 00. The top byte is made unsigned before its shift, since from 0x80 on it would
    // reach the sign bit of an int. at() throws on a trigger that is too short or was never
    // written.
    return static_cast<uint32_t>(trigger.at(2) | trigger.at(3) << 8 | trigger.at(4) << 16) |
           static_cast<uint32_t>(trigger.at(5)) << 24;
}

template <typename Config>
Config configOf(tevrix_integration_time choice, uint32_t customMs)
{
    // The braces zero the structure, so no well is selected until a test does so.
    Config config{};
    config.integration_time = choice;
    config.custom_integration_time_ms = customMs;
    return config;
}

// The choice is a plain number, so that the table can also hold values the enumeration does not
// name, such as 7.
struct IntegrationCase {
    uint32_t choice;
    uint32_t customMs;
    Microseconds expected;
};

TEST(IntegrationTime, FromTheConfiguration)
{
    // Choices outside the known ones fall back to 2 s, and the custom time counts only for choice
    // 3, so the 7 in the first row is ignored. 49 ms comes through unchanged: the lower limit is
    // not applied here but when measuring. The largest custom time needs 64 bits, as 4294967295 ms
    // are 4294967295000 microseconds.
    for (const auto &c : {IntegrationCase{0, 7, 100ms}, IntegrationCase{1, 0, 2s}, IntegrationCase{2, 0, 20s},
                          IntegrationCase{7, 0, 2s}, IntegrationCase{0xFFFFFFFFU, 0, 2s}, IntegrationCase{3, 49, 49ms},
                          IntegrationCase{3, 50, 50ms},
                          IntegrationCase{3, 0xFFFFFFFFU, Microseconds(4'294'967'295'000LL)}}) {
        SCOPED_TRACE(c.choice);
        const auto choice = static_cast<tevrix_integration_time>(c.choice);
        const auto dorv96 = configOf<tevrix_dorv96_measurement_config_t>(choice, c.customMs);
        const auto dorv384 = configOf<tevrix_dorv384_measurement_config_t>(choice, c.customMs);
        const auto sivo96 = configOf<tevrix_sivo96_measurement_config_t>(choice, c.customMs);
        // The three configuration types must convert alike, so they share one expected value.
        EXPECT_EQ(HidMeasurements::toIntegrationTime(&dorv96), c.expected);
        EXPECT_EQ(HidMeasurements::toIntegrationTime(&dorv384), c.expected);
        EXPECT_EQ(HidMeasurements::toIntegrationTime(&sivo96), c.expected);
    }
}

using Luminescence = FeatureFixture;

TEST_F(Luminescence, EveryWellAtTheIntegrationAsked)
{
    openReader("dorv96");
    EXPECT_TRUE(measurements().dorv96MeasurementSupported());
    EXPECT_FALSE(measurements().dorv384MeasurementSupported());
    EXPECT_FALSE(measurements().sivo96MeasurementSupported());
    struct Case {
        uint32_t choice;
        uint32_t customMs;
        uint32_t microseconds;
    };
    // 1003 ms must arrive as 1003000 microseconds, neither rounded nor replaced by one of the
    // fixed times.
    for (const Case c : {Case{0, 0, 100'000}, Case{1, 0, 2'000'000}, Case{2, 0, 20'000'000}, Case{7, 0, 2'000'000},
                         Case{3, 50, 50'000}, Case{3, 1'003, 1'003'000}}) {
        SCOPED_TRACE(c.microseconds);
        auto config = configOf<tevrix_dorv96_measurement_config_t>(static_cast<tevrix_integration_time>(c.choice),
                                                                    c.customMs);
        // No well selected is sent as it is.
        tevrix_dorv96_measurement_result_t result{};
        ASSERT_EQ(measurements().dorv96Measure(&config, &result).get(), TEVRIX_ERROR_NONE);
        EXPECT_EQ(triggeredIntegration(lastWritten(REPORT_ID_LUM_TRIGGER)), c.microseconds);
        for (std::size_t well = 0; well < 96; ++well) {
            // Stops at the first wrong well instead of reporting up to 96 of them.
            ASSERT_EQ(result.values[well], luminescenceValue(well, 96, c.microseconds)) << "well " << well;
        }
    }
}

TEST_F(Luminescence, IntegrationTimesNoTriggerCanCarry)
{
    openReader("dorv384");
    tevrix_dorv96_measurement_result_t result96{};
    tevrix_dorv384_measurement_result_t result384{};
    // Below 50 ms, or beyond the trigger's 32 bits of microseconds.
    for (const uint32_t customMs : {49U, 4'294'968U, 0xFFFFFFFFU}) {
        // 4294968 ms are 4294968000 microseconds, just above the 32-bit limit of 4294967295;
        // 4294967 ms would still fit. 0xFFFFFFFF ms would show a product that wraps before it is
        // checked.
        SCOPED_TRACE(customMs);
        const auto config96 = configOf<tevrix_dorv96_measurement_config_t>(TEVRIX_INTEGRATION_TIME_CUSTOM, customMs);
        const auto config384 = configOf<tevrix_dorv384_measurement_config_t>(TEVRIX_INTEGRATION_TIME_CUSTOM, customMs);
        EXPECT_EQ(measurements().dorv96Measure(&config96, &result96).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(measurements().dorv384Measure(&config384, &result384).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    // The refusal has to come before anything is sent, for either plate size.
    EXPECT_EQ(written(REPORT_ID_LUM_TRIGGER), 0u);
    EXPECT_EQ(written(REPORT_ID_DORV384_TRIGGER), 0u);
    // A valid time, so that the null pointer is the only reason left to refuse.
    const auto config = configOf<tevrix_dorv96_measurement_config_t>(TEVRIX_INTEGRATION_TIME_100_MS, 0);
    EXPECT_EQ(measurements().dorv96Measure(&config, nullptr).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(measurements().dorv96Measure(nullptr, &result96).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
}

TEST_F(Luminescence, ThreeHundredEightyFourWellsAndTheResultFlag)
{
    openReader("dorv384");
    EXPECT_TRUE(measurements().dorv96MeasurementSupported());
    EXPECT_TRUE(measurements().dorv384MeasurementSupported());
    auto *result = record(memory().dorv384MeasurementResult());
    auto config = configOf<tevrix_dorv384_measurement_config_t>(TEVRIX_INTEGRATION_TIME_100_MS, 0);
    // The last well of the plate, at the upper edge of the array.
    config.wells[383] = true;
    for (const bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        const tvx_fakehid_measurement_faults faults{flag, false, -1};
        ASSERT_TRUE(tvx_fakehid_set_measurement_faults(reader, &faults));
        // Starts as the opposite of the expected flag, so that both rounds prove it was written.
        result->result_flag = !flag;
        ASSERT_EQ(measurements().dorv384Measure(&config, result).get(), TEVRIX_ERROR_NONE);
        EXPECT_EQ(result->result_flag, flag);
        for (std::size_t well = 0; well < 384; ++well) {
            ASSERT_EQ(result->values[well], luminescenceValue(well, 384, 100'000)) << "well " << well;
        }
    }
    // The 96-well measurement on the same reader.
    tevrix_dorv96_measurement_result_t result96{};
    // One above the 50 ms minimum; it goes out as 51000 microseconds.
    const auto config96 = configOf<tevrix_dorv96_measurement_config_t>(TEVRIX_INTEGRATION_TIME_CUSTOM, 51);
    ASSERT_EQ(measurements().dorv96Measure(&config96, &result96).get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(result96.values[95], luminescenceValue(95, 96, 51'000));
}

TEST_F(Luminescence, ARefusedMeasurementLeavesTheResult)
{
    openReader("dorv96");
    tevrix_dorv96_measurement_result_t result{};
    // A marker no successful measurement is expected to leave here, so it shows whether the result
    // was touched.
    result.values[0] = -1;
    const auto config = configOf<tevrix_dorv96_measurement_config_t>(TEVRIX_INTEGRATION_TIME_100_MS, 0);
    ASSERT_TRUE(tvx_fakehid_nack(reader, REPORT_ID_LUM_TRIGGER, 2, 1));
    EXPECT_EQ(measurements().dorv96Measure(&config, &result).get(), TEVRIX_ERROR_REQUEST_FAILED);
    EXPECT_EQ(result.values[0], -1);
    loseTransport();
    EXPECT_EQ(measurements().dorv96Measure(&config, &result).get(), TEVRIX_ERROR_NOT_CONNECTED);
}

// Opens a sivo96 with one filter set added and a record for the list, but does not read the list;
// each test decides when that happens.
class Fluorescence : public FeatureFixture {
protected:
    void SetUp() override
    {
        // The base has to be set up before openReader can be used. An ASSERT that fails in SetUp
        // keeps the test body from running.
        FeatureFixture::SetUp();
        openReader("sivo96");
        ASSERT_TRUE(tvx_fakehid_add_filter_set(reader, 4, 365, 380, 450, 460));
        sets = record(memory().sivo96FilterSets());
    }

    // Builds a configuration that is valid once the list was read: one well is selected, because
    // unlike luminescence this measurement refuses an empty selection.
    static tevrix_sivo96_measurement_config_t config(uint8_t filterSet, uint32_t customMs = 100)
    {
        auto made = configOf<tevrix_sivo96_measurement_config_t>(TEVRIX_INTEGRATION_TIME_CUSTOM, customMs);
        made.filter_set_index = filterSet;
        made.wells[17] = true;
        return made;
    }

    // Points into the registry's memory and is not freed here; null until SetUp has run.
    tevrix_sivo96_filter_sets_t *sets = nullptr;
};

TEST_F(Fluorescence, FilterSetsThenOneSetsPlate)
{
    EXPECT_TRUE(measurements().sivo96AvailableFilterSetsSupported());
    EXPECT_TRUE(measurements().sivo96MeasurementSupported());
    tevrix_sivo96_measurement_result_t result{};
    const auto set4 = config(4);
    // Before the list was read, even a set the device has.
    EXPECT_EQ(measurements().sivo96Measure(&set4, &result).get(), TEVRIX_ERROR_INVALID_ARGUMENT);

    // The reader's own two sets, then the one added.
    ASSERT_EQ(measurements().getSivo96AvailableFilterSets(sets).get(), TEVRIX_ERROR_NONE);
    // Position and index differ: the added set is third in the list but has index 4, and the
    // configuration names the index.
    ASSERT_EQ(sets->count, 3u);
    EXPECT_EQ(sets->filter_sets[0].index, 0);
    EXPECT_EQ(sets->filter_sets[1].index, 1);
    const tevrix_sivo96_filter_set_t &added = sets->filter_sets[2];
    EXPECT_EQ(added.index, 4);
    EXPECT_EQ(added.excitation_nm[0], 365);
    EXPECT_EQ(added.excitation_nm[1], 380);
    EXPECT_EQ(added.measurement_nm[0], 450);
    EXPECT_EQ(added.measurement_nm[1], 460);

    ASSERT_EQ(measurements().sivo96Measure(&set4, &result).get(), TEVRIX_ERROR_NONE);
    for (std::size_t well = 0; well < 96; ++well) {
        ASSERT_EQ(result.values[well], fluorescenceValue(well, 4, 100)) << "well " << well;
    }

    // A second read replaces the list.
    ASSERT_TRUE(tvx_fakehid_add_filter_set(reader, 9, 590, 0, 615, 0));
    ASSERT_EQ(measurements().getSivo96AvailableFilterSets(sets).get(), TEVRIX_ERROR_NONE);
    // 4, not 3 + 4: the second read starts the list anew in the same record.
    EXPECT_EQ(sets->count, 4u);
    const auto set9 = config(9, 2000);
    ASSERT_EQ(measurements().sivo96Measure(&set9, &result).get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(result.values[95], fluorescenceValue(95, 9, 2000));
}

TEST_F(Fluorescence, RefusedConfigurations)
{
    ASSERT_EQ(measurements().getSivo96AvailableFilterSets(sets).get(), TEVRIX_ERROR_NONE);
    tevrix_sivo96_measurement_result_t result{};
    // Differs from the valid configuration only in its one well, so the refusal can only be due to
    // that.
    auto noWell = config(4);
    noWell.wells[17] = false;
    // An unknown set, no well, a custom time below 50 ms or beyond the
    // trigger's 16 bits of milliseconds.
    for (const auto &refused : {config(7), noWell, config(4, 49), config(4, 65'536)}) {
        EXPECT_EQ(measurements().sivo96Measure(&refused, &result).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    }
    // None of the four got as far as a trigger.
    EXPECT_EQ(written(REPORT_ID_FLU_TRIGGER), 0u);
    // 65535 ms is the largest 16-bit number, so this is the last valid time and 65536 above the
    // first invalid one.
    const auto longest = config(4, 65'535);
    EXPECT_TRUE(measurements().isSivo96MeasurementConfigValid(&longest));
    tevrix_sivo96_filter_sets_t own{};
    // Like the device information, the list is only written into a record of the registry.
    EXPECT_EQ(measurements().getSivo96AvailableFilterSets(&own).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
}

// The measurement class refuses a result without the configured set as a
// mismatch before the feature sees it.
TEST_F(Fluorescence, AResultWithoutTheConfiguredSetIsAFailure)
{
    ASSERT_EQ(measurements().getSivo96AvailableFilterSets(sets).get(), TEVRIX_ERROR_NONE);
    // Every page names set 1.
    const tvx_fakehid_measurement_faults faults{false, false, 1};
    ASSERT_TRUE(tvx_fakehid_set_measurement_faults(reader, &faults));
    tevrix_sivo96_measurement_result_t result{};
    result.values[0] = -1;
    const auto set4 = config(4);
    // The list was read and set 4 is in it, so the configuration passes and the failure stems from
    // the answer, which names set 1.
    EXPECT_EQ(measurements().sivo96Measure(&set4, &result).get(), TEVRIX_ERROR_REQUEST_FAILED);
    EXPECT_EQ(result.values[0], -1);
}

using FluorescenceWithoutFilterSets = FeatureFixture;

TEST_F(FluorescenceWithoutFilterSets, StillSupportedAndRefusedByTheRequest)
{
    openReader("sivo96", {REPORT_ID_FLU_FILTER_SET});
    // The support answer does not look at the report; its absence shows only once the list is
    // requested, as NOT_SUPPORTED.
    EXPECT_TRUE(measurements().sivo96AvailableFilterSetsSupported());
    auto *unlisted = record(memory().sivo96FilterSets());
    EXPECT_EQ(measurements().getSivo96AvailableFilterSets(unlisted).get(), TEVRIX_ERROR_NOT_SUPPORTED);
}

} // namespace
