/*
 * Measures fluorescence for one or more filter sets against simulated firmware and checks the
 * triggers sent, the assembled results and the answer to the caller. One measure() call sends a
 * trigger per filter set under a single request number; pages then fill the plates of each set,
 * and the caller is answered once both the data and the acknowledgements are in. Results are keyed
 * by filter set number, not by position in the list. A lost page leads to a repeat of the last
 * trigger, and replacing, clearing or aborting a measurement cancels its callback.
 */
#include <gtest/gtest.h>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/request/sivo96triggermeasurement.h"
#include "measurementrig.h"

namespace {

using namespace std::chrono_literals;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report::request;
using tvx::test::CallbackRecorder;
using tvx::test::FluorescenceFirmware;
using tvx::test::LogCapture;
using tvx::test::MeasurementRig;
using tvx::test::fluorescenceValue;
using tvx::test::Phase;
using tvx::test::SequenceFaults;
using ReturnCode = tvx::devices::tevrix::hid::report::Report::ReturnCode;
using Results = Sivo96TriggerMeasurement::Results;

std::array<bool, 96> allWells()
{
    std::array<bool, 96> wells{};
    wells.fill(true);
    return wells;
}

// The size check catches surplus sets and at() throws on an absent one, so the keys must match
// exactly. Wells run on across plates: well 0 of plate 1 is number 96.
void expectFilterSets(const std::any &data, const std::vector<uint8_t> &sets, std::size_t plates, uint32_t integrationMs)
{
    const auto *results = std::any_cast<Results>(&data);
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->filterSetPlates.size(), sets.size());
    for (const uint8_t set : sets) {
        SCOPED_TRACE(static_cast<int>(set));
        const auto &setPlates = results->filterSetPlates.at(set);
        ASSERT_EQ(setPlates.size(), plates);
        for (std::size_t p = 0; p < plates; ++p) {
            for (std::size_t well = 0; well < 96; ++well) {
                ASSERT_EQ(setPlates[p][well], fluorescenceValue(p * 96 + well, set, integrationMs)) << p << "/" << well;
            }
        }
    }
}

class FluorescenceMeasurement : public ::testing::Test {
protected:
    // The default time is 1500.999 ms because the tests expect 1500: rounding to the nearest
    // millisecond would give 1501 and show up both in the trigger and in the values.
    CallbackRecorder::Call measureOnce(const std::vector<uint8_t> &sets,
                                       std::chrono::microseconds integration = 1'500'999us)
    {
        CallbackRecorder recorder;
        measurement.measure(integration, sets, 0, allWells(), recorder.callback());
        EXPECT_TRUE(rig.waitFor(recorder));
        rig.engine().pump();
        EXPECT_EQ(recorder.size(), 1U) << "exactly one answer";
        const auto calls = recorder.calls();
        return calls.empty() ? CallbackRecorder::Call{ReturnCode::Timeout, {}, 0} : calls.front();
    }

    LogCapture log;
    MeasurementRig rig{3};
    Sivo96TriggerMeasurement &measurement = rig.add<Sivo96TriggerMeasurement>();
    FluorescenceFirmware firmware{rig.reader()};
};

TEST_F(FluorescenceMeasurement, PagesOfEveryFilterSetLandInPlace)
{
    // {7, 1, 12} is unsorted, so sending the triggers in sorted order instead of list order would
    // fail.
    const struct {
        std::vector<uint8_t> sets;
        std::size_t plates;
    } cases[] = {{{3}, 1}, {{1, 2}, 1}, {{7, 1, 12}, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sets.size());
        rig.reader().clearReceived();
        firmware.setPlates(c.plates);
        const auto call = measureOnce(c.sets);
        EXPECT_EQ(call.code, ReturnCode::Success);
        expectFilterSets(call.data, c.sets, c.plates, 1500);

        const auto triggers = rig.reader().received(REPORT_ID_FLU_TRIGGER);
        ASSERT_EQ(triggers.size(), c.sets.size());
        for (std::size_t i = 0; i < triggers.size(); ++i) {
            // Byte 2 is the place in the list, byte 3 its length and byte 4 the set itself: for
            // {7, 1, 12} the second trigger carries 1, 3, 1.
            EXPECT_EQ(readLe<uint8_t>(triggers[i], 2), i);
            EXPECT_EQ(readLe<uint8_t>(triggers[i], 3), c.sets.size());
            EXPECT_EQ(readLe<uint8_t>(triggers[i], 4), c.sets[i]);
            EXPECT_EQ(readLe<uint16_t>(triggers[i], 5), 1500) << "microseconds truncated to milliseconds";
            EXPECT_EQ(request_info::requestNo(triggers[i].request_info),
                      request_info::requestNo(triggers[0].request_info))
                << "one request";
        }
    }
}

TEST_F(FluorescenceMeasurement, ANewMeasurementEndsTheEarlierAndTakesOnlyItsOwnPages)
{
    const auto call = rig.replaceHeldMeasurement(
        REPORT_ID_FLU_TRIGGER, 2,
        [&](auto &&callback) { measurement.measure(1000us, {1, 2}, 0, allWells(), std::move(callback)); },
        [&](auto &&callback) { measurement.measure(1'500'999us, {5}, 0, allWells(), std::move(callback)); });
    EXPECT_EQ(call.code, ReturnCode::Success);
    // The replaced measurement asked for sets 1 and 2 at 1 ms, so its pages match neither the set
    // nor the integration time expected here.
    expectFilterSets(call.data, {5}, 1, 1500);
}

TEST_F(FluorescenceMeasurement, CallerHearsOnceInEveryAcknowledgementAndDataOrder)
{
    const struct {
        const char *name;
        std::function<void(tvx::test::VirtualReader &)> script;
        ReturnCode expected;
    } cases[] = {
        {"in order", [](auto &) {}, ReturnCode::Success},
        {"first ACK after the data", [](auto &r) { r.delayAnswers(REPORT_ID_FLU_TRIGGER, 20ms, 1); },
         ReturnCode::Success},
        {"every ACK twice", [](auto &r) { r.duplicateAcks(REPORT_ID_FLU_TRIGGER, 2); }, ReturnCode::Success},
        {"first trigger NACKed", [](auto &r) { r.nack(REPORT_ID_FLU_TRIGGER, 2, "busy", 1); }, ReturnCode::Nack2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.script(rig.reader());
        const auto call = measureOnce({1, 2});
        EXPECT_EQ(call.code, c.expected);
        // Runs for the NACK case too: the caller gets Nack2 together with the complete data of
        // both sets.
        expectFilterSets(call.data, {1, 2}, 1, 1500);
    }
}

TEST_F(FluorescenceMeasurement, AMissingFilterSetFails)
{
    firmware.setMissingFilterSet(2);
    const auto call = measureOnce({1, 2});
    EXPECT_EQ(call.code, ReturnCode::Failed);
    EXPECT_FALSE(call.data.has_value());
    EXPECT_EQ(rig.errors(), (std::vector<std::pair<int, std::string>>{
                                {0x8001, "com.tevrix.devices-Sivo96-mismatched-fluorescence-measurement-report"}}));
    // The configured indices are printed without a separator, so 12 means sets 1 and 2, not set
    // twelve.
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Configured: Filter indices = 12 \n\tReceived: Filter indices = ; 1"), 2U);
}

TEST_F(FluorescenceMeasurement, LostPageAsksForTheLastTriggerAgainUntilTheCap)
{
    firmware.setFaults({.skipPage = 9});
    auto call = measureOnce({1, 2});
    EXPECT_EQ(call.code, ReturnCode::Success);
    expectFilterSets(call.data, {1, 2}, 1, 1500);
    auto triggers = rig.reader().received(REPORT_ID_FLU_TRIGGER);
    // The call itself sends two triggers; the lost page adds a single one, not a new pair.
    ASSERT_EQ(triggers.size(), 3U);
    EXPECT_EQ(readLe<uint8_t>(triggers[2], 2), 1) << "only the last trigger again";
    EXPECT_EQ(readLe<uint8_t>(triggers[2], 20), 1) << "asking for the last measurement";

    rig.reader().clearReceived();
    // With page 3 doubled in each sequence the cap ends the attempts: two first triggers, then
    // kMaxMeasurementResends single repeats, then Failed.
    firmware.setFaults({.repeatPage = 3, .faultySequences = SequenceFaults::kForever});
    call = measureOnce({1, 2});
    EXPECT_EQ(call.code, ReturnCode::Failed);
    EXPECT_EQ(rig.reader().count(REPORT_ID_FLU_TRIGGER), 2U + kMaxMeasurementResends);
}

TEST_F(FluorescenceMeasurement, RefusesWhatTheTriggerCannotCarry)
{
    // The limits follow from the trigger's fields: a one-byte count ends at 255 and 16 bits of
    // milliseconds at 65535, so 65'536'000 us is one millisecond too long.
    const struct {
        const char *name;
        std::vector<uint8_t> sets;
        std::chrono::microseconds integration;
    } cases[] = {
        {"empty list", {}, 1000us},
        {"more sets than a count byte", std::vector<uint8_t>(256, 1), 1000us},
        {"more milliseconds than 16 bits", {1}, 65'536'000us},
        {"negative time", {1}, -1000us},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal still answers the callback, with Failed and request id 0. No trigger goes out,
        // as the count after the loop shows.
        const auto call = measureOnce(c.sets, c.integration);
        EXPECT_EQ(call.code, ReturnCode::Failed);
        EXPECT_EQ(call.requestId, 0U);
    }
    EXPECT_EQ(rig.reader().count(REPORT_ID_FLU_TRIGGER), 0U);
    EXPECT_EQ(log.count(HidLogLevel::Error, "Measure called without indices list."), 1U);
    // Read before the accepted measurement below, so 30 s is what the refused calls leave in
    // place.
    EXPECT_EQ(rig.handler().awaitingReplyQueue().dataTimeout(REPORT_ID_SIVO96_MEASUREMENT), 30s);
    // 65'535'999 us is cut to 65535 ms, so the extra 999 us do not push it past the limit.
    EXPECT_EQ(measureOnce({4}, 65'535'999us).code, ReturnCode::Success) << "the longest time that fits";
}

TEST_F(FluorescenceMeasurement, ParkedCallbackIsCancelledWhenReplacedOrCleared)
{
    for (const bool byClear : {false, true}) {
        SCOPED_TRACE(byClear ? "clearState" : "new measure");
        // The first trigger's ACK stays out, so the result waits for it.
        rig.reader().delayAnswers(REPORT_ID_FLU_TRIGGER, 1h, 1);
        CallbackRecorder parked;
        measurement.measure(1000us, {1, 2}, 0, allWells(), parked.callback());
        rig.engine().pump();
        // The caller must hear nothing while an acknowledgement is out; an answer now would make
        // the later cancellation a second one.
        ASSERT_EQ(parked.size(), 0U);

        if (byClear) {
            measurement.clearState();
        } else {
            // The delay was set for one answer, so the new measurement gets its acknowledgement
            // without it and finishes normally.
            const auto call = measureOnce({5});
            EXPECT_EQ(call.code, ReturnCode::Success);
            expectFilterSets(call.data, {5}, 1, 1500);
        }
        ASSERT_EQ(parked.size(), 1U);
        EXPECT_EQ(parked.calls().front().code, ReturnCode::Cancelled);
        // Ends whatever is still open from the old request. Its callback was used up by Cancelled
        // and has to stay silent now.
        rig.handler().abortCommunication(false, std::nullopt);
        rig.engine().pump();
        EXPECT_EQ(parked.size(), 1U) << "still exactly one answer";
    }
}

TEST_F(FluorescenceMeasurement, AbortCancelsOnceAndTheNextMeasurementWorks)
{
    // Two filter sets mean two triggers, so both replies are dropped to keep the request open
    // until the abort.
    rig.reader().dropReplies(REPORT_ID_FLU_TRIGGER, 2);
    CallbackRecorder aborted;
    measurement.measure(1000us, {1, 2}, 0, allWells(), aborted.callback());
    rig.engine().pump();
    rig.handler().abortCommunication(false, std::nullopt);
    rig.engine().pump();
    ASSERT_EQ(aborted.size(), 1U);
    EXPECT_EQ(aborted.calls().front().code, ReturnCode::Cancelled);

    const auto call = measureOnce({1, 2});
    EXPECT_EQ(call.code, ReturnCode::Success);
    expectFilterSets(call.data, {1, 2}, 1, 1500);
}

TEST_F(FluorescenceMeasurement, PreviewsReachTheObserversAndStrayPagesAreIgnored)
{
    std::vector<Results> previews;
    measurement.addPreviewReceivedCallback([&](const Results &results) { previews.push_back(results); });
    firmware.setFaults({.strayPageAfterCompletion = true, .previewSequences = 1});
    const auto call = measureOnce({1, 2});
    EXPECT_EQ(call.code, ReturnCode::Success);
    expectFilterSets(call.data, {1, 2}, 1, 1500);
    // One preview sequence covers both filter sets and gives one call, not one per set. Well 95 is
    // the last, so the checks reach the end of a plate.
    ASSERT_EQ(previews.size(), 1U);
    EXPECT_EQ(previews[0].filterSetPlates.at(1).at(0)[3], fluorescenceValue(3, 1, 1500, Phase::Preview));
    EXPECT_EQ(previews[0].filterSetPlates.at(2).at(0)[95], fluorescenceValue(95, 2, 1500, Phase::Preview));
    EXPECT_EQ(log.count(HidLogLevel::Debug, "Got unexpected sivo96_measurement_in_t report."), 1U);
}

} // namespace
