/*
 * Drives the HID report commands against a modelled reader and checks what comes back to the
 * callback, which errors are recorded and which reports the reader received. A test builds a
 * CommandRig for one reader kind, starts it, fetches a command and, in all but one test, sends a
 * request and runs the rig until the outcome shows. CallbackRecorder adds up calls across
 * requests, so a second request on the same recorder is awaited with a count of 2. The model may
 * be changed between requests, and the next reply is expected to show the new values. Status
 * replies, single-reply commands and LED payloads are table-driven, while the plain tests cover
 * repeated requests, timeouts and sending order.
 */
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commandrig.h"
#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/request/absmoduledata.h"
#include "hid/report/request/abswavelength.h"
#include "hid/report/request/environment.h"
#include "hid/report/request/espstatus.h"
#include "hid/report/request/flufilterset.h"
#include "hid/report/request/ledbareffects.h"
#include "hid/report/request/ovra1status.h"
#include "hid/report/request/ovra96status.h"
#include "hid/report/request/progress.h"
#include "hid/report/request/status.h"
#include "hid/report/request/versions.h"

using namespace tvx::test;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Status

namespace {

// One reader kind with the raw error byte its model reports and the text expected for it. The same
// number can give different text on another kind: 16 is a named error on OvraSolo but
// "errorCode=0x10" on Sivo96.
struct StatusFlowCase {
    std::string name;
    ReaderKind kind;
    uint8_t error;
    std::string identifier;
};

// The device layer registers one status class per reader kind.
Status &statusFor(CommandRig &bench)
{
    // The two kinds with their own class are returned through the Status base, so the test needs
    // only one reference type and one result type. A kind without a case here, including one added
    // later, is tested with plain Status.
    switch (bench.model->kind) {
    case ReaderKind::Ovra96:
        return bench.command<Ovra96Status>();
    case ReaderKind::OvraSolo:
        return bench.command<Ovra1Status>();
    default:
        return bench.command<Status>();
    }
}

class StatusFlow : public testing::TestWithParam<StatusFlowCase> {};

} // namespace

// Sends two requests on one rig: the first reply carries the error, the second carries 0. The
// reported code is 0x8001 whatever the device's error byte was; that byte shows up in the result
// and, through the expected identifier, in the text.
TEST_P(StatusFlow, DeviceErrorIsReportedBeforeTheCallbackAndClearedByACleanReply)
{
    CommandRig bench(GetParam().kind);
    bench.model->error = GetParam().error;
    // Four different bytes, so a reply decoded in the wrong byte order cannot give the same
    // number.
    bench.model->uptime = 0x01020304;
    bench.start();
    Status &status = statusFor(bench);

    std::vector<std::pair<int, std::string>> errorsSeenByCallback;
    CallbackRecorder recorder;
    // The wrapper copies the error list at the moment of the call and only then passes the call on
    // to the recorder. Looking at bench.errors after the run would not show whether the error came
    // before or after the callback. It captures locals by reference, which works because the rig
    // is run inside this same test body.
    status.request(ResultCallback([&](ReturnCode code, const std::any &data, unsigned id) {
        errorsSeenByCallback = bench.errors;
        (*recorder.callback())(code, data, id);
    }));
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    const auto result = resultOf<Status::StatusResult>(recorder);
    EXPECT_EQ(result.errorCode, GetParam().error);
    EXPECT_EQ(result.upTime, 0x01020304U);
    const std::vector<std::pair<int, std::string>> reported{{0x8001, GetParam().identifier}};
    EXPECT_EQ(errorsSeenByCallback, reported);

    // The clean reply is expected to add a second entry with code 0, not to remove the first. The
    // size is asserted first so that reading errors[1] stays within bounds.
    bench.model->error = 0;
    status.request(recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder, 2));
    ASSERT_EQ(bench.errors.size(), 2U);
    EXPECT_EQ(bench.errors[1], std::make_pair(0, std::string()));
}

// On the kinds served by plain Status the text is the error byte in lower-case hex without
// padding: 0xAB gives "0xab" and 1 gives "0x1". The case name becomes part of the test name, so it
// must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StatusFlow,
    testing::Values(StatusFlowCase{"Ovra96", ReaderKind::Ovra96, 4, "com.tevrix.devices-Ovra96-ERROR_HARDWARE"},
                    StatusFlowCase{"OvraSolo", ReaderKind::OvraSolo, 16,
                                   "com.tevrix.devices-OvraSolo-UNRECOVERABLE_ERROR"},
                    StatusFlowCase{"Dorv96", ReaderKind::Dorv96, 0xAB, "errorCode=0xab"},
                    StatusFlowCase{"Dorv384", ReaderKind::Dorv384, 1, "errorCode=0x1"},
                    StatusFlowCase{"Sivo96", ReaderKind::Sivo96, 0x10, "errorCode=0x10"}),
    [](const testing::TestParamInfo<StatusFlowCase> &param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Commands answered by one reply

namespace {

// The three functions run in this order: prepare sets up the model before the rig starts, send
// issues the request with the callback it is handed, and check reads the recorder once a call has
// arrived. A new command needs only a new row.
struct RoundTripCase {
    std::string name;
    ReaderKind kind;
    std::function<void(ReaderModel &)> prepare;
    std::function<void(CommandRig &, OptionalResultCallback &&)> send;
    std::function<void(const CallbackRecorder &)> check;
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

} // namespace

TEST_P(RoundTrip, ReplyReachesTheCallback)
{
    CommandRig bench(GetParam().kind);
    GetParam().prepare(*bench.model);
    bench.start();
    CallbackRecorder recorder;
    GetParam().send(bench, recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    GetParam().check(recorder);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RoundTrip,
    testing::Values(
        RoundTripCase{"Versions", ReaderKind::Dorv96,
                      [](ReaderModel &m) { m.versions = {1, 2, 3, 4, 5, 0xFFFFFFFF}; },
                      [](CommandRig &b, OptionalResultCallback &&cb) { b.command<Versions>().request(std::move(cb)); },
                      [](const CallbackRecorder &r) {
                          const auto v = resultOf<Versions::VersionsResult>(r);
                          EXPECT_EQ(v.sys, 1U);
                          // A value with all bits set must arrive unchanged and not be treated as
                          // an error or cut to a narrower type.
                          EXPECT_EQ(v.stmBoot, 0xFFFFFFFFU);
                      }},
        // An uptime no one set counts from the reader's start: in seconds,
        // and in milliseconds on the single-sample reader.
        RoundTripCase{"UptimeCountsFromTheStart", ReaderKind::Dorv96,
                      [](ReaderModel &m) { m.startedAt = std::chrono::steady_clock::now() - 2h; },
                      [](CommandRig &b, OptionalResultCallback &&cb) { b.command<Status>().request(std::move(cb)); },
                      [](const CallbackRecorder &r) {
                          const auto v = resultOf<Status::StatusResult>(r);
                          // Two hours are 7200 s, and the 600 s of slack allows for a slow run.
                          // The window also catches the wrong unit, since milliseconds would give
                          // 7,200,000. The start time is worked out inside prepare, so it counts
                          // from the run of this case and not from when the table was built.
                          EXPECT_GE(v.upTime, 7200U);
                          EXPECT_LT(v.upTime, 7200U + 600U);
                      }},
        RoundTripCase{"UptimeOfTheSingleSampleReaderInMilliseconds", ReaderKind::OvraSolo,
                      [](ReaderModel &m) { m.startedAt = std::chrono::steady_clock::now() - 2h; },
                      [](CommandRig &b, OptionalResultCallback &&cb) {
                          b.command<Ovra1Status>().request(std::move(cb));
                      },
                      [](const CallbackRecorder &r) {
                          const auto v = resultOf<Status::StatusResult>(r);
                          // The same two hours are 7,200,000 ms here; a value in seconds, 7200,
                          // would fall far below the lower bound.
                          EXPECT_GE(v.upTime, 7'200'000U);
                          EXPECT_LT(v.upTime, 7'200'000U + 600'000U);
                      }},
        RoundTripCase{"Environment", ReaderKind::Ovra96,
                      [](ReaderModel &m) { m.environment = {2150, 45678 - 65536, 0, 0, -1000}; },
                      [](CommandRig &b, OptionalResultCallback &&cb) {
                          b.command<Environment>().request(std::move(cb));
                      },
                      [](const CallbackRecorder &r) {
                          const auto v = resultOf<Environment::EnvValues>(r);
                          // The model holds hundredths of a degree, so 2150 becomes 21.5. That
                          // number is exact in binary floating point, which is why a plain
                          // equality check is enough.
                          EXPECT_EQ(v.temperature, 21.5F);
                          EXPECT_EQ(v.z, -1000);
                      }},
        RoundTripCase{"Progress", ReaderKind::Dorv384,
                      [](ReaderModel &m) {
                          m.timeRemainingMs = 90000;
                          m.progressPercent = 40;
                      },
                      [](CommandRig &b, OptionalResultCallback &&cb) { b.command<Progress>().request(std::move(cb)); },
                      [](const CallbackRecorder &r) {
                          const auto v = resultOf<Progress::ProgressResult>(r);
                          // The model's 90000 ms must compare equal to 90 s, so a mix-up of units
                          // would fail here.
                          EXPECT_EQ(v.measurementTimeRemaining, 90s);
                          EXPECT_EQ(v.measurementProgressInPercent, 40);
                      }},
        RoundTripCase{"EspStatusAfterADelay", ReaderKind::Sivo96,
                      [](ReaderModel &m) { m.espStatus = {3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0xC4, 0xFF}; },
                      [](CommandRig &b, OptionalResultCallback &&cb) {
                          b.command<EspStatus>().request(std::move(cb), 10ms);
                      },
                      [](const CallbackRecorder &r) {
                          const auto v = resultOf<EspStatus::EspStatusResult>(r);
                          EXPECT_EQ(v.connection_state, 3U);
                          EXPECT_TRUE(v.is_connected_to_cloud);
                          EXPECT_EQ(v.wifi_mode, 2U);
                          // The last two model bytes, 0xC4 and 0xFF, read low byte first make
                          // 0xFFC4, which is -60 as a signed 16-bit number. Read as unsigned it
                          // would be 65476.
                          EXPECT_EQ(v.wifi_rssi, -60);
                      }},
        RoundTripCase{"Wavelengths", ReaderKind::OvraSolo,
                      [](ReaderModel &m) { m.wavelengths = {405, 0, 450, -1, 620}; },
                      [](CommandRig &b, OptionalResultCallback &&cb) {
                          b.command<AbsWavelength>().request(std::move(cb));
                      },
                      [](const CallbackRecorder &r) {
                          // Entries of 0 and -1 are left out and the remaining wavelengths keep
                          // their order, so five slots give three results.
                          EXPECT_EQ(resultOf<std::vector<int>>(r), (std::vector<int>{405, 450, 620}));
                      }},
        RoundTripCase{"FilterSets", ReaderKind::Sivo96,
                      [](ReaderModel &m) {
                          m.filterSets = {{0, {470, 480}, {520, 530}}, {4, {350, 0}, {460, 0}}, {9, {}, {}}};
                      },
                      [](CommandRig &b, OptionalResultCallback &&cb) {
                          b.command<FluFilterSet>().request(std::move(cb));
                      },
                      [](const CallbackRecorder &r) {
                          const auto sets = resultOf<std::vector<FluFilterSet::FilterSetResult>>(r);
                          // The set with index 9 has no wavelengths and still counts, hence three.
                          // A failed ASSERT leaves only this lambda, which is enough to skip the
                          // element reads below; it needs the lambda to return void.
                          ASSERT_EQ(sets.size(), 3U);
                          // The index is the one the reader reports, not the position in the list:
                          // the second set has index 4.
                          EXPECT_EQ(sets[1].index, 4);
                          EXPECT_EQ(sets[0].meas[1], 530);
                      }}),
    [](const testing::TestParamInfo<RoundTripCase> &param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Absorbance modules

namespace {

// Builds modules in consecutive slots that are otherwise identical, so the slot number is what
// tells them apart. For example, modules(7, 2) gives slots 7 and 8. The cast wraps past 255, so
// firstSlot + count should stay within 256.
std::vector<ReaderModel::Module> modules(uint8_t firstSlot, std::size_t count)
{
    std::vector<ReaderModel::Module> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back({static_cast<uint8_t>(firstSlot + i), "REF-1234567", "SN0123456789", "2026-12-14", 405, -5, 25});
    }
    return list;
}

// Reduces a result to its slot numbers in the order received, so that one comparison checks count,
// order and identity.
std::vector<uint8_t> slots(const std::vector<AbsModuleData::ModuleDataResult> &list)
{
    std::vector<uint8_t> result;
    for (const auto &module : list) {
        result.push_back(module.slot_index);
    }
    return result;
}

} // namespace

// Uses the same command object twice with different slots and a different count. If modules
// collected for the first request were kept, the second result would be 0, 1, 2, 7, 8 instead of
// 7, 8.
TEST(AbsModuleDataFlow, EachRequestReturnsOnlyItsOwnModules)
{
    CommandRig bench(ReaderKind::Ovra96);
    bench.model->modules = modules(0, 3);
    bench.start();
    auto &command = bench.command<AbsModuleData>();
    CallbackRecorder recorder;
    command.request(recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    bench.model->modules = modules(7, 2);
    command.request(recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder, 2));

    const auto first = resultOf<std::vector<AbsModuleData::ModuleDataResult>>(recorder, 0);
    EXPECT_EQ(slots(first), (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(first[0].ref_number, "REF-1234567");
    EXPECT_EQ(first[0].serial_number, "SN0123456789");
    EXPECT_EQ(slots(resultOf<std::vector<AbsModuleData::ModuleDataResult>>(recorder, 1)),
              (std::vector<uint8_t>{7, 8}));
}

TEST(AbsModuleDataFlow, SetUpTriggerWaitsLongAndIsAnsweredWithThePages)
{
    CommandRig bench(ReaderKind::Ovra96);
    bench.model->modules = modules(1, 2);
    bench.start();
    auto &command = bench.command<AbsModuleData>();
    // The timeout is read before anything is sent, so it must already be in place once the command
    // has been fetched.
    EXPECT_EQ(bench.rig.handler().awaitingReplyQueue().dataTimeout(REPORT_ID_ABS_MODULE_SETUP), 80s);
    CallbackRecorder recorder;
    command.triggerSetup(recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    // The set-up trigger is answered with the same module list type as an ordinary request, so the
    // caller needs no second request to see the modules.
    EXPECT_EQ(slots(resultOf<std::vector<AbsModuleData::ModuleDataResult>>(recorder)), (std::vector<uint8_t>{1, 2}));
    const auto sent = bench.rig.reader().received(REPORT_ID_ABS_MODULE_SETUP);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(readLe<uint8_t>(sent[0], 2), 0) << "the set-up flags";
}

TEST(FluFilterSetFlow, PagesMayTakeTheDeviceLong)
{
    CommandRig bench(ReaderKind::Sivo96);
    bench.start();
    // Fetched only for its effect on the rig; no request is sent, and the timeout must hold from
    // this point on.
    bench.command<FluFilterSet>();
    EXPECT_EQ(bench.rig.handler().awaitingReplyQueue().dataTimeout(REPORT_ID_FLU_FILTER_SET), 80s);
}

// ---------------------------------------------------------------------------
// LED bar

namespace {

// The ten payload bytes are the effect, three colour bytes, the state, the flags and four bytes of
// duration, low byte first.
struct LedCase {
    std::string name;
    uint8_t state;
    std::chrono::milliseconds duration;
    std::vector<uint8_t> payload; // bytes 2 to 11
};

class LedBarPayload : public testing::TestWithParam<LedCase> {};

} // namespace

TEST_P(LedBarPayload, CarriesTheArgumentsUnchecked)
{
    CommandRig bench(ReaderKind::Ovra96);
    bench.start();
    CallbackRecorder recorder;
    bench.command<LedBarEffects>().trigger(led_effects{1}, colour_t{0xFF, 0xF2, 0x00}, GetParam().state,
                                           led_flags{0x16}, GetParam().duration, recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    EXPECT_EQ(recorder.calls()[0].code, ReturnCode::Success);
    const auto sent = bench.rig.reader().received(REPORT_ID_LED_BAR_EFFECTS);
    ASSERT_EQ(sent.size(), 1U);
    // Reads all 60 bytes from offset 2, not just the ten that carry arguments. The expected bytes
    // are padded with zeros to the same length, so stray data after the duration fails the
    // comparison too.
    std::vector<uint8_t> payload(60);
    readBytes(sent[0], 2, payload);
    std::vector<uint8_t> expected = GetParam().payload;
    expected.resize(60, 0);
    EXPECT_EQ(payload, expected);
}

// 60000 ms is 0xEA60, sent as 60 EA 00 00. 4294967296 ms is 2 to the power of 32, whose low 32
// bits are all zero, so on the wire it looks the same as no duration.
INSTANTIATE_TEST_SUITE_P(
    Arguments, LedBarPayload,
    testing::Values(LedCase{"Progress", 128, 60000ms, {0x01, 0xFF, 0xF2, 0x00, 0x80, 0x16, 0x60, 0xEA, 0x00, 0x00}},
                    LedCase{"NoDuration", 255, 0ms, {0x01, 0xFF, 0xF2, 0x00, 0xFF, 0x16, 0, 0, 0, 0}},
                    LedCase{"DurationBeyond32Bits", 0, 4294967296ms, {0x01, 0xFF, 0xF2, 0x00, 0x00, 0x16, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<LedCase> &param) { return param.param.name; });

// All three requests are queued before the rig is run, with the LED command last. It must still
// reach the reader first, while the other two keep their order.
TEST(LedBarFlow, GoesAheadOfQueuedRequests)
{
    CommandRig bench(ReaderKind::Dorv96);
    bench.start();
    CallbackRecorder recorder;
    bench.command<Status>().request(recorder.callback());
    bench.command<Versions>().request(recorder.callback());
    bench.command<LedBarEffects>().trigger(led_effects{1}, colour_t{}, 0, led_flags{0}, 0ms, recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder, 3));
    std::vector<uint16_t> wire;
    for (const auto &received : bench.rig.reader().received()) {
        wire.push_back(received.report.id);
    }
    // Compares the whole list of received reports, so an extra or repeated report also fails the
    // test.
    EXPECT_EQ(wire, (std::vector<uint16_t>{REPORT_ID_LED_BAR_EFFECTS, REPORT_ID_STATUS, REPORT_ID_VERSIONS}));
}

TEST(LedBarFlow, WithoutAcknowledgementItVanishesSilently)
{
    CommandRig bench(ReaderKind::Ovra96);
    bench.model->ledBarAcknowledges = false;
    bench.start();
    // Shortens the wait for the acknowledgement that will not come, so the request is dropped
    // quickly.
    bench.rig.handler().setAckTimeout(REPORT_ID_LED_BAR_EFFECTS, 20ms);
    CallbackRecorder recorder;
    bench.command<LedBarEffects>().trigger(led_effects{1}, colour_t{}, 0, led_flags{0}, 0ms, recorder.callback());
    ASSERT_TRUE(bench.rig.pumpUntil([&] { return bench.rig.handler().awaitingReplyQueue().empty(); }));
    // One more round after the queue has emptied gives a late callback, retry or error the chance
    // to appear before the checks that there is none.
    bench.rig.pump();
    EXPECT_EQ(recorder.size(), 0U) << "no callback";
    EXPECT_EQ(bench.rig.reader().count(REPORT_ID_LED_BAR_EFFECTS), 1U) << "no retry";
    EXPECT_TRUE(bench.errors.empty()) << "no abandoned-request error";

    // The engine goes on with other work.
    bench.command<Status>().request(recorder.callback());
    // The recorder was still empty, so the call awaited here can only come from the status
    // request. It shows that the dropped LED command does not block the queue.
    ASSERT_TRUE(bench.runUntilCalled(recorder));
}
