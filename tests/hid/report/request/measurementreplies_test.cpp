#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "hid/report/request/commandtestsupport.h"
#include "hid/report/request/dorv96triggermeasurement.h"
#include "hid/report/request/ovra1triggermeasurement.h"
#include "hid/report/request/ovra96triggermeasurement.h"
#include "hid/report/request/sivo96triggermeasurement.h"
#include "logcapture.h"

using namespace std::chrono_literals;
using namespace tvx::test;

namespace {

// A measurement of each model started on a handler that sends nothing, and
// the first page (or reading) of its answer, one that asks for more.
struct ModelCase {
    std::string name;
    uint16_t pageId;
    std::function<RequestReport::ProcessingResult(const hid_report_t &page, bool foreign)> run;
};

// Starts the measurement as the handler's first request (request id 0), then
// lets an acknowledged request of another id wait for the same page id and
// offers it a page; then the same with the measurement's own request waiting.
template <typename Command, typename Start>
RequestReport::ProcessingResult offerPage(Start start, const hid_report_t &page, bool foreign)
{
    DecodeBench<Command> bench;
    start(bench.command());
    bench.awaitRequest(page.id, {page.id}, 0x4000, foreign ? 7 : 0);
    return bench.offer(page);
}

std::array<bool, 96> allWells()
{
    std::array<bool, 96> wells{};
    wells.fill(true);
    return wells;
}

template <typename Command, typename Start>
ModelCase modelCase(std::string name, uint16_t pageId, Start start)
{
    return {std::move(name), pageId, [start](const hid_report_t &page, bool foreign) {
                return offerPage<Command>(start, page, foreign);
            }};
}

class MeasurementReplies : public testing::TestWithParam<ModelCase> {};

} // namespace

// A page that matched another request (one a new measurement replaced, in the
// moment before it was cancelled) must not reach the measurement in progress.
TEST_P(MeasurementReplies, CountOnlyForTheRequestOfTheMeasurementInProgress)
{
    LogCapture log;
    hid_report_t page = makeReport(GetParam().pageId);
    writeLe<uint8_t>(page, 3, 8); // page 0 of 8; a transient reading
    page.request_info = 0x4000;

    const auto foreign = GetParam().run(page, true);
    EXPECT_FALSE(foreign.replyId.has_value()) << "a page of another request";
    const auto own = GetParam().run(page, false);
    ASSERT_TRUE(own.replyId.has_value());
    EXPECT_EQ(own.status, ProcessingStatus::Waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Models, MeasurementReplies,
    testing::Values(modelCase<Dorv96TriggerMeasurement>(
                        "Dorv96", REPORT_ID_DORV96_MEASUREMENT,
                        [](auto &m) { m.measure(1000us, 0, allWells(), std::nullopt); }),
                    modelCase<Sivo96TriggerMeasurement>(
                        "Sivo96", REPORT_ID_SIVO96_MEASUREMENT,
                        [](auto &m) { m.measure(1000us, {1}, 0, allWells(), std::nullopt); }),
                    modelCase<Ovra96TriggerMeasurement>("Ovra96", REPORT_ID_OVRA96_MEASUREMENT,
                                                        [](auto &m) { m.measure(450, 0, 2, std::nullopt); }),
                    modelCase<Ovra1TriggerMeasurement>("Ovra1", REPORT_ID_OVRASOLO_MEASUREMENT,
                                                       [](auto &m) { m.measure(405, 0, 1, std::nullopt); })),
    [](const testing::TestParamInfo<ModelCase> &param) { return param.param.name; });
