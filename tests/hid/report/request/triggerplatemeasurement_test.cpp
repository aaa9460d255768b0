/*
 * Runs the 96-well and 384-well luminescence commands through the same typed tests against
 * simulated firmware. A test sets the firmware's plates or faults, starts a measurement, pumps
 * until the result callback fires and compares each well with the value computed for its position
 * and integration time. Faulty page sequences must lead to a resend or a failure, not to wrong
 * values. The last test builds its pages by hand and sends them to the 96-well command only.
 */
#include <gtest/gtest.h>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/request/dorv384triggermeasurement.h"
#include "hid/report/request/dorv96triggermeasurement.h"
#include "measurementrig.h"

namespace {

using namespace std::chrono_literals;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report::request;
using tvx::test::CallbackRecorder;
using tvx::test::LogCapture;
using tvx::test::LuminescenceFirmware;
using tvx::test::MeasurementRig;
using tvx::test::luminescenceValue;
using tvx::test::Phase;
using tvx::test::SequenceFaults;
using ReturnCode = tvx::devices::tevrix::hid::report::Report::ReturnCode;
using tvx::devices::tevrix::hid::report::ResultCallback;

// The plate type must work with std::tuple_size, as std::array does. The report ids and offsets in
// the fixture are chosen from this number.
template <typename M>
constexpr std::size_t kWells = std::tuple_size_v<typename M::PlateType>;

template <typename M>
std::array<bool, kWells<M>> allWells()
{
    std::array<bool, kWells<M>> wells{};
    wells.fill(true);
    return wells;
}

// Every well of every plate holds the value the reader measured for it.
template <typename M>
void expectPlates(const std::any &data, std::size_t plates, uint32_t integration)
{
    // The pointer form of any_cast gives null for a wrong type or an empty any instead of
    // throwing. An ASSERT in this helper leaves only the helper; the calling test goes on.
    const auto *results = std::any_cast<typename M::Results>(&data);
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->plates.size(), plates);
    for (std::size_t p = 0; p < plates; ++p) {
        for (std::size_t well = 0; well < kWells<M>; ++well) {
            // Wells are numbered on across plates, so with 96 wells, well 5 of plate 1 is expected
            // to hold the value for number 101. A plate stored in the wrong slot is therefore
            // compared with another number.
            ASSERT_EQ(results->plates[p][well], luminescenceValue(p * kWells<M> + well, kWells<M>, integration))
                << "plate " << p << " well " << well;
        }
    }
}

template <typename M>
class LuminescenceMeasurement : public ::testing::Test {
protected:
    // Chosen at compile time; a plate size other than 96 is treated as 384.
    static constexpr uint16_t kTriggerId = kWells<M> == 96 ? REPORT_ID_LUM_TRIGGER : REPORT_ID_DORV384_TRIGGER;
    static constexpr uint16_t kPageId = kWells<M> == 96 ? REPORT_ID_DORV96_MEASUREMENT : REPORT_ID_DORV384_MEASUREMENT;
    // Position of the trigger byte that is 0 for a new measurement and 1 when the last measurement
    // is asked for again.
    static constexpr std::size_t kFlagsOffset = kWells<M> == 96 ? 19 : 55;

    // Runs one measurement to its end and returns what the callback got. The default of 2000us is
    // the integration time most callers then pass to expectPlates, so the two have to change
    // together.
    CallbackRecorder::Call measureOnce(std::chrono::microseconds integration = 2000us)
    {
        CallbackRecorder recorder;
        measurement.measure(integration, 0, allWells<M>(), recorder.callback());
        EXPECT_TRUE(rig.waitFor(recorder));
        EXPECT_EQ(recorder.size(), 1U);
        const auto calls = recorder.calls();
        // If the callback never fired, a made-up Timeout call is returned, so the caller's check
        // of the code fails without reading from an empty vector.
        return calls.empty() ? CallbackRecorder::Call{ReturnCode::Timeout, {}, 0} : calls.front();
    }

    // The order of the members matters: the log exists before the rig is built, and the
    // measurement and the firmware are both made from the rig.
    LogCapture log;
    MeasurementRig rig;
    M &measurement = rig.add<M>();
    LuminescenceFirmware firmware{rig.reader(), kWells<M>};
};

using Models = ::testing::Types<Dorv96TriggerMeasurement, Dorv384TriggerMeasurement>;
TYPED_TEST_SUITE(LuminescenceMeasurement, Models);

TYPED_TEST(LuminescenceMeasurement, EveryWellOfEveryPlateLandsInPlace)
{
    for (const std::size_t plates : {1U, 2U, 3U}) {
        SCOPED_TRACE(plates);
        this->firmware.setPlates(plates);
        const auto call = this->measureOnce();
        EXPECT_EQ(call.code, ReturnCode::Success);
        expectPlates<TypeParam>(call.data, plates, 2000);
    }
}

TYPED_TEST(LuminescenceMeasurement, ANewMeasurementEndsTheEarlierAndTakesOnlyItsOwnPages)
{
    auto &lum = this->measurement;
    // The two measurements use different integration times, and the expected values are computed
    // for 2000us, the second one's.
    const auto call = this->rig.replaceHeldMeasurement(
        this->kTriggerId, 1,
        [&](auto &&callback) { lum.measure(1000us, 0, allWells<TypeParam>(), std::move(callback)); },
        [&](auto &&callback) { lum.measure(2000us, 0, allWells<TypeParam>(), std::move(callback)); });
    EXPECT_EQ(call.code, ReturnCode::Success);
    expectPlates<TypeParam>(call.data, 1, 2000);
    const auto triggers = this->rig.reader().received(this->kTriggerId);
    ASSERT_EQ(triggers.size(), 2U);
    // The reader may still answer the replaced one: its number is not the
    // next one's.
    EXPECT_NE(request_info::requestNo(triggers[1].request_info), request_info::requestNo(triggers[0].request_info));
}

TYPED_TEST(LuminescenceMeasurement, PageTimeoutFollowsTheIntegrationTime)
{
    const bool small = kWells<TypeParam> == 96;
    const struct {
        std::chrono::microseconds integration;
        // The expected values follow 30 s + 5 * wells * integration time. For 96 wells and 2 s
        // that is 30 + 960 = 990 s, for 384 wells 30 + 3840 = 3870 s, and an integration time of 0
        // leaves the 30 s.
        std::chrono::milliseconds timeout;
    } cases[] = {{0us, 30s}, {2s, small ? 990s : 3870s}, {1s, small ? 510s : 1950s}};
    this->rig.reader().dropReplies(this->kTriggerId);
    for (const auto &c : cases) {
        this->measurement.measure(c.integration, 0, allWells<TypeParam>(), std::nullopt);
        // Read without pumping first, so the timeout must already be set when measure returns.
        EXPECT_EQ(this->rig.handler().awaitingReplyQueue().dataTimeout(this->kPageId), c.timeout);
    }
}

TYPED_TEST(LuminescenceMeasurement, LostRepeatedOrReorderedPageIsAskedForAgain)
{
    // The last case loses the page at a plate's end. Where a plate takes pages 0 to 7, as 96 wells
    // at 12 a page do, page 6 is then followed by page 0 of the second plate.
    const struct {
        const char *name;
        SequenceFaults faults;
    } cases[] = {
        {"lost", {.skipPage = 2}},
        {"repeated", {.repeatPage = 3}},
        {"reordered", {.swapWithNext = 4}},
        {"jump to the next plate", {.skipPage = 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The reader keeps what it received, so without this the triggers of earlier cases would
        // be counted again below.
        this->rig.reader().clearReceived();
        this->firmware.setPlates(2);
        this->firmware.setFaults(c.faults);
        const auto call = this->measureOnce();
        EXPECT_EQ(call.code, ReturnCode::Success);
        expectPlates<TypeParam>(call.data, 2, 2000);
        const auto triggers = this->rig.reader().received(this->kTriggerId);
        // One trigger for the measurement and one repeat; the faults are over by the second
        // sequence, so it completes.
        ASSERT_EQ(triggers.size(), 2U);
        EXPECT_EQ(readLe<uint8_t>(triggers[0], this->kFlagsOffset), 0);
        EXPECT_EQ(readLe<uint8_t>(triggers[1], this->kFlagsOffset), 1) << "asks for the last measurement";
    }
    // The log is not cleared between cases, so one error in each of the four adds up to 4.
    EXPECT_EQ(this->log.count(HidLogLevel::Error, "There was a sequence error. Requesting last measurement."), 4U);
}

TYPED_TEST(LuminescenceMeasurement, ADeviceThatNeverRecoversEndsFailed)
{
    // With the fault in each sequence, the repeats run out. The first trigger is not a repeat,
    // hence the 1 added to the limit below.
    this->firmware.setFaults({.skipPage = 1, .faultySequences = SequenceFaults::kForever});
    const auto call = this->measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Failed);
    EXPECT_FALSE(call.data.has_value());
    EXPECT_EQ(this->rig.reader().count(this->kTriggerId), 1U + kMaxMeasurementResends);
}

TYPED_TEST(LuminescenceMeasurement, MismatchedIntegrationTimeOnTheLastPageFails)
{
    this->firmware.setFaults({.mismatchLastPage = true, .strayPageAfterCompletion = true});
    const auto call = this->measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Failed);
    EXPECT_FALSE(call.data.has_value());
    const std::string id = kWells<TypeParam> == 96 ? "com.tevrix.devices-Dorv96-mismatched-luminescence-measurement-report"
                                                   : "com.tevrix.devices-Dorv384-mismatched-luminescence-measurement-report";
    // A mismatch is told twice: the caller gets Failed without data, and the error list gets
    // exactly one entry, whose id names the plate size.
    EXPECT_EQ(this->rig.errors(), (std::vector<std::pair<int, std::string>>{{0x8001, id}}));
    EXPECT_EQ(this->log.count(HidLogLevel::Warning, "Integration time = 2000us \n\tReceived: Integration time = 2001us"),
              2U);
    // The page after the end finds no measurement waiting for it. It gets a debug line and adds no
    // second error.
    EXPECT_EQ(this->log.count(HidLogLevel::Debug, "Got unexpected"), 1U) << "the stray page after the end";
}

TYPED_TEST(LuminescenceMeasurement, PreviewPagesNeverReachTheResult)
{
    std::vector<typename TypeParam::Results> previews;
    this->measurement.addPreviewReceivedCallback([&](const auto &results) { previews.push_back(results); });
    // Two preview sequences come before the final one, so there must be two preview callbacks and
    // one result.
    this->firmware.setFaults({.previewSequences = 2, .resultFlag = true});
    const auto call = this->measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Success);
    expectPlates<TypeParam>(call.data, 1, 2000);
    EXPECT_TRUE(std::any_cast<typename TypeParam::Results>(call.data).resultFlag);
    ASSERT_EQ(previews.size(), 2U);
    // The expected value is computed for the preview phase, unlike those expectPlates uses for the
    // result.
    EXPECT_EQ(previews[1].plates.at(0)[5], luminescenceValue(5, kWells<TypeParam>, 2000, Phase::Preview));
}

TYPED_TEST(LuminescenceMeasurement, IntegrationTimeThatDoesNotFitIsRefusedBeforeSending)
{
    // The time has to fit into 32 unsigned bits: 2^32 is one more than the largest value,
    // 4294967295, and -1 lies below the range.
    for (const auto integration : {std::chrono::microseconds(int64_t{1} << 32), -1us}) {
        const auto call = this->measureOnce(integration);
        EXPECT_EQ(call.code, ReturnCode::Failed);
        // The callback still fires for a refused measurement, but with request id 0, and the
        // reader sees no trigger.
        EXPECT_EQ(call.requestId, 0U);
    }
    EXPECT_EQ(this->rig.reader().count(this->kTriggerId), 0U);
    const auto call = this->measureOnce(std::chrono::microseconds(UINT32_MAX));
    EXPECT_EQ(call.code, ReturnCode::Success) << "the largest time that fits";
}

TYPED_TEST(LuminescenceMeasurement, AbortCancelsOnceAndTheNextMeasurementWorks)
{
    // Only one reply is dropped: the first measurement stays open until the abort, and the trigger
    // of the second is answered.
    this->rig.reader().dropReplies(this->kTriggerId, 1);
    CallbackRecorder aborted;
    this->measurement.measure(1000us, 0, allWells<TypeParam>(), aborted.callback());
    this->rig.engine().pump();
    this->rig.handler().abortCommunication(false, std::nullopt);
    this->rig.engine().pump();
    ASSERT_EQ(aborted.size(), 1U);
    EXPECT_EQ(aborted.calls().front().code, ReturnCode::Cancelled);

    const auto call = this->measureOnce();
    EXPECT_EQ(call.code, ReturnCode::Success);
    expectPlates<TypeParam>(call.data, 1, 2000);
    // Checked again after the second measurement, whose completion must not reach the aborted
    // callback a second time.
    EXPECT_EQ(aborted.size(), 1U);
}

// A caller's measurement parked behind another starts from that one's
// cancel, while the reader still sends the cancelled one's pages.
TYPED_TEST(LuminescenceMeasurement, TheMeasurementAnAbortLetsStartTakesOnlyItsOwnPages)
{
    auto &lum = this->measurement;
    auto &reader = this->rig.reader();
    reader.holdReplies(this->kTriggerId, 1);
    CallbackRecorder next;
    std::optional<ReturnCode> first;
    // The next measurement is started from inside the cancelled one's callback, so the command
    // must accept a new request while it is still ending the old one.
    lum.measure(1000us, 0, allWells<TypeParam>(), ResultCallback([&](ReturnCode code, const std::any &, unsigned) {
                    first = code;
                    // Released before the next measure call, so the replies to the cancelled
                    // trigger are let go first and the new measurement has to tell them from its
                    // own.
                    reader.releaseHeldReplies();
                    lum.measure(2000us, 0, allWells<TypeParam>(), next.callback());
                }));
    this->rig.engine().pump();
    this->rig.handler().abortCommunication(false, std::nullopt);
    ASSERT_TRUE(this->rig.waitFor(next));
    EXPECT_EQ(first, ReturnCode::Cancelled);
    const auto calls = next.calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].code, ReturnCode::Success);
    expectPlates<TypeParam>(calls[0].data, 1, 2000);
}

// Pages the test sends itself, for sequences no well-behaved reader sends.
TEST(LuminescencePageSequences, EdgesOfTheSequence)
{
    struct Page {
        uint8_t number;
        uint8_t count;
        bool final;
    };
    // Each page fills 12 wells with 1, so one page leaves wells 12 to 95 at 0 and two pages leave
    // 24 to 95. Pages count from 0: page 1 of 2 ends a sequence, while page 0 of 8 does not. With
    // a count of 0 or 1, page 0 is already the last.
    const struct {
        const char *name;
        std::vector<Page> pages;
        std::size_t plates;       // 0: the request is still waiting
        std::size_t zeroFrom = 0; // wells [zeroFrom, zeroTo) of the first plate read 0
        std::size_t zeroTo = 0;
        std::size_t previews = 0;
    } cases[] = {
        {"page count 0 makes every page the last", {{0, 0, true}}, 1, 12, 96},
        {"page count 1 too", {{0, 1, true}}, 1, 12, 96},
        {"a page before the last keeps the request waiting", {{0, 8, true}}, 0},
        {"the last page by count ends the sequence", {{0, 2, true}, {1, 2, true}}, 1, 24, 96},
        {"a preview with gaps, then the final pages",
         {{0, 8, false}, {1, 8, false}, {2, 8, false}, {3, 8, false}, {6, 8, false}, {7, 8, false},
          {0, 1, true}},
         1, 12, 96, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        MeasurementRig rig;
        auto &measurement = rig.add<Dorv96TriggerMeasurement>();
        std::vector<Dorv96TriggerMeasurement::Results> previews;
        measurement.addPreviewReceivedCallback([&](const auto &results) { previews.push_back(results); });
        // The firmware's answer is dropped, so the pages built below are the only ones this
        // request gets.
        rig.reader().dropReplies(REPORT_ID_LUM_TRIGGER, 1);
        CallbackRecorder recorder;
        measurement.measure(1000us, 0, allWells<Dorv96TriggerMeasurement>(), recorder.callback());
        rig.engine().pump();
        const auto trigger = rig.reader().received(REPORT_ID_LUM_TRIGGER).at(0);
        for (const auto &p : c.pages) {
            auto report = makeReport(REPORT_ID_DORV96_MEASUREMENT);
            writeLe<uint8_t>(report, 2, p.number);
            writeLe<uint8_t>(report, 3, p.count);
            // The same 1000us that was passed to measure; a last page with a different time would
            // fail the measurement.
            writeLe<uint32_t>(report, 4, 1000);
            // Twelve floats of 4 bytes start at byte 12 and end before byte 60, where the flag for
            // a final page follows.
            for (std::size_t i = 0; i < 12; ++i) {
                writeFloatLe(report, 12 + 4 * i, 1.0F);
            }
            writeLe<uint8_t>(report, 60, p.final ? 1 : 0);
            // Copied from the trigger so that the page counts as an answer to this very request.
            report.request_info = trigger.request_info;
            rig.reader().sendDeviceReport(report);
        }
        rig.engine().pump();
        // This holds for the preview with gaps too: missing pages are an error in a final sequence
        // but not in a preview.
        EXPECT_EQ(log.count("unexpected sequence number"), 0U);
        if (c.plates == 0) {
            EXPECT_EQ(recorder.size(), 0U);
            continue;
        }
        ASSERT_EQ(recorder.size(), 1U);
        const auto results = std::any_cast<Dorv96TriggerMeasurement::Results>(recorder.calls().front().data);
        ASSERT_EQ(results.plates.size(), c.plates);
        for (std::size_t well = 0; well < 96; ++well) {
            // The range is half open: with 12 and 96, well 12 is the first zero and well 95 the
            // last.
            const bool zero = well >= c.zeroFrom && well < c.zeroTo;
            EXPECT_EQ(results.plates[0][well], zero ? 0.0F : 1.0F) << well;
        }
        ASSERT_EQ(previews.size(), c.previews);
        for (const auto &preview : previews) {
            // The preview lacks pages 4 and 5. At 12 wells a page these are wells 48 to 71, which
            // must read 0 while the preview is still delivered.
            for (std::size_t well = 48; well < 72; ++well) {
                EXPECT_EQ(preview.plates.at(0)[well], 0.0F) << "a preview page never sent";
            }
        }
    }
}

} // namespace
