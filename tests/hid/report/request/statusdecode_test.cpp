/*
 * Feeds hand-built status replies to the decoder and checks the record, the observer calls, the
 * match with an awaited request and the text for an error code. A reply is laid out from offset 2:
 * a flag, the slot, the error code, four bytes of uptime and two more flags. The decoder fills a
 * StatusResult, passes its fields to observers and turns the error code into a device error, whose
 * text depends on the concrete status class. That is why the plain class and both model-specific
 * ones are run.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commandtestsupport.h"
#include "hid/report/errorprefix.h"
#include "hid/report/request/ovra1status.h"
#include "hid/report/request/ovra96status.h"
#include "hid/report/request/status.h"

using namespace tvx::test;

namespace {

using StatusResult = Status::StatusResult;

// One reply and the record it should yield. The name becomes part of the test's name, so it has to
// be unique and made of letters, digits or underscores.
struct StatusCase {
    std::string name;
    hid_report_t reply;
    StatusResult expected;
};

// Sets the six fields that come from the reply. Remaining time and progress are no parameters, as
// the test compares them with zero in each case.
StatusResult status(bool initialized, uint8_t occupied, uint8_t error, uint32_t upTime, bool measuring, bool bootDone)
{
    StatusResult result;
    result.initialized = initialized;
    result.occupied = static_cast<slot_status>(occupied);
    result.errorCode = error;
    result.upTime = upTime;
    result.measuring = measuring;
    result.bootDone = bootDone;
    return result;
}

// Fills bytes 2 to 61 and leaves the id in front as it is, since the decoder recognises a report
// by it.
hid_report_t allOnes(uint16_t id)
{
    hid_report_t report = makeReport(id);
    writeBytes(report, 2, std::vector<uint8_t>(60, 0xFF));
    return report;
}

class StatusDecode : public testing::TestWithParam<StatusCase> {};

} // namespace

TEST_P(StatusDecode, FillsTheResultRecord)
{
    DecodeBench<Status> bench;
    const auto got = bench.decode<StatusResult>(GetParam().reply);
    const auto &want = GetParam().expected;
    EXPECT_EQ(got.initialized, want.initialized);
    EXPECT_EQ(got.occupied, want.occupied);
    EXPECT_EQ(got.errorCode, want.errorCode);
    EXPECT_EQ(got.upTime, want.upTime);
    EXPECT_EQ(got.measuring, want.measuring);
    EXPECT_EQ(got.bootDone, want.bootDone);
    // These two are not read from the reply, so they stay zero even when its bytes are all 0xFF.
    EXPECT_EQ(got.measurementTimeRemaining.count(), 0);
    EXPECT_EQ(got.measurementProgress, 0);
}

// Flags are true for any non-zero byte, hence 2, 0x80 and 7 here. The uptime starts at the odd
// offset 5 and is little-endian: 78 56 34 12 reads as 0x12345678, with the error 0xAB just before
// it. The slot byte passes without a range check, even as 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Replies, StatusDecode,
    testing::Values(
        StatusCase{"Zero", makeReport(0x300), status(false, 0, 0, 0, false, false)},
        StatusCase{"NonZeroFlagsReadTrue", reportWith(0x300, {{2, {2}}, {9, {0x80}}, {10, {7}}}),
                   status(true, 0, 0, 0, true, true)},
        StatusCase{"SlotPassedThrough", reportWith(0x300, {{3, {2}}}), status(false, 2, 0, 0, false, false)},
        StatusCase{"UnalignedUptime", reportWith(0x300, {{4, {0xAB, 0x78, 0x56, 0x34, 0x12}}}),
                   status(false, 0, 0xAB, 0x12345678, false, false)},
        StatusCase{"AllOnes", allOnes(0x300), status(true, 0xFF, 0xFF, 0xFFFFFFFF, true, true)}),
    [](const testing::TestParamInfo<StatusCase> &param) { return param.param.name; });

TEST(StatusDecode, ForeignReportStaysUnhandledAndReportsNoError)
{
    DecodeBench<Status> bench;
    int errors = 0;
    bench.handler().registerErrorCallback([&](int, const std::string &) { ++errors; });
    // With its bytes all set, this report would show error 0xFF to a decoder that did not stop at
    // the id.
    EXPECT_EQ(bench.offer(allOnes(0x310)).status, ProcessingStatus::Unhandled);
    EXPECT_EQ(errors, 0);
}

TEST(StatusDecode, MatchesTheAcknowledgedRequestAndDecodesUnsolicitedReportsToo)
{
    DecodeBench<Status> bench;
    // 0x4000 holds the requester bits and 5 << 7 puts request number 5 above the seven-bit message
    // number. The reply repeats the value, which ties it to this wait.
    const int replyId = bench.awaitRequest(0x300, {0x300}, 0x4000 | (5 << 7));
    const auto matched = bench.offer(reportWith(0x300, {}, 0x4000 | (5 << 7)));
    EXPECT_EQ(matched.replyId, replyId);
    // A second bench awaits nothing, so its reply is decoded and Finished but has no reply id.
    DecodeBench<Status> idle;
    const auto unsolicited = idle.offer(reportWith(0x300, {{2, {1}}}, 0));
    EXPECT_EQ(unsolicited.status, ProcessingStatus::Finished);
    EXPECT_FALSE(unsolicited.replyId.has_value());
}

TEST(StatusDecode, ErrorByteSetsAndCleanReplyClearsTheDeviceError)
{
    DecodeBench<Ovra96Status> bench;
    std::vector<std::pair<int, std::string>> errors;
    bench.handler().registerErrorCallback([&](int code, const std::string &text) { errors.emplace_back(code, text); });
    // The order matters: the error has to be set first, so that the zero reply has something to
    // clear and causes the call with code 0.
    bench.offer(reportWith(0x300, {{4, {4}}}));
    bench.offer(makeReport(0x300));
    const std::vector<std::pair<int, std::string>> expected{
        {0x8001, "com.tevrix.devices-Ovra96-ERROR_HARDWARE"}, {0, ""}};
    EXPECT_EQ(errors, expected);
}

TEST(StatusDecode, ObserversSeeTheDecodedFields)
{
    DecodeBench<Status> bench;
    std::vector<std::string> seen;
    bench.command().addInitializedReceivedCallback([&](bool v) { seen.push_back("init " + std::to_string(v)); });
    bench.command().addOccupiedReceivedCallback(
        [&](slot_status v) { seen.push_back("slot " + std::to_string(static_cast<int>(v))); });
    bench.command().addErrorCodeReceivedCallback([&](uint8_t v) { seen.push_back("error " + std::to_string(v)); });
    bench.command().addUpTimeReceivedCallback([&](uint32_t v) { seen.push_back("up " + std::to_string(v)); });
    bench.command().addMeasuringReceivedCallback([&](bool v) { seen.push_back("measuring " + std::to_string(v)); });
    bench.command().addBootDoneReceivedCallback([&](bool v) { seen.push_back("boot " + std::to_string(v)); });
    bench.command().addMeasurementProgressReceivedCallback([&](uint8_t) { seen.push_back("progress"); });
    // Nine bytes from offset 2, in which 10, 0, 0, 0 is the uptime. Observers are called in the
    // order of the bytes; the progress observer stays silent.
    bench.offer(reportWith(0x300, {{2, {1, 1, 3, 10, 0, 0, 0, 1, 1}}}));
    const std::vector<std::string> expected{"init 1", "slot 1", "error 3", "up 10", "measuring 1", "boot 1"};
    EXPECT_EQ(seen, expected);
}

namespace {

struct IdentifierCase {
    std::string model;
    uint8_t code;
    std::string expected;
};

// A model name other than the two tested falls through to plain Status. The temporary command is
// gone before the handler it was built on is destroyed.
std::string identifier(const std::string &model, uint8_t code)
{
    auto handler = makeHandler();
    if (model == "Ovra1") {
        return Ovra1Status(*handler).firmwareErrorId(code);
    }
    if (model == "Ovra96") {
        return Ovra96Status(*handler).firmwareErrorId(code);
    }
    return Status(*handler).firmwareErrorId(code);
}

class StatusIdentifier : public testing::TestWithParam<IdentifierCase> {};

} // namespace

TEST_P(StatusIdentifier, NamesTheErrorCode)
{
    const auto &c = GetParam();
    EXPECT_EQ(identifier(c.model, c.code), c.expected);
}

// Plain Status prints the code as hex without padding. Ovra1 matches the whole byte, not single
// bits: 3 is unknown although 1 and 2 have names. Ovra96 has a name for each code from 1 to 6, and
// 7 is unknown.
INSTANTIATE_TEST_SUITE_P(
    Models, StatusIdentifier,
    testing::Values(IdentifierCase{"Status", 0xFF, "errorCode=0xff"}, IdentifierCase{"Status", 5, "errorCode=0x5"},
                    IdentifierCase{"Status", 0xAB, "errorCode=0xab"},
                    IdentifierCase{"Ovra1", 1, "com.tevrix.devices-OvraSolo-AMBIENT_LIGHT_ERROR"},
                    IdentifierCase{"Ovra1", 2, "com.tevrix.devices-OvraSolo-MIN_LIGHT_ERROR"},
                    IdentifierCase{"Ovra1", 3, "com.tevrix.devices-UNKNOWN_ERROR"},
                    IdentifierCase{"Ovra1", 4, "com.tevrix.devices-OvraSolo-UNRECOVERABLE_ERROR"},
                    IdentifierCase{"Ovra1", 8, "com.tevrix.devices-OvraSolo-HARDWARE_ERROR"},
                    IdentifierCase{"Ovra1", 16, "com.tevrix.devices-OvraSolo-UNRECOVERABLE_ERROR"},
                    IdentifierCase{"Ovra1", 32, "com.tevrix.devices-OvraSolo-TIMEOUT_ERROR"},
                    IdentifierCase{"Ovra1", 64, "com.tevrix.devices-OvraSolo-UNRECOVERABLE_ERROR"},
                    IdentifierCase{"Ovra1", 128, "com.tevrix.devices-OvraSolo-NOISE_LIMIT_ERROR"},
                    IdentifierCase{"Ovra1", 0xFF, "com.tevrix.devices-UNKNOWN_ERROR"},
                    IdentifierCase{"Ovra96", 1, "com.tevrix.devices-Ovra96-ERROR_CALIB"},
                    IdentifierCase{"Ovra96", 2, "com.tevrix.devices-Ovra96-ERROR_AMBIENT"},
                    IdentifierCase{"Ovra96", 3, "com.tevrix.devices-Ovra96-ERROR_USB"},
                    IdentifierCase{"Ovra96", 4, "com.tevrix.devices-Ovra96-ERROR_HARDWARE"},
                    IdentifierCase{"Ovra96", 5, "com.tevrix.devices-Ovra96-ERROR_TEMPERATURE"},
                    IdentifierCase{"Ovra96", 6, "com.tevrix.devices-Ovra96-ERROR_NO_MEASUREMENTUNIT"},
                    IdentifierCase{"Ovra96", 7, "com.tevrix.devices-UNKNOWN_ERROR"}),
    [](const testing::TestParamInfo<IdentifierCase> &param) {
        return param.param.model + "_" + std::to_string(param.param.code);
    });
