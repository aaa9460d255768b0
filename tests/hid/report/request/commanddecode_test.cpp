/*
 * Offers hand-built replies to the command classes and checks status, decoded values, change
 * callbacks and logs. A bench holds one command with its handler: offer() returns the raw
 * processing result and decode() the typed value, while awaitRequest() puts an entry in the reply
 * queue so that a reply has something to match. Simple replies are decoded from one report. List
 * replies come as pages and file contents as chunks, so those tests keep one bench across several
 * offers and check which request each part is credited to.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commandtestsupport.h"
#include "hid/report/request/absmoduledata.h"
#include "hid/report/request/abswavelength.h"
#include "hid/report/request/environment.h"
#include "hid/report/request/espstatus.h"
#include "hid/report/request/files.h"
#include "hid/report/request/flashlocation.h"
#include "hid/report/request/flufilterset.h"
#include "hid/report/request/ledbareffects.h"
#include "hid/report/request/ovra1status.h"
#include "hid/report/request/ovra96status.h"
#include "hid/report/request/progress.h"
#include "hid/report/request/status.h"
#include "hid/report/request/versions.h"
#include "logcapture.h"

using namespace tvx::test;

namespace {

// Writes bytes 2 to 61 only, so the report keeps its id.
hid_report_t filled(uint16_t id, uint8_t value)
{
    hid_report_t report = makeReport(id);
    writeBytes(report, 2, std::vector<uint8_t>(60, value));
    return report;
}

// Every class must leave reports of ids it does not claim to the others.
struct ForeignCase {
    std::string name;
    std::function<ProcessingStatus(const hid_report_t &)> offer;
    uint16_t foreignId;
};

// Hides the command type behind a plain function so that one table can hold all classes. Each call
// builds a fresh bench, so no state carries over between offers.
template <typename Command>
std::function<ProcessingStatus(const hid_report_t &)> offerTo()
{
    return [](const hid_report_t &report) {
        DecodeBench<Command> bench;
        return bench.offer(report).status;
    };
}

class ForeignReport : public testing::TestWithParam<ForeignCase> {};

} // namespace

TEST_P(ForeignReport, StaysUnhandled)
{
    EXPECT_EQ(GetParam().offer(filled(GetParam().foreignId, 0xFF)), ProcessingStatus::Unhandled);
}

// Several foreign ids are direct neighbours of the claimed one, such as 0x371 for FluFilterSet,
// which takes 0x372. FilesChunkWithoutRead offers a chunk id that Files does take, but only while
// one of its reads is running.
INSTANTIATE_TEST_SUITE_P(
    Commands, ForeignReport,
    testing::Values(ForeignCase{"Status", offerTo<Status>(), 0x310},
                    ForeignCase{"Ovra1Status", offerTo<Ovra1Status>(), 0x400},
                    ForeignCase{"Ovra96Status", offerTo<Ovra96Status>(), 0x500},
                    ForeignCase{"Versions", offerTo<Versions>(), 0x300},
                    ForeignCase{"Environment", offerTo<Environment>(), 0x300},
                    ForeignCase{"Progress", offerTo<Progress>(), 0x300},
                    ForeignCase{"EspStatus", offerTo<EspStatus>(), 0x300},
                    ForeignCase{"AbsWavelength", offerTo<AbsWavelength>(), 0x371},
                    ForeignCase{"AbsModuleData", offerTo<AbsModuleData>(), 0x370},
                    ForeignCase{"FluFilterSet", offerTo<FluFilterSet>(), 0x371},
                    ForeignCase{"LedBarEffects", offerTo<LedBarEffects>(), 0x300},
                    ForeignCase{"LedBarEffectsOwnId", offerTo<LedBarEffects>(), 0x351},
                    ForeignCase{"Files", offerTo<Files>(), 0x300},
                    ForeignCase{"FilesChunkWithoutRead", offerTo<Files>(), 0x30}),
    [](const testing::TestParamInfo<ForeignCase> &param) { return param.param.name; });

// The values are little-endian and unsigned: bytes 1, 2, 3, 4 give 0x04030201, and a lone 0x80 in
// the top byte gives 0x80000000. The 0xFF at offset 26 lies right behind the sixth value and must
// not show up in any of them.
TEST(VersionsDecode, PassesAllSixValuesUnchanged)
{
    DecodeBench<Versions> bench;
    const auto v = bench.decode<Versions::VersionsResult>(
        reportWith(0x80, {{2, {0, 0, 0, 0}}, {6, {0xFF, 0xFF, 0xFF, 0xFF}}, {10, {1, 2, 3, 4}}, {14, {5, 0, 0, 0}},
                          {18, {0, 0, 0, 0x80}}, {22, {0xEF, 0xBE, 0xAD, 0xDE}}, {26, {0xFF}}}));
    EXPECT_EQ(v.sys, 0U);
    EXPECT_EQ(v.stm, 0xFFFFFFFFU);
    EXPECT_EQ(v.stmDev, 0x04030201U);
    EXPECT_EQ(v.esp, 5U);
    EXPECT_EQ(v.espDev, 0x80000000U);
    EXPECT_EQ(v.stmBoot, 0xDEADBEEFU);
}

namespace {

struct EnvCase {
    std::string name;
    hid_report_t reply;
    Environment::EnvValues expected;
};

class EnvironmentDecode : public testing::TestWithParam<EnvCase> {};

} // namespace

TEST_P(EnvironmentDecode, ScalesTemperatureAndAccelerationSignedAndHumidityUnsigned)
{
    DecodeBench<Environment> bench;
    // All three callbacks write to one list, so the comparison at the end also fixes their order:
    // temperature, humidity, acceleration.
    std::vector<float> observed;
    bench.command().addTemperatureChangedCallback([&](float t) { observed.push_back(t); });
    bench.command().addHumidityChangedCallback([&](float h) { observed.push_back(h); });
    bench.command().addAccelerationChangedCallback([&](int x, int y, int z) {
        observed.insert(observed.end(), {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
    });
    const auto got = bench.decode<Environment::EnvValues>(GetParam().reply);
    const auto &want = GetParam().expected;
    // Exact comparison of floats works because the expected values are computed with the same
    // division in float.
    EXPECT_EQ(got.temperature, want.temperature);
    EXPECT_EQ(got.humidity, want.humidity);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.z, want.z);
    const std::vector<float> expectedObserved{want.temperature, want.humidity, static_cast<float>(want.x),
                                              static_cast<float>(want.y), static_cast<float>(want.z)};
    EXPECT_EQ(observed, expectedObserved);
}

// Bytes 0x6E, 0xB2 are 45678 and give a humidity of 45.678; read as signed they would be -19858.
// In the acceleration, 0x7FFF and 0x8000 are the ends of the signed range, 32767 and -32768. In
// Positive, 0x09C4 is 2500, which gives 25.0 degrees.
INSTANTIATE_TEST_SUITE_P(
    Replies, EnvironmentDecode,
    testing::Values(
        // -1234 is 0xFB2E.
        EnvCase{"NegativeAndHigh", reportWith(0x310, {{2, {0x2E, 0xFB, 0x6E, 0xB2, 0xFF, 0x7F, 0x00, 0x80, 0xFB, 0xFF}}}),
                {static_cast<float>(-1234) / 100.0F, static_cast<float>(45678) / 1000.0F, 32767, -32768, -5}},
        EnvCase{"AllOnes", filled(0x310, 0xFF), {-1.0F / 100.0F, static_cast<float>(65535) / 1000.0F, -1, -1, -1}},
        EnvCase{"Positive", reportWith(0x310, {{2, {0xC4, 0x09, 0x10, 0x27, 1, 0, 2, 0, 3, 0}}}),
                {25.0F, 10.0F, 1, 2, 3}}),
    [](const testing::TestParamInfo<EnvCase> &param) { return param.param.name; });

TEST(ProgressDecode, WidensTheTimeWithoutSign)
{
    DecodeBench<Progress> bench;
    // A 64-bit list holds both values, and a time wrongly widened with its sign would show as -1.
    std::vector<int64_t> observed;
    bench.command().addMeasurementTimeRemainingReceivedCallback(
        [&](std::chrono::milliseconds t) { observed.push_back(t.count()); });
    bench.command().addMeasurementProgressInPercentReceivedCallback([&](uint8_t p) { observed.push_back(p); });
    const auto got = bench.decode<Progress::ProgressResult>(filled(0x360, 0xFF));
    EXPECT_EQ(got.measurementTimeRemaining.count(), 4294967295LL);
    // The percentage is passed on as received, without a limit at 100.
    EXPECT_EQ(got.measurementProgressInPercent, 255);
    // Compared before the second decode, which adds two more entries.
    EXPECT_EQ(observed, (std::vector<int64_t>{4294967295LL, 255}));
    // The time takes bytes 2 to 5 and the percentage byte 6; 0x10, 0x27 is 10000.
    const auto unaligned = bench.decode<Progress::ProgressResult>(reportWith(0x360, {{2, {0x10, 0x27, 0, 0, 42}}}));
    EXPECT_EQ(unaligned.measurementTimeRemaining.count(), 10000);
    EXPECT_EQ(unaligned.measurementProgressInPercent, 42);
}

// The 32-bit fields start at offsets 5 and 10, so they cannot be read through an aligned pointer.
// Any nonzero cloud byte means connected, here 2. The signal strength is the only signed field:
// 0xC4, 0xFF is 0xFFC4, which is -60.
TEST(EspStatusDecode, WidensBytesAndReadsUnalignedFields)
{
    DecodeBench<EspStatus> bench;
    int observed = 0;
    bench.command().addEspStatusChangedCallback([&](const EspStatus::EspStatusResult &) { ++observed; });
    const auto got = bench.decode<EspStatus::EspStatusResult>(reportWith(
        0x1000, {{2, {0xFF, 7, 2, 0x78, 0x56, 0x34, 0x12, 3, 0xEF, 0xBE, 0xAD, 0xDE, 4, 0xC4, 0xFF}}}));
    EXPECT_EQ(got.connection_state, 255U);
    EXPECT_EQ(got.last_connection_error, 7U);
    EXPECT_TRUE(got.is_connected_to_cloud);
    EXPECT_EQ(got.last_cloud_connection_error, 0x12345678U);
    EXPECT_EQ(got.self_test_status, 3U);
    EXPECT_EQ(got.self_test_errors, 0xDEADBEEFU);
    EXPECT_EQ(got.wifi_mode, 4U);
    EXPECT_EQ(got.wifi_rssi, -60);
    EXPECT_EQ(observed, 1);
    const auto ones = bench.decode<EspStatus::EspStatusResult>(filled(0x1000, 0xFF));
    EXPECT_EQ(ones.last_cloud_connection_error, 0xFFFFFFFFU);
    EXPECT_EQ(ones.wifi_rssi, -1);
}

namespace {

struct WavelengthCase {
    std::string name;
    hid_report_t reply;
    std::vector<int> expected;
    std::string logText;
};

class WavelengthDecode : public testing::TestWithParam<WavelengthCase> {};

} // namespace

// The same list must reach the reply, the callback and the log line.
TEST_P(WavelengthDecode, SkipsEmptySlots)
{
    LogCapture log;
    DecodeBench<AbsWavelength> bench;
    std::vector<int> observed;
    bench.command().addWavelengthsChangedCallback([&](std::vector<int> list) { observed = std::move(list); });
    EXPECT_EQ(bench.decode<std::vector<int>>(GetParam().reply), GetParam().expected);
    EXPECT_EQ(observed, GetParam().expected);
    EXPECT_EQ(log.count(HidLogLevel::Info, GetParam().logText), 1U);
}

// Each slot has two bytes; 0 and 0xFFFF both count as empty and are left out without leaving a
// gap. In Mixed, 0x0195 is 405, 0x01C2 is 450 and 0x026C is 620. The slot at offset 60 is the last
// one filled() reaches, and 0x7FFF is the largest positive signed value.
INSTANTIATE_TEST_SUITE_P(
    Replies, WavelengthDecode,
    testing::Values(WavelengthCase{"Mixed",
                                   reportWith(0x330, {{2, {0x95, 0x01, 0, 0, 0xC2, 0x01, 0xFF, 0xFF, 0x6C, 0x02}}}),
                                   {405, 450, 620},
                                   "Available wavelengths: 405 450 620"},
                    WavelengthCase{"Empty", makeReport(0x330), {}, "Available wavelengths: "},
                    WavelengthCase{"AllOnes", filled(0x330, 0xFF), {}, "Available wavelengths: "},
                    WavelengthCase{"LastSlotAndLargest", reportWith(0x330, {{60, {0xFF, 0x7F}}}), {32767},
                                   "Available wavelengths: 32767"}),
    [](const testing::TestParamInfo<WavelengthCase> &param) { return param.param.name; });

// The three texts fill their fields to the last byte (5 to 15, 16 to 27, 28 to 38) and so have no
// NUL; each must end at the width of its field and not run into the next. Behind them come the
// mask at 39, then 0x0195 = 405 and 0xFFFB = -5.
TEST(AbsModuleDataDecode, DecodesEveryFieldOfAPage)
{
    DecodeBench<AbsModuleData> bench;
    const auto modules = bench.decode<std::vector<AbsModuleData::ModuleDataResult>>(
        reportWith(0x371, {{2, {0, 1, 3}},
                           {5, text("REF-1234567")},
                           {16, text("SN0123456789")},
                           {28, text("2026-12-14X")},
                           {39, {0xA5, 0x95, 0x01, 0xFB, 0xFF, 25, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0xFE}}}));
    ASSERT_EQ(modules.size(), 1U);
    const auto &m = modules[0];
    EXPECT_EQ(m.slot_index, 3);
    EXPECT_EQ(m.ref_number, "REF-1234567");
    EXPECT_EQ(m.serial_number, "SN0123456789");
    EXPECT_EQ(m.production_date, "2026-12-14X");
    EXPECT_EQ(m.mask_supported_positions, 0xA5);
    EXPECT_EQ(m.wavelength, 405);
    EXPECT_EQ(m.fwhm, -5);
    EXPECT_EQ(m.ampacity, 25);
    EXPECT_EQ(m.num_setup_attempts, 0xFFFFFFFFU);
    EXPECT_EQ(m.calibrated_slot_index, 2);
    EXPECT_EQ(m.module_state, 0xFEU);
}

// "hidden" lies at 8 to 13, behind the NUL at 7 but still inside the first text field, so it must
// be ignored.
TEST(AbsModuleDataDecode, ShortTextsEndAtTheirNul)
{
    DecodeBench<AbsModuleData> bench;
    const auto modules = bench.decode<std::vector<AbsModuleData::ModuleDataResult>>(
        reportWith(0x371, {{2, {0, 1}}, {5, text("AB")}, {8, text("hidden")}, {16, text("S")}}));
    ASSERT_EQ(modules.size(), 1U);
    EXPECT_EQ(modules[0].ref_number, "AB");
    EXPECT_EQ(modules[0].serial_number, "S");
    EXPECT_EQ(modules[0].production_date, "");
}

namespace {

// Pages offered in order; the expected statuses and, for the last, the slots of the list.
struct PagingCase {
    std::string name;
    std::vector<std::pair<uint8_t, uint8_t>> pages; // page, page count
    std::vector<ProcessingStatus> statuses;
    std::vector<uint8_t> finalList; // the tag of each entry of the completed list
};

class Paging : public testing::TestWithParam<PagingCase> {};

// Each page carries its position in the offered sequence as a tag at offset 4
// (the slot index, the filter-set index), so the list shows which pages it holds.
template <typename Command, typename Entry>
std::vector<uint8_t> offerPages(const PagingCase &c, uint16_t id, uint8_t Entry::*tag)
{
    // One bench serves all pages, because the list collected so far lives on between offers.
    DecodeBench<Command> bench;
    RequestReport::ProcessingResult result;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
        const auto [page, count] = c.pages[i];
        result = bench.offer(reportWith(id, {{2, {page, count, static_cast<uint8_t>(i)}}}));
        // Needs one status for each page of the case.
        EXPECT_EQ(result.status, c.statuses[i]) << "page " << i;
    }
    // Only the result of the last page is examined; the pointer form of any_cast gives null
    // instead of throwing when there is no such list.
    const auto *list = std::any_cast<std::vector<Entry>>(&result.data);
    if (list == nullptr) {
        // ASSERT macros return without a value and so do not compile in a function that returns a
        // vector.
        ADD_FAILURE() << "no list";
        return {};
    }
    std::vector<uint8_t> tags;
    for (const auto &entry : *list) {
        tags.push_back(entry.*tag);
    }
    return tags;
}

} // namespace

TEST_P(Paging, AssemblesModulePages)
{
    using Module = AbsModuleData::ModuleDataResult;
    // The inner parentheses keep the macro from splitting its argument at the comma of the
    // template arguments.
    EXPECT_EQ((offerPages<AbsModuleData, Module>(GetParam(), 0x371, &Module::slot_index)), GetParam().finalList);
}

TEST_P(Paging, AssemblesFilterSetPages)
{
    using FilterSet = FluFilterSet::FilterSetResult;
    EXPECT_EQ((offerPages<FluFilterSet, FilterSet>(GetParam(), 0x372, &FilterSet::index)), GetParam().finalList);
}

// The results follow the page number, not the number of pages collected: a list is finished once
// page + 1 reaches the count. So page 2 of 3 finishes even with page 1 lost, page 255 of 2
// finishes too, and a count of 0 is finished by page 0. Page 0 drops what was collected before: in
// PageZeroStartsOver tags 0 and 1 are gone and 2, 3, 4 remain.
INSTANTIATE_TEST_SUITE_P(
    Pages, Paging,
    testing::Values(
        PagingCase{"ThreePages",
                   {{0, 3}, {1, 3}, {2, 3}},
                   {ProcessingStatus::Waiting, ProcessingStatus::Waiting, ProcessingStatus::Finished},
                   {0, 1, 2}},
        PagingCase{"CountOne", {{0, 1}}, {ProcessingStatus::Finished}, {0}},
        PagingCase{"CountZero", {{0, 0}}, {ProcessingStatus::Finished}, {0}},
        PagingCase{"PageZeroStartsOver",
                   {{0, 3}, {1, 3}, {0, 3}, {1, 3}, {2, 3}},
                   {ProcessingStatus::Waiting, ProcessingStatus::Waiting, ProcessingStatus::Waiting,
                    ProcessingStatus::Waiting, ProcessingStatus::Finished},
                   {2, 3, 4}},
        PagingCase{"LostMiddlePage", {{0, 3}, {2, 3}}, {ProcessingStatus::Waiting, ProcessingStatus::Finished}, {0, 1}},
        PagingCase{"PageNumberAboveCount",
                   {{0, 2}, {255, 2}},
                   {ProcessingStatus::Waiting, ProcessingStatus::Finished},
                   {0, 1}}),
    [](const testing::TestParamInfo<PagingCase> &param) { return param.param.name; });

// 0x01D6 and 0x01E0 are 470 and 480, then 0x0208 and 0x0212 are 520 and 530. The last value ends
// at byte 12, so the 0xFF at 13 must change nothing.
TEST(FluFilterSetDecode, ReadsWavelengthsInOffsetOrder)
{
    DecodeBench<FluFilterSet> bench;
    int observed = 0;
    bench.command().addFilterSetChangedCallback([&](const std::vector<FluFilterSet::FilterSetResult> &list) {
        observed = static_cast<int>(list.size());
    });
    const auto sets = bench.decode<std::vector<FluFilterSet::FilterSetResult>>(
        reportWith(0x372, {{2, {0, 1, 4, 0xD6, 0x01, 0xE0, 0x01, 0x08, 0x02, 0x12, 0x02}}, {13, {0xFF}}}));
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_EQ(sets[0].index, 4);
    EXPECT_EQ(sets[0].exc, (std::array<uint16_t, 2>{470, 480}));
    EXPECT_EQ(sets[0].meas, (std::array<uint16_t, 2>{520, 530}));
    EXPECT_EQ(observed, 1);
}

namespace {

// Two requests of one list kind, each on its request number (API version 3),
// answered with their pages interleaved, and a third request started while
// both run. Each page carries a tag at offset 4 (the slot index, the
// filter-set index): 10 and up for the first request, 20 and up for the second.
template <typename Command, typename Entry>
void expectOwnListPerRequest(uint16_t id, uint8_t Entry::*tag)
{
    DecodeBench<Command> bench;
    // Needed for the two requests below: without it replies are matched by report id alone and the
    // pages could not be told apart.
    bench.handler().awaitingReplyQueue().setApiVersion(3);
    // The request number starts at bit 7, above the message number, so 1 << 7 is request 1 and 2
    // << 7 is request 2.
    constexpr uint16_t kFirst = 0x4000 | (1 << 7);
    constexpr uint16_t kSecond = 0x4000 | (2 << 7);
    const int first = bench.awaitRequest(id, {id}, kFirst);
    const int second = bench.awaitRequest(id, {id}, kSecond);
    auto page = [&](uint16_t info, uint8_t number, uint8_t value) {
        return bench.offer(reportWith(id, {{2, {number, 3, value}}}, info));
    };
    // Returns an empty list if the result holds none, so the comparison fails instead of the test
    // crashing.
    auto tags = [&](const RequestReport::ProcessingResult &result) {
        std::vector<uint8_t> values;
        if (const auto *list = std::any_cast<std::vector<Entry>>(&result.data)) {
            for (const auto &entry : *list) {
                values.push_back(entry.*tag);
            }
        }
        return values;
    };
    EXPECT_EQ(page(kFirst, 0, 10).status, ProcessingStatus::Waiting);
    EXPECT_EQ(page(kFirst, 1, 11).status, ProcessingStatus::Waiting);
    // Starting another request must not clear the pages already collected for the first.
    bench.command().request({});
    EXPECT_EQ(page(kSecond, 0, 20).status, ProcessingStatus::Waiting);
    const auto firstDone = page(kFirst, 2, 12);
    EXPECT_EQ(firstDone.status, ProcessingStatus::Finished);
    // The reply id names the queue entry that is finished, so each list goes to the caller that
    // asked for it.
    EXPECT_EQ(firstDone.replyId, first);
    EXPECT_EQ(tags(firstDone), (std::vector<uint8_t>{10, 11, 12}));
    EXPECT_EQ(page(kSecond, 1, 21).status, ProcessingStatus::Waiting);
    const auto secondDone = page(kSecond, 2, 22);
    EXPECT_EQ(secondDone.replyId, second);
    EXPECT_EQ(tags(secondDone), (std::vector<uint8_t>{20, 21, 22}));
}

} // namespace

TEST(AbsModuleDataDecode, EachRequestFinishesWithItsOwnPagesOnly)
{
    using Module = AbsModuleData::ModuleDataResult;
    expectOwnListPerRequest<AbsModuleData, Module>(0x371, &Module::slot_index);
}

TEST(FluFilterSetDecode, EachRequestFinishesWithItsOwnPagesOnly)
{
    using FilterSet = FluFilterSet::FilterSetResult;
    expectOwnListPerRequest<FluFilterSet, FilterSet>(0x372, &FilterSet::index);
}

// Flash locations are not among the paging cases above; here they are held to the same rule for
// separate requests.
TEST(FlashLocationsDecode, EachRequestFinishesWithItsOwnPagesOnly)
{
    using Location = FlashLocations::FlashLocationData;
    expectOwnListPerRequest<FlashLocations, Location>(REPORT_ID_FLASH_LOCATIONS, &Location::slot_index);
}

// Both requests use the same request info, so the number alone cannot separate them. The pages
// tagged 10 and 11 belong to the entry taken out of the queue and must go with it; if they stayed,
// the new list would have four entries instead of two. The lost page 0 matters because it would
// otherwise have started the list over and hidden the mistake.
TEST(AbsModuleDataDecode, ARequestNeverReturnsModulesOfAnEndedOne)
{
    DecodeBench<AbsModuleData> bench;
    const int ended = bench.awaitRequest(0x371, {0x371}, 0x4000);
    bench.offer(reportWith(0x371, {{2, {0, 3, 10}}}));
    bench.offer(reportWith(0x371, {{2, {1, 3, 11}}}));
    bench.handler().awaitingReplyQueue().take(ended); // it timed out
    bench.awaitRequest(0x371, {0x371}, 0x4000);
    // Page 0 of the new answer is lost.
    bench.offer(reportWith(0x371, {{2, {1, 3, 21}}}));
    const auto modules = bench.decode<std::vector<AbsModuleData::ModuleDataResult>>(reportWith(0x371, {{2, {2, 3, 22}}}));
    ASSERT_EQ(modules.size(), 2U);
    EXPECT_EQ(modules[0].slot_index, 21);
    EXPECT_EQ(modules[1].slot_index, 22);
}

// The reply announces 0x00FFFFFF, about 16 million bytes. Without an awaiting read no buffer may
// be made for it, but the file table still learns that the file is readable.
TEST(FilesDecode, ReadReplyNobodyAwaitsTakesNoRoom)
{
    DecodeBench<Files> bench;
    constexpr uint16_t kInfo = 0x4000 | (9 << 7);
    const auto announcement = bench.offer(reportWith(0x240, {{2, {4, 0}}, {5, {0xFF, 0xFF, 0xFF, 0x00}}}, kInfo));
    EXPECT_EQ(announcement.status, ProcessingStatus::Finished);
    EXPECT_FALSE(announcement.replyId.has_value());
    EXPECT_TRUE(bench.command().fileInfo(4).readable);

    // Now the queue does hold an entry for the chunk, so its refusal comes from the absent buffer.
    bench.awaitRequest(0x240, {0x30}, kInfo);
    const auto chunk = bench.offer(reportWith(0x30, {{2, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x00}}}, kInfo));
    EXPECT_EQ(chunk.status, ProcessingStatus::Unhandled) << "no read buffer: left to the device log";
}

// A read buffer is bound to the queue entry it was made for and not just to the request number,
// because numbers are used again after a request has ended.
TEST(FilesDecode, ABufferLeftByAnEndedReadTakesNoOtherRequestsChunk)
{
    DecodeBench<Files> bench;
    constexpr uint16_t kInfo = 0x4000 | (5 << 7);
    const int read = bench.awaitRequest(0x240, {0x240}, kInfo);
    ASSERT_EQ(bench.offer(reportWith(0x240, {{2, {4, 0}}, {5, {100, 0, 0, 0}}}, kInfo)).status,
              ProcessingStatus::Waiting);
    // The read timed out; its request number now carries another request
    // that waits for bulk data of its own.
    bench.handler().awaitingReplyQueue().take(read);
    bench.awaitRequest(0x777, {0x30}, kInfo);
    const auto chunk = bench.offer(reportWith(0x30, {{2, {0, 0, 0, 0, 10, 0, 0, 0}}, {10, text("0123456789")}}, kInfo));
    EXPECT_EQ(chunk.status, ProcessingStatus::Unhandled) << "left to the class that awaits it";
}

// The result has no reply id since no request is finished by it, yet the entry must reach the
// table.
TEST(FilesDecode, TableEntryNobodyAwaitsStillFillsTheTable)
{
    DecodeBench<Files> bench;
    const auto result = bench.offer(reportWith(0x260, {{2, {3, 0, 5, 0}}, {6, text("a.txt")}, {61, {0x80}}}));
    EXPECT_EQ(result.status, ProcessingStatus::Finished);
    EXPECT_FALSE(result.replyId.has_value());
    EXPECT_EQ(bench.command().fileInfo(3).name, "a.txt");
}

TEST(FilesDecode, OneReadKeepsRoomForOneContentOnly)
{
    DecodeBench<Files> bench;
    constexpr uint16_t kFirst = 0x4000 | (1 << 7);
    constexpr uint16_t kSecond = 0x4000 | (2 << 7);
    // The device's API version matches replies by id alone, so one awaiting
    // read takes size replies under any request number.
    bench.awaitRequest(0x240, {0x240, 0x30}, kFirst);
    // The size is at offset 5, here 10 bytes, which the single chunk below fills completely.
    const hid_report_t size10 = reportWith(0x240, {{5, {10, 0, 0, 0}}});
    hid_report_t first = size10;
    first.request_info = kFirst;
    hid_report_t second = size10;
    second.request_info = kSecond;
    EXPECT_EQ(bench.offer(first).status, ProcessingStatus::Waiting);
    // The second size reply replaces the room made for the first. Otherwise, one awaiting read
    // could take up a new buffer for every size reply that comes in.
    EXPECT_EQ(bench.offer(second).status, ProcessingStatus::Waiting);

    const hid_report_t chunk = reportWith(0x30, {{2, {0, 0, 0, 0, 10, 0, 0, 0}}, {10, text("0123456789")}});
    hid_report_t chunkOfFirst = chunk;
    chunkOfFirst.request_info = kFirst;
    // The first buffer is gone, so its chunk finds no taker, while the chunk of the second
    // completes the content.
    EXPECT_EQ(bench.offer(chunkOfFirst).status, ProcessingStatus::Unhandled);
    hid_report_t chunkOfSecond = chunk;
    chunkOfSecond.request_info = kSecond;
    EXPECT_EQ(bench.decode<std::vector<uint8_t>>(chunkOfSecond), text("0123456789"));
}

// Page 1 of 255 neither starts the list over nor ends it, so repeating it would let the list grow
// forever. Of 300 + 1 pages the first 256 are kept, and each of the other 45 logs one warning.
// Page 254 is the last of 255 and still finishes the request, although its own entry no longer
// fits.
TEST(FluFilterSetDecode, EndlessPagesCannotGrowTheListBeyondWhatAPageCountAnnounces)
{
    LogCapture log;
    DecodeBench<FluFilterSet> bench;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(bench.offer(reportWith(0x372, {{2, {1, 255}}})).status, ProcessingStatus::Waiting);
    }
    const auto sets = bench.decode<std::vector<FluFilterSet::FilterSetResult>>(reportWith(0x372, {{2, {254, 255}}}));
    EXPECT_EQ(sets.size(), 256U);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "the list already holds 256 entries"), 45U);
}
