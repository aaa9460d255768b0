#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "callbackrecorder.h"
#include "device/hidworker.h"
#include "device/usbidentities.h"
#include "enginerig.h"
#include "eventually.h"
#include "fakehid.h"
#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/requestreport.h"
#include "hid/report/response/responsereport.h"
#include "logcapture.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace std::chrono_literals;
using tvx::test::eventually;
using tvx::test::CallbackRecorder;
using tvx::test::LogCapture;
using tvx::test::ProtocolThread;
using ReturnCode = Report::ReturnCode;

namespace {

constexpr UsbIdentity kShared = USB_DEVICE_IDS[0];
constexpr UsbIdentity kOvra96 = USB_DEVICE_IDS[1];
constexpr UsbIdentity kDorv96 = USB_DEVICE_IDS[2];
constexpr UsbIdentity kSivoA = USB_DEVICE_IDS[3];
constexpr UsbIdentity kSivoB = USB_DEVICE_IDS[4];

// The deadline of a reconnect that must find its reader. It returns as soon
// as it has, so this only guards against a hang: a short one would fail on a
// busy machine that held the search up past it.
constexpr auto kFindsWithin = 60s;

Candidate candidate(const UsbIdentity &identity, std::string serial)
{
    return {identity.vid, identity.pid, std::move(serial)};
}

std::vector<VidPid> allIdentities()
{
    std::vector<VidPid> pairs;
    for (const auto &row : USB_DEVICE_IDS) {
        pairs.emplace_back(row.vid, row.pid);
    }
    return pairs;
}

Timings shortTimings()
{
    Timings t;
    t.connectTimeout = 2s;
    t.approximatePoint = 60ms;
    t.connectAttemptPause = 5ms;
    t.openPause = 1ms;
    return t;
}

tvx_fakehid_stats stats()
{
    tvx_fakehid_stats s{};
    tvx_fakehid_get_stats(&s);
    return s;
}

std::unique_ptr<ProtocolHandler> makeHandler()
{
    auto handler = std::make_unique<ProtocolHandler>(std::make_unique<ReportHandler<request::RequestReport>>(),
                                                     std::make_unique<ReportHandler<response::ResponseReport>>(),
                                                     0x4000, 1, false);
    handler->requestHandler().registerReport<request::DataFields>(*handler);
    return handler;
}

// The double as the transport tests leave it: no reader, no misuse.
class Transport : public ::testing::Test {
protected:
    void SetUp() override { tvx_fakehid_reset(); }
    void TearDown() override
    {
        worker.reset();
        protocol.reset();
        EXPECT_EQ(tvx_fakehid_misuse(), 0u);
        EXPECT_EQ(stats().open_handles, 0u);
        tvx_fakehid_reset();
    }

    void open(const CandidateList &candidates, bool reconnect = false, std::chrono::milliseconds timeout = 0ms,
              HidWorker::ConnectHooks hooks = {})
    {
        openMatching(ReaderMatch(candidates), reconnect, timeout, std::move(hooks));
    }

    void openMatching(const ReaderMatch &match, bool reconnect = false, std::chrono::milliseconds timeout = 0ms,
                      HidWorker::ConnectHooks hooks = {})
    {
        worker = std::make_unique<HidWorker>(*handler, match, reconnect, timeout, timings, std::move(hooks));
    }

    // A reconnect with the match opens nothing and ends ambiguous, or not found.
    void expectRefused(const ReaderMatch &match, bool ambiguous)
    {
        if (ambiguous) {
            EXPECT_THROW(openMatching(match, true, timings.connectTimeout), DeviceAmbiguous);
        } else {
            EXPECT_THROW(openMatching(match, true, timings.connectTimeout), DeviceNotFound);
        }
        EXPECT_EQ(stats().opens, 0u);
    }

    // Opens the reader and starts the protocol on it.
    void start(const Candidate &reader)
    {
        open({reader});
        protocol = std::make_unique<ProtocolThread>(*handler);
        std::promise<int> done;
        handler->initialize(ProtocolHandler::InitializeCallback([&](int code) { done.set_value(code); }));
        ASSERT_EQ(done.get_future().get(), 0);
        // The start-up's queue-depth read may still be on its way; a fault
        // armed now would hit it rather than the test's own request.
        ASSERT_TRUE(eventually([&] { return handler->awaitingReplyQueue().empty(); }));
    }

    void readField(uint16_t id, CallbackRecorder &recorder)
    {
        handler->requestHandler().report<request::DataFields>().readDataFieldValue(id, recorder.callback());
    }

    LogCapture log;
    // Outlives the handler, which may still hold its callback.
    CallbackRecorder pending;
    Timings timings = shortTimings();
    std::unique_ptr<ProtocolHandler> handler = makeHandler();
    std::unique_ptr<HidWorker> worker;
    std::unique_ptr<ProtocolThread> protocol;
};

// Runs first: a build that reached the system's hidapi would find no reader
// and pass the "not found" cases for the wrong reason.
TEST_F(Transport, TheDoubleServesHidapi)
{
    const auto before = stats();
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    ASSERT_NE(reader, 0);
    EXPECT_EQ(HidWorker::deviceCount({{kDorv96.vid, kDorv96.pid}}), 1u);
    const auto after = stats();
    EXPECT_GT(after.calls, before.calls);
    EXPECT_GT(after.enumerations, before.enumerations);
}

TEST_F(Transport, OpensTheCandidateAndMovesReportsBothWays)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    start(candidate(kDorv96, "D1"));
    EXPECT_TRUE(worker->isOpen());
    EXPECT_EQ(worker->vid(), kDorv96.vid);
    EXPECT_EQ(worker->pid(), kDorv96.pid);
    EXPECT_EQ(worker->serial(), "D1");
    EXPECT_TRUE(log.contains(fmt::format("Found device vid: {} pid: {} serial: D1", kDorv96.vid, kDorv96.pid)));
    // Each write carried report id 0 and the 64 bytes (the double counts
    // any other write as misuse); the first one is the start-up's request.
    EXPECT_GE(stats().writes, 1u);
    tvx_fakehid_packet first{};
    ASSERT_TRUE(tvx_fakehid_traffic_at(reader, 0, &first));
    EXPECT_EQ(first.to_device, 1);
    EXPECT_EQ(first.report[0], REPORT_ID_SUPPORTED_REPORTS);
    EXPECT_EQ(first.report[1], 0);
}

TEST_F(Transport, AnEmptySendQueueWritesNothing)
{
    tvx_fakehid_attach("sivo96", "S1");
    open({candidate(kSivoA, "S1")});
    const auto before = stats();
    ASSERT_TRUE(eventually([&] { return stats().reads >= before.reads + 20; }));
    EXPECT_EQ(stats().writes, before.writes);
}

TEST_F(Transport, ReportsSplitOverReadsAreJoined)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    start(candidate(kDorv96, "D1"));
    // From the next read on, every report arrives as 32 bytes and then 64
    // (its rest and the next one's start): each is kept until it is whole.
    ASSERT_TRUE(tvx_fakehid_short_read(reader));
    for (const uint16_t field : {request::DATA_FIELD_LABEL, request::DATA_FIELD_REFERENCE_NUMBER}) {
        CallbackRecorder read;
        readField(field, read);
        ASSERT_TRUE(read.waitFor(1));
        const auto calls = read.calls();
        ASSERT_EQ(calls[0].code, ReturnCode::Success);
        const auto *value = std::any_cast<request::DataFields::Field>(&calls[0].data);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::get<std::string>(*value->value),
                  field == request::DATA_FIELD_LABEL ? "Tevrix Dorv96 SN: D1 REF: REF-dorv96" : "REF-dorv96");
    }
}

struct MissCase {
    const char *name;
    const char *attachedSerial; // null: nothing attached
};

class FirstOpenMisses : public Transport, public ::testing::WithParamInterface<MissCase> {};

TEST_P(FirstOpenMisses, AfterOnePass)
{
    if (GetParam().attachedSerial != nullptr) {
        tvx_fakehid_attach("dorv96", GetParam().attachedSerial);
    }
    EXPECT_THROW(open({candidate(kDorv96, "D1")}), DeviceNotFound);
    EXPECT_EQ(stats().enumerations, 1u);
    EXPECT_EQ(stats().opens, 0u);
    EXPECT_TRUE(log.contains("HidApiWorkerPrivate::connect did not find expected device."));
}

INSTANTIATE_TEST_SUITE_P(Transport, FirstOpenMisses,
                         ::testing::Values(MissCase{"Absent", nullptr}, MissCase{"OtherSerial", "D2"}),
                         [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(Transport, AFailedOpenIsTriedAgainUntilTheDeadline)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    tvx_fakehid_fail_open(reader, 2);
    open({candidate(kDorv96, "D1")}, false, 2s);
    EXPECT_TRUE(worker->isOpen());
    EXPECT_EQ(stats().opens, 3u);
}

TEST_F(Transport, AnEmptyCandidateSerialMatchesADeviceWithoutOne)
{
    tvx_fakehid_attach_mode("ovra96", "A1", TVX_FAKEHID_MODE_BOOTLOADER);
    open({candidate(kShared, "")});
    EXPECT_EQ(worker->serial(), "");
    EXPECT_EQ(worker->pid(), kShared.pid);
}

TEST_F(Transport, ASerialWithoutUtf8FormNeverMatchesAndIsListedEmpty)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    const wchar_t lone[] = {static_cast<wchar_t>(0xD800), L'1', L'\0'};
    tvx_fakehid_set_wide_serial(reader, lone);
    const auto listed = HidWorker::availableDevices({{kDorv96.vid, kDorv96.pid}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(std::get<2>(listed[0]), "");
    EXPECT_THROW(open({candidate(kDorv96, "")}), DeviceNotFound);
}

TEST_F(Transport, ReconnectTakesAnotherSerialOnlyAfterTheApproximatePoint)
{
    tvx_fakehid_attach("dorv96", "D2");
    const auto start = std::chrono::steady_clock::now();
    open({candidate(kDorv96, "D1")}, true, kFindsWithin);
    EXPECT_GE(std::chrono::steady_clock::now() - start, timings.approximatePoint);
    EXPECT_EQ(worker->serial(), "D2");
}

TEST_F(Transport, ReconnectWithTwoDevicesOfTheIdentityIsAmbiguous)
{
    tvx_fakehid_attach("dorv96", "D2");
    tvx_fakehid_attach("dorv96", "D3");
    EXPECT_THROW(open({candidate(kDorv96, "D1")}, true, timings.connectTimeout), DeviceAmbiguous);
    EXPECT_TRUE(log.contains("HidApiWorkerPrivate::connect found too many devices."));
}

TEST_F(Transport, ReconnectNeverAdoptsADeviceHeldElsewhere)
{
    tvx_fakehid_attach("dorv96", "D2");
    HidWorker::ConnectHooks hooks;
    hooks.heldElsewhere = [](const UsbEntry &entry, bool) { return entry.serial == "D2"; };
    timings.connectTimeout = 150ms;
    EXPECT_THROW(open({candidate(kDorv96, "D1")}, true, timings.connectTimeout, hooks), DeviceNotFound);
    EXPECT_EQ(stats().opens, 0u);

    // Not counted either: the one free device is taken.
    tvx_fakehid_attach("dorv96", "D3");
    open({candidate(kDorv96, "D1")}, true, kFindsWithin, hooks);
    EXPECT_EQ(worker->serial(), "D3");
}

// Linux gives a freed hidraw node to the next device: between the choice and
// the open a reader may leave and another take its node. The entry opened
// must still be the one listed there; otherwise it is closed, untouched.
TEST_F(Transport, AnEntryWhoseNodeChangedHandsIsNotKept)
{
    const int listed = tvx_fakehid_attach("dorv96", "D1");
    int arrived = 0;
    HidWorker::ConnectHooks hooks;
    hooks.take = [&](const UsbEntry &, bool) {
        tvx_fakehid_detach(listed);
        arrived = tvx_fakehid_attach("dorv96", "D2");
        return true;
    };
    EXPECT_THROW(open({candidate(kDorv96, "D1")}, false, 0ms, hooks), DeviceNotFound);
    EXPECT_EQ(stats().opens, 1u);
    EXPECT_EQ(tvx_fakehid_traffic_count(arrived), 0u);
}

// The entry is claimed before the pause that precedes the open; one another
// session took meanwhile is left to it, and an open that fails gives the
// entry back.
TEST_F(Transport, AnEntryIsClaimedBeforeItIsOpenedAndGivenBackWhenTheOpenFails)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    std::vector<std::string> taken;
    std::vector<std::string> givenBack;
    bool free = false;
    HidWorker::ConnectHooks hooks;
    hooks.take = [&](const UsbEntry &entry, bool showsAskersSerial) {
        EXPECT_TRUE(showsAskersSerial);
        taken.push_back(entry.serial);
        return free;
    };
    hooks.giveBack = [&](const UsbEntry &entry) { givenBack.push_back(entry.serial); };
    EXPECT_THROW(open({candidate(kDorv96, "D1")}, false, 0ms, hooks), DeviceNotFound);
    EXPECT_EQ(stats().opens, 0u) << "opened while another held it";

    free = true;
    tvx_fakehid_fail_open(reader, 1);
    EXPECT_THROW(open({candidate(kDorv96, "D1")}, false, 0ms, hooks), DeviceNotFound);
    EXPECT_EQ(givenBack, std::vector<std::string>{"D1"});
    open({candidate(kDorv96, "D1")}, false, 0ms, hooks);
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(givenBack.size(), 1u);
}

// Two readers of one identity without a serial number; the path of the
// reader the enumeration chose.
class SerialLess : public Transport {
protected:
    void SetUp() override
    {
        Transport::SetUp();
        tvx_fakehid_attach_mode("ovra96", "B1", TVX_FAKEHID_MODE_BOOTLOADER);
        tvx_fakehid_attach_mode("ovra96", "B2", TVX_FAKEHID_MODE_BOOTLOADER);
        for (const UsbEntry &entry : HidWorker::attachedEntries({{kShared.vid, kShared.pid}})) {
            paths.push_back(entry.path);
        }
        ASSERT_EQ(paths.size(), 2u);
    }

    std::vector<std::string> paths;
};

TEST_F(SerialLess, TheFirstOpenTakesTheChosenEntry)
{
    openMatching(ReaderMatch::firstOpen(candidate(kShared, ""), paths[1]));
    EXPECT_EQ(worker->entry().path, paths[1]);
    EXPECT_EQ(worker->entry(), (UsbEntry{kShared.vid, kShared.pid, "", paths[1]}));
}

struct SerialLessCase {
    const char *name;
    // Which of the two readers were on the bus when the reboot began.
    std::vector<std::size_t> before;
    // The reader the reconnect opens; none: it fails with `failure`.
    std::optional<std::size_t> opened;
    bool ambiguous;
    ReaderMatch::SerialLess serialLess = ReaderMatch::SerialLess::New;
    // The reader the session had open.
    std::optional<std::size_t> had = std::nullopt;
};

class SerialLessReconnect : public SerialLess, public ::testing::WithParamInterface<SerialLessCase> {};

// After a reboot, an entry without a serial number is the device only as the
// one that was not there before (on the way back from the bootloader: as the
// one the session had open); the reconnect never guesses, not even once it
// approximates.
TEST_P(SerialLessReconnect, TakesOnlyTheReaderItMayBe)
{
    const auto &c = GetParam();
    EntryList before;
    for (const std::size_t index : c.before) {
        before.push_back({kShared.vid, kShared.pid, "", paths[index]});
    }
    timings.connectTimeout = 300ms;
    const auto match = ReaderMatch::afterReboot({candidate(kOvra96, "A0"), candidate(kShared, "")}, "A0", before,
                                                c.had ? std::optional(UsbEntry{kShared.vid, kShared.pid, "", paths[*c.had]}) : std::nullopt,
                                                c.serialLess);
    if (c.opened) {
        openMatching(match, true, kFindsWithin);
        EXPECT_EQ(worker->entry().path, paths[*c.opened]);
        return;
    }
    expectRefused(match, c.ambiguous);
}

INSTANTIATE_TEST_SUITE_P(Transport, SerialLessReconnect,
                         ::testing::Values(SerialLessCase{"OneNew", {0}, 1, false},
                                           SerialLessCase{"TwoNew", {}, std::nullopt, true},
                                           SerialLessCase{"NoneNew", {0, 1}, std::nullopt, false},
                                           // On the way back: only a bootloader that never left.
                                           SerialLessCase{"TheOneThatStayed", {}, 1, false,
                                                          ReaderMatch::SerialLess::WhereItWas, 1},
                                           SerialLessCase{"NoneStayed", {}, std::nullopt, false,
                                                          ReaderMatch::SerialLess::WhereItWas}),
                         [](const auto &tested) { return std::string(tested.param.name); });

struct OtherSerialCase {
    const char *name;
    // Changes the bus after the reboot began (D2 was on it then).
    void (*meanwhile)(int d2);
    // The serial number of the reader the reconnect opens; none: it fails.
    std::optional<std::string> opened;
    bool ambiguous;
};

class OtherSerialReconnect : public Transport, public ::testing::WithParamInterface<OtherSerialCase> {};

// Once the search approximates, an entry showing another serial number than
// the session's is taken while it is the one such entry new since the reboot
// began; a reader on the bus then stays another reader under any serial
// number it shows at its path, and at any path under the one it showed.
TEST_P(OtherSerialReconnect, TakesOnlyTheOneNewReader)
{
    const auto &c = GetParam();
    const int d2 = tvx_fakehid_attach("dorv96", "D2");
    const EntryList before = HidWorker::attachedEntries({{kDorv96.vid, kDorv96.pid}});
    c.meanwhile(d2);
    timings.connectTimeout = 300ms;
    const auto match = ReaderMatch::afterReboot({candidate(kDorv96, "D1")}, "D1", before, std::nullopt,
                                                ReaderMatch::SerialLess::WhereItWas);
    if (c.opened) {
        openMatching(match, true, kFindsWithin);
        EXPECT_EQ(worker->serial(), *c.opened);
        return;
    }
    expectRefused(match, c.ambiguous);
}

INSTANTIATE_TEST_SUITE_P(
    Transport, OtherSerialReconnect,
    ::testing::Values(OtherSerialCase{"ANewReader", [](int) { tvx_fakehid_attach("dorv96", "D9"); }, "D9", false},
                      OtherSerialCase{"TwoNewReaders",
                                      [](int) {
                                          tvx_fakehid_attach("dorv96", "D8");
                                          tvx_fakehid_attach("dorv96", "D9");
                                      },
                                      std::nullopt, true},
                      OtherSerialCase{"OnlyAReaderThereBefore", [](int) {}, std::nullopt, false},
                      OtherSerialCase{"AReaderThereBeforeUnderAnotherSerial",
                                      [](int d2) { tvx_fakehid_set_wide_serial(d2, L"D7"); }, std::nullopt, false},
                      OtherSerialCase{"AReaderThereBeforeAtAnotherPath",
                                      [](int d2) {
                                          tvx_fakehid_detach(d2);
                                          tvx_fakehid_attach("dorv96", "D2");
                                      },
                                      std::nullopt, false}),
    [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(Transport, ACancelledConnectEndsBetweenAttempts)
{
    int checks = 0;
    HidWorker::ConnectHooks hooks;
    hooks.cancelled = [&checks] { return ++checks > 3; };
    EXPECT_THROW(open({candidate(kDorv96, "D1")}, false, 20s, hooks), DeviceNotFound);
    EXPECT_EQ(stats().enumerations, 3u);
}

struct ErrorCase {
    const char *name;
    bool readError;
    bool ignoreError;
};

class TransportErrors : public Transport, public ::testing::WithParamInterface<ErrorCase> {};

// A USB error closes the transport; it cancels the pending requests unless
// errors are ignored (the device is rebooting).
TEST_P(TransportErrors, CloseTheTransport)
{
    const auto &c = GetParam();
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    start(candidate(kDorv96, "D1"));
    worker->setIgnoreError(c.ignoreError);
    EXPECT_EQ(worker->isIgnoreError(), c.ignoreError);
    if (c.readError) {
        tvx_fakehid_stall(reader, true);
        readField(request::DATA_FIELD_LABEL, pending);
        ASSERT_TRUE(eventually([&] { return tvx_fakehid_written(reader, REPORT_ID_DATA_READ) > 0; }));
        tvx_fakehid_fail_read(reader);
    } else {
        tvx_fakehid_fail_write(reader, 1);
        readField(request::DATA_FIELD_LABEL, pending);
    }
    ASSERT_TRUE(eventually([&] { return !worker->isOpen(); }));
    if (c.ignoreError) {
        // No cancel was posted; anything posted before is processed by now.
        protocol->sync();
    } else {
        ASSERT_TRUE(pending.waitFor(1));
    }
    EXPECT_EQ(pending.count(ReturnCode::Cancelled), c.ignoreError ? 0u : 1u);
    EXPECT_EQ(pending.size(), c.ignoreError ? 0u : 1u);
    EXPECT_TRUE(log.contains(c.readError ? "Error while reading from USB device: Reading failed"
                                         : "Error while writing to USB device: Writing failed"));
    // Closed for good: the handle went with the loop.
    EXPECT_TRUE(eventually([] { return stats().open_handles == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Transport, TransportErrors,
                         ::testing::Values(ErrorCase{"Read", true, false}, ErrorCase{"Write", false, false},
                                           ErrorCase{"ReadIgnored", true, true},
                                           ErrorCase{"WriteIgnored", false, true}),
                         [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(Transport, ALeavingDeviceClosesTheTransport)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    open({candidate(kDorv96, "D1")});
    tvx_fakehid_detach(reader);
    EXPECT_TRUE(eventually([&] { return !worker->isOpen(); }));
    EXPECT_TRUE(log.contains("Error while reading from USB device: The device has been disconnected"));
}

TEST_F(Transport, CountsAndListsTheAttachedDevicesByIdentity)
{
    EXPECT_EQ(HidWorker::deviceCount({}), 0u);
    EXPECT_EQ(HidWorker::deviceCount(allIdentities()), 0u);
    EXPECT_TRUE(HidWorker::availableDevices(allIdentities()).empty());

    tvx_fakehid_attach("ovra96", "A1");
    tvx_fakehid_attach("ovrasolo", "O1");
    tvx_fakehid_attach_as("sivo96", "S1", kSivoA.vid, kSivoA.pid);
    tvx_fakehid_attach_as("sivo96", "S2", kSivoB.vid, kSivoB.pid);
    tvx_fakehid_attach("dorv384", "L1");
    EXPECT_EQ(HidWorker::deviceCount(allIdentities()), 5u);
    // A pair listed twice counts twice.
    EXPECT_EQ(HidWorker::deviceCount({{kShared.vid, kShared.pid}, {kShared.vid, kShared.pid}}), 4u);
    const CandidateList expected{candidate(kShared, "O1"), candidate(kShared, "L1"), candidate(kOvra96, "A1"),
                                 candidate(kSivoA, "S1"), candidate(kSivoB, "S2")};
    EXPECT_EQ(HidWorker::availableDevices(allIdentities()), expected);
}

TEST_F(Transport, DestroyingTheWorkerClosesTheHandleOnce)
{
    tvx_fakehid_attach("dorv96", "D1");
    open({candidate(kDorv96, "D1")});
    EXPECT_EQ(stats().open_handles, 1u);
    worker.reset();
    EXPECT_EQ(stats().open_handles, 0u);
    EXPECT_EQ(stats().closes, 1u);
}

} // namespace
