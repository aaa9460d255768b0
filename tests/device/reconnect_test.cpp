#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "device/features/devicelabel.h"
#include "device/features/hiddevicevalues.h"
#include "device/features/hiddevicevalues.h"
#include "devicefixture.h"
#include "eventually.h"
#include "flashslotfirmware.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/flash.h"
#include "hid/report/request/flashpreparepartitionforreboot.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::test;
using namespace std::chrono_literals;
using ReturnCode = Report::ReturnCode;
using Clock = std::chrono::steady_clock;

namespace {

struct ReconnectCase {
    const char *name;
    const char *kind;
    const char *serial;
    tvx_fakehid_reboot_plan plan;
    // Another reader of the same identity, on the bus when the reboot began.
    const char *rival;
    // The rival is open on another device, which the reconnect is told of.
    bool rivalHeld;
    std::chrono::milliseconds approximatePoint;
    std::chrono::milliseconds connectTimeout;
    // Empty: the reconnect succeeds.
    std::optional<ReconnectResult> failure;
    // After a success: the identity and the serial the new transport holds.
    UsbIdentity identity;
    const char *entrySerial;
    tevrix_device_types type;
};

constexpr tvx_fakehid_reboot_plan kBack{20, 60, TVX_FAKEHID_RETURNS, 0, 0, nullptr};
constexpr tvx_fakehid_reboot_plan kBackAsD9{20, 60, TVX_FAKEHID_RETURNS, 0, 0, "D9"};
constexpr tvx_fakehid_reboot_plan kGone{20, 0, TVX_FAKEHID_NEVER_RETURNS, 0, 0, nullptr};
constexpr tvx_fakehid_reboot_plan kBackTwice{20, 60, TVX_FAKEHID_RETURNS_TWICE, 0, 0, nullptr};
constexpr tvx_fakehid_reboot_plan kBackTwiceAsD9{20, 60, TVX_FAKEHID_RETURNS_TWICE, 0, 0, "D9"};

using DeviceReboot = DeviceFixture;

// The identity and serial number of the entry the device's transport holds.
std::optional<Candidate> heldIdentity(const HidSerialDevice &device)
{
    const auto entry = device.heldEntry();
    return entry ? std::optional(Candidate(entry->vid, entry->pid, entry->serial)) : std::nullopt;
}

class Reconnect : public DeviceFixture, public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(Reconnect, AfterAReboot)
{
    const auto &c = GetParam();
    timings.approximatePoint = c.approximatePoint;
    timings.connectTimeout = c.connectTimeout;
    const int reader = tvx_fakehid_attach(c.kind, c.serial);
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &c.plan));
    const int rival = c.rival != nullptr ? tvx_fakehid_attach(c.kind, c.rival) : 0;
    if (c.rivalHeld) {
        other = open(rival, c.rival);
        device = open(reader, c.serial, OpenMode::Application,
                      [this](const UsbEntry &entry, const HidSerialDevice::BusQuery &) {
                          return other && other->heldEntry() == entry;
                      });
    } else {
        device = open(reader, c.serial);
    }
    const auto first = device->deviceInformation();

    const auto outcome = reboot(*device, rebooted);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 1u);
    if (c.failure) {
        EXPECT_EQ(outcome.code, ReturnCode::ReconnectFailed);
        EXPECT_EQ(reconnectResult(outcome), c.failure);
        EXPECT_FALSE(device->isOpen());
        EXPECT_FALSE(device->heldEntry().has_value());
    } else {
        EXPECT_EQ(outcome.code, ReturnCode::Success);
        EXPECT_TRUE(device->isOpen());
        EXPECT_EQ(heldIdentity(*device), Candidate(c.identity.vid, c.identity.pid, c.entrySerial));
        const auto info = device->deviceInformation();
        EXPECT_EQ(info.vid, c.identity.vid);
        EXPECT_EQ(info.pid, c.identity.pid);
        // The serial number of the first open, and the kind detected anew.
        EXPECT_EQ(info.serial, first.serial);
        EXPECT_EQ(info.type, c.type);
        EXPECT_TRUE(device->inBootloaderMode());
    }
    if (rival != 0 && !c.rivalHeld) {
        EXPECT_EQ(tvx_fakehid_traffic_count(rival), 0u) << "the other reader was opened";
    }
    if (c.rivalHeld) {
        // The other device's reader was never taken from it.
        EXPECT_TRUE(other->isOpen());
        EXPECT_EQ(heldIdentity(*other), Candidate(kDorv96Row.vid, kDorv96Row.pid, c.rival));
    }
    device.reset();
    EXPECT_EQ(rebooted.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Device, Reconnect,
    ::testing::Values(
        ReconnectCase{"SameIdentity", "dorv96", "D1", kBack, nullptr, false, 150ms, 3s, std::nullopt, kDorv96Row,
                      "D1", TEVRIX_DEVICE_TYPE_DORV96},
        // Exact: found long before the approximate point.
        ReconnectCase{"Ovra96BackOnTheSharedRowWithoutSerial", "ovra96", "A1", kBack, nullptr, false, 60s, 60s,
                      std::nullopt, kSharedRow, "", TEVRIX_DEVICE_TYPE_OVRA96},
        // Back under another serial number: once the search approximates,
        // the one reader new since the reboot began.
        ReconnectCase{"AnotherSerialAlone", "dorv96", "D1", kBackAsD9, nullptr, false, 100ms, 3s, std::nullopt,
                      kDorv96Row, "D9", TEVRIX_DEVICE_TYPE_DORV96},
        ReconnectCase{"NeverBack", "dorv96", "D1", kGone, nullptr, false, 100ms, 300ms, ReconnectResult::NotFound,
                      {}, "", TEVRIX_DEVICE_TYPE_UNKNOWN},
        // A reader on the bus before, or held by another device, is not
        // counted: the search does not end as ambiguous.
        ReconnectCase{"AnotherSerialBesideAnotherReader", "dorv96", "D1", kBackAsD9, "D2", false, 100ms, 3s,
                      std::nullopt, kDorv96Row, "D9", TEVRIX_DEVICE_TYPE_DORV96},
        ReconnectCase{"AnotherSerialBesideAHeldReader", "dorv96", "D1", kBackAsD9, "D2", true, 100ms, 3s,
                      std::nullopt, kDorv96Row, "D9", TEVRIX_DEVICE_TYPE_DORV96},
        // Either could be it.
        ReconnectCase{"AnotherSerialTwice", "dorv96", "D1", kBackTwiceAsD9, nullptr, false, 100ms, 3s,
                      ReconnectResult::TooManyDevices, {}, "", TEVRIX_DEVICE_TYPE_UNKNOWN},
        // Alone past the approximate point, a reader on the bus before is
        // still not the device's.
        ReconnectCase{"NeverBackBesideAnotherReader", "dorv96", "D1", kGone, "D2", false, 100ms, 400ms,
                      ReconnectResult::NotFound, {}, "", TEVRIX_DEVICE_TYPE_UNKNOWN},
        // Two new bootloaders without a serial number: the reader cannot be
        // told among them.
        ReconnectCase{"Ovra96BackTwiceWithoutSerial", "ovra96", "A1", kBackTwice, nullptr, false, 60s, 3s,
                      ReconnectResult::TooManyDevices, {}, "", TEVRIX_DEVICE_TYPE_UNKNOWN},
        ReconnectCase{"NeverBackBesideAHeldReader", "dorv96", "D1", kGone, "D2", true, 100ms, 400ms,
                      ReconnectResult::NotFound, {}, "", TEVRIX_DEVICE_TYPE_UNKNOWN}),
    [](const auto &param) { return std::string(param.param.name); });

// Two 96-well absorbance readers restart into or out of their bootloaders,
// which show no serial number: the first restarts and stays away, and the
// second's restart begins while the first's search goes on.
struct TurnCase {
    const char *name;
    // The mode each reader restarts from.
    int firstFrom;
    int secondFrom;
    // The second restarts as its open finds it in its bootloader, not as a
    // restart asked of an open device.
    bool secondByOpen;
};

void PrintTo(const TurnCase &c, std::ostream *os) { *os << c.name; }

constexpr tvx_fakehid_reboot_plan kBackWhenTold{20, 0, TVX_FAKEHID_RETURNS_WHEN_TOLD, 0, 0, nullptr};

class SerialLessRestarts : public DeviceFixture, public ::testing::WithParamInterface<TurnCase> {
protected:
    // Opens the reader in its application and, to restart it from its
    // bootloader, restarts it there first, as an update does.
    std::unique_ptr<HidSerialDevice> openToRestartFrom(int reader, const std::string &serial, int from)
    {
        auto opened = open(reader, serial, OpenMode::Unchanged);
        if (from == TVX_FAKEHID_MODE_BOOTLOADER) {
            EXPECT_EQ(reboot(*opened, recorder()).code, ReturnCode::Success);
        }
        return opened;
    }

    static void restart(HidSerialDevice &target, CallbackRecorder &outcome)
    {
        target.protocolHandler().requestHandler().report<request::BootloaderReboot>().reboot(outcome.callback());
    }

    // The serial number on the label of the reader the device has open,
    // which the reader gives in either of its programs.
    std::string labelSerial(HidSerialDevice &target)
    {
        auto &label = recorder();
        target.protocolHandler().requestHandler().report<request::DataFields>().readDataFieldValue(
            request::DATA_FIELD_LABEL, label.callback());
        EXPECT_TRUE(label.waitFor(1));
        const auto calls = label.calls();
        const auto *field = calls.empty() ? nullptr : std::any_cast<request::DataFields::Field>(&calls[0].data);
        const auto *text = field != nullptr && field->value ? std::get_if<std::string>(&*field->value) : nullptr;
        return text != nullptr ? tevrix::device::library::detail::device::features::serialFromLabel(*text) : "";
    }
};

int otherMode(int mode)
{
    return mode == TVX_FAKEHID_MODE_BOOTLOADER ? TVX_FAKEHID_MODE_APPLICATION : TVX_FAKEHID_MODE_BOOTLOADER;
}

// The second restart waits until the first's search found its reader, its
// own reader not yet told to restart; then each device has its own reader.
TEST_P(SerialLessRestarts, FollowOneAnother)
{
    const auto &c = GetParam();
    // The first's search waits until its reader is told to come back.
    timings.connectTimeout = 60s;
    const int first = tvx_fakehid_attach("ovra96", "A0");
    const int second = tvx_fakehid_attach_mode(
        "ovra96", "B0", c.secondByOpen ? TVX_FAKEHID_MODE_BOOTLOADER : TVX_FAKEHID_MODE_APPLICATION);
    other = openToRestartFrom(first, "A0", c.firstFrom);
    if (!c.secondByOpen) {
        device = openToRestartFrom(second, "B0", c.secondFrom);
    }
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(first, &kBackWhenTold));
    auto &firstRestarted = recorder();
    restart(*other, firstRestarted);
    const uint32_t firstRestarts = c.firstFrom == TVX_FAKEHID_MODE_BOOTLOADER ? 2 : 1;
    ASSERT_TRUE(
        eventually([&] { return tvx_fakehid_reboots(first) == firstRestarts && !tvx_fakehid_present(first); }));

    const uint32_t secondRestartsBefore = tvx_fakehid_reboots(second);
    auto &secondRestarted = recorder();
    std::future<std::unique_ptr<HidSerialDevice>> opening;
    if (c.secondByOpen) {
        opening = std::async(std::launch::async, [&] { return open(second, ""); });
    } else {
        restart(*device, secondRestarted);
    }
    // It says it waits, or restarts its reader.
    ASSERT_TRUE(eventually([&] {
        return log.contains("waits until another reader's restart") ||
               tvx_fakehid_reboots(second) != secondRestartsBefore;
    }));
    EXPECT_EQ(tvx_fakehid_reboots(second), secondRestartsBefore) << "restarted while the first reader was away";

    ASSERT_TRUE(tvx_fakehid_return_now(first));
    ASSERT_TRUE(firstRestarted.waitFor(1));
    EXPECT_EQ(firstRestarted.calls()[0].code, ReturnCode::Success);
    if (c.secondByOpen) {
        device = opening.get();
    } else {
        ASSERT_TRUE(secondRestarted.waitFor(1));
        EXPECT_EQ(secondRestarted.calls()[0].code, ReturnCode::Success);
    }
    EXPECT_EQ(tvx_fakehid_mode(first), otherMode(c.firstFrom));
    EXPECT_EQ(tvx_fakehid_mode(second), otherMode(c.secondFrom));
    EXPECT_EQ(labelSerial(*other), "A0");
    EXPECT_EQ(labelSerial(*device), "B0");
    EXPECT_EQ(tvx_fakehid_handles_at_most(first), 1u);
    EXPECT_EQ(tvx_fakehid_handles_at_most(second), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Device, SerialLessRestarts,
    ::testing::Values(
        TurnCase{"AnOpenLeavingItsBootloaderBesideOneEnteringIts", TVX_FAKEHID_MODE_APPLICATION,
                 TVX_FAKEHID_MODE_BOOTLOADER, true},
        TurnCase{"AnUpdatesWayBackBesideOneEnteringItsBootloader", TVX_FAKEHID_MODE_APPLICATION,
                 TVX_FAKEHID_MODE_BOOTLOADER, false},
        TurnCase{"AWayIntoTheBootloaderBesideAnUpdatesWayBack", TVX_FAKEHID_MODE_BOOTLOADER,
                 TVX_FAKEHID_MODE_APPLICATION, false},
        TurnCase{"AnOpenLeavingItsBootloaderBesideAnUpdatesWayBack", TVX_FAKEHID_MODE_BOOTLOADER,
                 TVX_FAKEHID_MODE_BOOTLOADER, true}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_F(DeviceReboot, AFailedReinitialisationLeavesTheDeviceWithoutTransport)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    tvx_fakehid_set_api_version_in_mode(reader, TVX_FAKEHID_MODE_BOOTLOADER, 4);
    device = open(reader, "D1");
    const auto outcome = reboot(*device, rebooted);
    EXPECT_EQ(outcome.code, ReturnCode::ReconnectFailed);
    EXPECT_EQ(reconnectResult(outcome), ReconnectResult::ReopenFailed);
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(device->error(), TEVRIX_ERROR_INIT_API_TOO_NEW);
    // The task worker lets the reopened transport go.
    EXPECT_TRUE(eventually([] { return fakehidStats().open_handles == 0; }));
    device.reset();
    EXPECT_EQ(rebooted.size(), 1u);
}

// The reader a restart's search found starts up: until its start-up is over
// (and its kind proved), a call on the device answers as while the reader
// restarts, and nothing of it goes to the reader.
TEST_F(DeviceReboot, ACallDuringTheStartUpOfTheReaderFoundAnswersAsWhileItRestarts)
{
    using namespace std::chrono_literals;
    constexpr tvx_fakehid_reboot_plan backWhenTold{20, 0, TVX_FAKEHID_RETURNS_WHEN_TOLD, 0, 0, nullptr};
    // The start-up's first request waits in the transport's write as long
    // as the test holds it.
    timings.supportedReportsAckTimeout = 60s;
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &backWhenTold));
    device = open(reader, "D1");
    settle(*device);
    device->protocolHandler()
        .requestHandler()
        .report<tvx::devices::tevrix::hid::report::request::BootloaderReboot>()
        .reboot(rebooted.callback());
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_reboots(reader) == 1 && !tvx_fakehid_present(reader); }));
    const std::size_t reads = tvx_fakehid_written(reader, REPORT_ID_ENVIRONMENT);
    ASSERT_TRUE(tvx_fakehid_block_write(reader, 60'000));
    ASSERT_TRUE(tvx_fakehid_return_now(reader));
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_write_blocked(reader); }));

    EXPECT_FALSE(device->isOpen());
    float celsius = 0;
    auto read = device->deviceValues().getTemperature(&celsius);
    ASSERT_TRUE(tvx_fakehid_unblock_write(reader));
    EXPECT_EQ(read.get(), TEVRIX_ERROR_NOT_CONNECTED);
    ASSERT_TRUE(rebooted.waitFor(1));
    EXPECT_EQ(rebooted.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_ENVIRONMENT), reads);
    EXPECT_TRUE(device->isOpen());
}

TEST_F(DeviceReboot, FreeingADeviceDuringTheSearchReturnsWithinOneAttempt)
{
    timings.connectTimeout = 60s;
    timings.approximatePoint = 60s;
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &kGone));
    device = open(reader, "D1");
    device->protocolHandler().requestHandler().report<request::BootloaderReboot>().reboot(rebooted.callback());
    // The first open and then the reconnect each start a search.
    ASSERT_TRUE(eventually([&] { return log.count("Waiting for device...") == 2; }));
    const auto start = Clock::now();
    device.reset();
    // Far below the search's minute: the search ended at its next attempt.
    EXPECT_LT(Clock::now() - start, 20s);
    ASSERT_EQ(rebooted.size(), 1u);
    EXPECT_EQ(rebooted.calls()[0].code, ReturnCode::ReconnectFailed);
    EXPECT_EQ(reconnectResult(rebooted.calls()[0]), ReconnectResult::NotFound);
}

// The pause lies between the reboot's report and the reconnect's first
// report to the reader: whatever the machine's speed, the two are at least
// the pause apart, where a pause before the report would leave only the
// reconnect's own short waits between them.
TEST_F(DeviceReboot, TheNoAckKindSendsItsRebootBeforeThePause)
{
    // Long enough that the reconnect's own waits cannot pass for it.
    timings.noAckRebootPause = 800ms;
    const int reader = tvx_fakehid_attach("ovrasolo", "S1");
    device = open(reader, "S1");
    ASSERT_EQ(device->deviceInformation().type, TEVRIX_DEVICE_TYPE_OVRASOLO);
    const auto outcome = reboot(*device, rebooted);
    EXPECT_EQ(outcome.code, ReturnCode::Success);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_BOOTLOADER);
    EXPECT_TRUE(device->inBootloaderMode());
    EXPECT_EQ(device->deviceInformation().type, TEVRIX_DEVICE_TYPE_OVRASOLO);

    // The times of the reboot's report and of the next report to the
    // reader; -1 until seen.
    int64_t sentAt = -1;
    int64_t nextAt = -1;
    tvx_fakehid_packet packet{};
    for (std::size_t i = 0; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
        if (packet.to_device == 0) {
            continue;
        }
        if (packet.report[0] == (REPORT_ID_BOOTLOADER_REBOOT & 0xFF) &&
            packet.report[1] == (REPORT_ID_BOOTLOADER_REBOOT >> 8)) {
            sentAt = packet.at_ns;
            nextAt = -1;
        } else if (sentAt >= 0 && nextAt < 0) {
            nextAt = packet.at_ns;
        }
    }
    ASSERT_GE(sentAt, 0);
    ASSERT_GE(nextAt, 0) << "the reconnect wrote nothing to the reader";
    EXPECT_GE(std::chrono::nanoseconds(nextAt - sentAt), timings.noAckRebootPause);
}

TEST_F(DeviceReboot, AReaderWithFlashSlotsComesBackOnThePreparedSlot)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    ASSERT_TRUE(tvx_fakehid_set_flash_slots(reader, true));
    device = open(reader, "D1");
    auto &registry = device->protocolHandler().requestHandler();
    ASSERT_TRUE(registry.report<request::Flash>().supported());
    EXPECT_EQ(tvx_fakehid_running_slot(reader), 1);

    auto &written = recorder();
    request::Flash::FlashConfig config;
    const auto dormant = VirtualFlashSlots::defaultSlots()[2];
    config.slotIndex = dormant.index;
    config.totalSize = dormant.size;
    config.eraseFirst = true;
    registry.report<request::Flash>().flash(std::vector<char>(480, 0x5A), config, written.callback());
    ASSERT_TRUE(written.waitFor(1));
    ASSERT_EQ(written.calls()[0].code, ReturnCode::Success);
    auto &prepared = recorder();
    registry.report<request::FlashPreparePartitionForReboot>().preparePartitionForReboot(flash_target_id{0}, 7,
                                                                                         prepared.callback());
    ASSERT_TRUE(prepared.waitFor(1));
    ASSERT_EQ(prepared.calls()[0].code, ReturnCode::Success);

    EXPECT_EQ(reboot(*device, rebooted).code, ReturnCode::Success);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    EXPECT_EQ(tvx_fakehid_running_slot(reader), dormant.index);
    EXPECT_FALSE(device->inBootloaderMode());
    auto &counter = recorder();
    registry.report<request::DataFields>().readDataFieldValue(request::DATA_FIELD_UPDATE_COUNTER, counter.callback());
    ASSERT_TRUE(counter.waitFor(1));
    const auto value = registry.report<request::DataFields>().dataField(request::DATA_FIELD_UPDATE_COUNTER).value;
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(std::get<uint32_t>(*value), 7u);
}

} // namespace
