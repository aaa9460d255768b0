#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "device/apiworker.h"
#include "device/busclaim.h"
#include "device/features/hidupdate.h"
#include "devicefixture.h"
#include "eventually.h"
#include "hid/report/request/absmoduledata.h"
#include "hid/report/request/abswavelength.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/dorv384triggermeasurement.h"
#include "hid/report/request/dorv96triggermeasurement.h"
#include "hid/report/request/environment.h"
#include "hid/report/request/flufilterset.h"
#include "hid/report/request/ovra1status.h"
#include "hid/report/request/ovra1triggermeasurement.h"
#include "hid/report/request/ovra96status.h"
#include "hid/report/request/ovra96triggermeasurement.h"
#include "hid/report/request/sivo96triggermeasurement.h"
#include "hid/report/request/status.h"
#include "virtualdevice.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::test;
using namespace std::chrono_literals;
using ReturnCode = Report::ReturnCode;

namespace {

using Registry = ReportHandler<request::RequestReport>;

template <typename T>
void addIfRegistered(const Registry &registry, std::set<std::string> &names, const char *name)
{
    if (registry.reportAvailable<T>()) {
        names.insert(name);
    }
}

// The kind classes the device registered, each by its most derived class.
std::set<std::string> kindClasses(const Registry &registry)
{
    std::set<std::string> names;
    if (auto status = registry.reportPtr<request::Status>()) {
        names.insert(dynamic_cast<request::Ovra96Status *>(status.get())  ? "Ovra96Status"
                     : dynamic_cast<request::Ovra1Status *>(status.get()) ? "Ovra1Status"
                                                                           : "Status");
    }
    addIfRegistered<request::Ovra96TriggerMeasurement>(registry, names, "Ovra96TriggerMeasurement");
    addIfRegistered<request::Ovra1TriggerMeasurement>(registry, names, "Ovra1TriggerMeasurement");
    addIfRegistered<request::AbsWavelength>(registry, names, "AbsWavelength");
    addIfRegistered<request::AbsModuleData>(registry, names, "AbsModuleData");
    addIfRegistered<request::Dorv96TriggerMeasurement>(registry, names, "Dorv96TriggerMeasurement");
    addIfRegistered<request::Dorv384TriggerMeasurement>(registry, names, "Dorv384TriggerMeasurement");
    addIfRegistered<request::FluFilterSet>(registry, names, "FluFilterSet");
    addIfRegistered<request::Sivo96TriggerMeasurement>(registry, names, "Sivo96TriggerMeasurement");
    return names;
}

// The heartbeat flags the host wrote to the reader, in order.
std::vector<uint8_t> heartbeats(int reader)
{
    std::vector<uint8_t> flags;
    tvx_fakehid_packet packet{};
    for (std::size_t i = 0; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
        if (packet.to_device != 0 && packet.report[0] == REPORT_ID_HEARTBEAT && packet.report[1] == 0) {
            flags.push_back(packet.report[2]);
        }
    }
    return flags;
}

class Device : public DeviceFixture {
protected:
    // Opens the reader, lets everything the start-up sent be answered, then
    // the reader stops answering; its traffic record starts afresh.
    int openThenStall(const char *kind, const char *serial)
    {
        // No beat may go unanswered ahead of what the test sends.
        timings.heartbeatPeriod = 60s;
        const int reader = tvx_fakehid_attach(kind, serial);
        device = open(reader, serial);
        settle(*device);
        tvx_fakehid_stall(reader, true);
        tvx_fakehid_clear_traffic(reader);
        return reader;
    }
};

// Runs first: a build that reached the system's hidapi would find no reader.
TEST_F(Device, TheDoubleServesHidapi)
{
    const auto before = fakehidStats();
    tvx_fakehid_attach("dorv96", "D1");
    EXPECT_EQ(HidSerialDevice::deviceCount(), 1u);
    EXPECT_GT(fakehidStats().enumerations, before.enumerations);
}

struct KindCase {
    const char *kind;
    const char *serial;
    tevrix_device_types detected;
    std::set<std::string> classes;
};

class EachReader : public DeviceFixture, public ::testing::WithParamInterface<KindCase> {};

TEST_P(EachReader, OpensWithTheClassesOfItsKind)
{
    const auto &c = GetParam();
    const int reader = tvx_fakehid_attach(c.kind, c.serial);
    device = open(reader, c.serial);
    EXPECT_TRUE(device->isOpen());
    EXPECT_EQ(device->error(), 0);
    EXPECT_FALSE(device->inBootloaderMode());
    const auto info = device->deviceInformation();
    EXPECT_EQ(info.type, c.detected);
    EXPECT_EQ(info.serial, c.serial);
    EXPECT_EQ(kindClasses(device->protocolHandler().requestHandler()), c.classes);
    // The heartbeat runs once the device is open.
    EXPECT_TRUE(eventually([&] { return !heartbeats(reader).empty(); }));
    EXPECT_EQ(heartbeats(reader).front(), 1);
    if (c.detected == TEVRIX_DEVICE_TYPE_OVRASOLO) {
        // The single-sample reader's automatic measurement is switched off.
        EXPECT_TRUE(eventually([&] { return tvx_fakehid_written(reader, REPORT_ID_DATA_WRITE) == 1; }));
    } else {
        EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_DATA_WRITE), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Device, EachReader,
    ::testing::Values(
        KindCase{"ovra96", "A1", TEVRIX_DEVICE_TYPE_OVRA96,
                 {"Ovra96Status", "AbsWavelength", "Ovra96TriggerMeasurement", "AbsModuleData"}},
        KindCase{"ovrasolo", "S1", TEVRIX_DEVICE_TYPE_OVRASOLO,
                 {"Ovra1Status", "AbsWavelength", "Ovra1TriggerMeasurement"}},
        KindCase{"dorv96", "D1", TEVRIX_DEVICE_TYPE_DORV96, {"Status", "Dorv96TriggerMeasurement"}},
        // No identity row carries the 384-well kind: it shows the shared
        // absorbance identity, cannot name itself in data field 4 and gets
        // its measurements from its report list.
        KindCase{"dorv384", "L1", TEVRIX_DEVICE_TYPE_OVRA_SHARED,
                 {"Status", "AbsWavelength", "Dorv96TriggerMeasurement", "Dorv384TriggerMeasurement"}},
        KindCase{"sivo96", "F1", TEVRIX_DEVICE_TYPE_SIVO96, {"Status", "FluFilterSet", "Sivo96TriggerMeasurement"}}),
    [](const auto &param) { return std::string(param.param.kind); });

struct DetectionCase {
    const char *name;
    std::optional<std::string> versionText; // none: the field cannot be read
    bool listsBothAbsorbanceMeasurements;
    tevrix_device_types detected;
    std::set<std::string> classes;
};

class SharedIdentity : public DeviceFixture, public ::testing::WithParamInterface<DetectionCase> {};

TEST_P(SharedIdentity, IsToldApartByItsVersionText)
{
    const auto &c = GetParam();
    const int reader = tvx_fakehid_attach("ovrasolo", "S1");
    if (c.versionText) {
        tvx_fakehid_set_field_text(reader, request::DATA_FIELD_VERSION_TEXT, c.versionText->c_str());
    } else {
        tvx_fakehid_remove_field(reader, request::DATA_FIELD_VERSION_TEXT);
    }
    if (c.listsBothAbsorbanceMeasurements) {
        auto ids = VirtualDevice::defaultReports(ReaderKind::OvraSolo, DeviceMode::Application);
        ids.push_back(REPORT_ID_OVRA96_MEASUREMENT);
        tvx_fakehid_set_supported_reports(reader, ids.data(), ids.size());
    }
    device = open(reader, "S1");
    EXPECT_EQ(device->deviceInformation().type, c.detected);
    EXPECT_EQ(kindClasses(device->protocolHandler().requestHandler()), c.classes);
}

INSTANTIATE_TEST_SUITE_P(
    Device, SharedIdentity,
    ::testing::Values(
        DetectionCase{"Ovra96BootloaderText", "Bootloader v1.1.0 09-02-2023", false, TEVRIX_DEVICE_TYPE_OVRA96,
                      {"Ovra96Status", "AbsWavelength", "Ovra96TriggerMeasurement", "AbsModuleData"}},
        DetectionCase{"OneCharacterOff", "Bootloader v1.1.0 09-02-2024", false, TEVRIX_DEVICE_TYPE_OVRASOLO,
                      {"Ovra1Status", "AbsWavelength", "Ovra1TriggerMeasurement"}},
        DetectionCase{"Unreadable", std::nullopt, false, TEVRIX_DEVICE_TYPE_OVRA_SHARED,
                      {"Status", "AbsWavelength", "Ovra1TriggerMeasurement"}},
        // One interface name for both: the 96-well class comes first.
        DetectionCase{"BothMeasurementsListed", std::nullopt, true, TEVRIX_DEVICE_TYPE_OVRA_SHARED,
                      {"Status", "AbsWavelength", "Ovra96TriggerMeasurement"}}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_F(Device, TooNewAProtocolIsRefusedBeforeAnythingStarts)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    tvx_fakehid_set_api_version(reader, 4);
    EXPECT_THROW(device = open(reader, "D1"), DeviceApiToNew);
    EXPECT_EQ(fakehidStats().open_handles, 0u);
    EXPECT_TRUE(heartbeats(reader).empty());
    EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_STATUS), 0u);
}

TEST_F(Device, AnAbsentReaderIsNotFound)
{
    tvx_fakehid_attach("dorv96", "D1");
    EXPECT_THROW(std::make_unique<HidSerialDevice>(HidSerialDevice::Device{TEVRIX_DEVICE_TYPE_DORV96, "D2",
                                                                           kDorv96Row.vid, kDorv96Row.pid},
                                                   OpenMode::Application, HidSerialDevice::SharedBus{}, timings),
                 DeviceNotFound);
}

struct BootloaderCase {
    const char *kind;
    const char *serial;     // the application's
    const char *bootSerial; // what the bootloader shows
    tevrix_device_types detected;
    UsbIdentity application;
};

class FoundInItsBootloader : public DeviceFixture, public ::testing::WithParamInterface<BootloaderCase> {};

TEST_P(FoundInItsBootloader, IsRebootedIntoItsApplicationBeforeTheOpenReturns)
{
    const auto &c = GetParam();
    const int reader = tvx_fakehid_attach_mode(c.kind, c.serial, TVX_FAKEHID_MODE_BOOTLOADER);
    device = open(reader, c.bootSerial);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 1u);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    EXPECT_TRUE(device->isOpen());
    EXPECT_FALSE(device->inBootloaderMode());
    const auto info = device->deviceInformation();
    EXPECT_EQ(info.type, c.detected);
    EXPECT_EQ(info.vid, c.application.vid);
    EXPECT_EQ(info.pid, c.application.pid);
    // The serial number stays the one the device was opened with.
    EXPECT_EQ(info.serial, c.bootSerial);
}

INSTANTIATE_TEST_SUITE_P(
    Device, FoundInItsBootloader,
    ::testing::Values(
        // Its bootloader shows the shared identity without a serial number:
        // found again in the application only from the approximate point on.
        BootloaderCase{"ovra96", "A1", "", TEVRIX_DEVICE_TYPE_OVRA96, kOvra96Row},
        BootloaderCase{"dorv96", "D1", "D1", TEVRIX_DEVICE_TYPE_DORV96, kDorv96Row}),
    [](const auto &param) { return std::string(param.param.kind); });

TEST_F(Device, AFailedRebootIntoTheApplicationFailsTheOpen)
{
    const int reader = tvx_fakehid_attach_mode("dorv96", "D1", TVX_FAKEHID_MODE_BOOTLOADER);
    auto ids = VirtualDevice::defaultReports(ReaderKind::Dorv96, DeviceMode::Bootloader);
    std::erase(ids, uint16_t{REPORT_ID_BOOTLOADER_REBOOT});
    tvx_fakehid_set_supported_reports(reader, ids.data(), ids.size());
    EXPECT_THROW(device = open(reader, "D1"), DeviceDisconnected);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 0u);
}

TEST_F(Device, AnUnansweredStartUpReleasesTheTransportOnce)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    tvx_fakehid_stall(reader, true);
    EXPECT_THROW(device = open(reader, "D1"), DeviceDisconnected);
    // The abandoned request queued a drop of the transport, and the failed
    // start-up let it go too: one of them closed it.
    EXPECT_TRUE(log.contains(fmt::format("code: {}", int{TEVRIX_ERROR_REQUEST_ABANDONED})));
    EXPECT_EQ(fakehidStats().closes, 1u);
    EXPECT_EQ(fakehidStats().double_closes, 0u);
}

TEST_F(Device, AUsbErrorClosesTheTransportAndCancelsWhatWaits)
{
    const int reader = openThenStall("dorv96", "D1");
    auto &status = device->protocolHandler().requestHandler().report<request::Status>();
    auto &pending = recorder();
    status.request(pending.callback());
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_written(reader, REPORT_ID_STATUS) == 1; }));
    tvx_fakehid_fail_read(reader);
    ASSERT_TRUE(pending.waitFor(1));
    EXPECT_EQ(pending.calls()[0].code, ReturnCode::Cancelled);
    EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));
    EXPECT_FALSE(device->heldEntry().has_value());
    EXPECT_TRUE(log.contains("Error while reading from USB device"));
    // Nothing waits for a transport that is gone.
    auto &later = recorder();
    status.request(later.callback());
    ASSERT_TRUE(later.waitFor(1));
    EXPECT_EQ(later.calls()[0].code, ReturnCode::Cancelled);
}

TEST_F(Device, AProtocolErrorIsKeptAndLogged)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    device = open(reader, "D1");
    tvx_fakehid_set_status(reader, 1, 0, 3, 0, 0, 1);
    auto &status = recorder();
    device->protocolHandler().requestHandler().report<request::Status>().request(status.callback());
    ASSERT_TRUE(status.waitFor(1));
    EXPECT_EQ(device->error(), TEVRIX_ERROR_DEVICE_REPORTED);
    EXPECT_FALSE(device->errorMessage().empty());
    EXPECT_TRUE(log.contains(fmt::format("An error occured in the device communication. code: {} message: {}",
                                         int{TEVRIX_ERROR_DEVICE_REPORTED}, device->errorMessage())));
    // The transport stays: only an abandoned request drops it.
    EXPECT_TRUE(device->isOpen());
    tvx_fakehid_set_status(reader, 1, 0, 0, 0, 0, 1);
    auto &cleared = recorder();
    device->protocolHandler().requestHandler().report<request::Status>().request(cleared.callback());
    ASSERT_TRUE(cleared.waitFor(1));
    EXPECT_EQ(device->error(), 0);
}

TEST_F(Device, AnAbandonedRequestDropsTheTransport)
{
    openThenStall("dorv96", "D1");
    // The start-up's list, asked again, now goes unanswered.
    device->protocolHandler().initialize(ProtocolHandler::InitializeCallback([](int) {}));
    EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));
    // The abandoned request first, then the failed start-up.
    EXPECT_TRUE(eventually([&] { return device->error() == TEVRIX_ERROR_NOT_INITIALIZED; }));
    EXPECT_TRUE(log.contains(fmt::format("code: {}", int{TEVRIX_ERROR_REQUEST_ABANDONED})));
    EXPECT_TRUE(eventually([] { return fakehidStats().open_handles == 0; }));
}

// A transport let go keeps its entry claimed until its handle is closed: no
// other session takes a reader whose handle is still open.
TEST_F(Device, KeepsItsEntryUntilTheHandleOnItIsClosed)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    device = open(reader, "D1");
    const auto entry = device->heldEntry();
    ASSERT_TRUE(entry.has_value());
    const auto claim = device->busClaim();
    // The heartbeat's next beat stays on its way to the reader: the
    // transport's thread cannot end before it is let through.
    ASSERT_TRUE(tvx_fakehid_block_write(reader, 60'000));
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_write_blocked(reader); }));
    auto disconnected = std::async(std::launch::async, [&] { device->disconnect().get(); });
    ASSERT_TRUE(eventually([&] { return !device->heldEntry().has_value(); }));
    EXPECT_EQ(fakehidStats().open_handles, 1u);
    EXPECT_TRUE(claim->holds(*entry));

    ASSERT_TRUE(tvx_fakehid_unblock_write(reader));
    disconnected.get();
    EXPECT_EQ(fakehidStats().open_handles, 0u);
    EXPECT_FALSE(claim->holds(*entry));
}

struct CloseCase {
    const char *name;
    bool transportOpen;
};

class Closing : public DeviceFixture, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(Closing, SwitchesTheHeartbeatOffOnlyWhileTheTransportRuns)
{
    // The pause in which the task worker sends the off-beat. The close
    // sleeps it whole rather than wait for the beat, so it is what a busy
    // machine may hold the worker up by: seconds, where nothing else is
    // measured.
    timings.closePause = 5s;
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    device = open(reader, "D1");
    ASSERT_TRUE(eventually([&] { return !heartbeats(reader).empty(); }));
    if (!GetParam().transportOpen) {
        tvx_fakehid_fail_read(reader);
        ASSERT_TRUE(eventually([&] { return !device->isOpen(); }));
    }
    tvx_fakehid_clear_traffic(reader);
    device.reset();
    const auto beats = heartbeats(reader);
    if (GetParam().transportOpen) {
        ASSERT_FALSE(beats.empty());
        EXPECT_EQ(beats.back(), 0);
    } else {
        EXPECT_TRUE(beats.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Device, Closing,
                         ::testing::Values(CloseCase{"Open", true}, CloseCase{"TransportClosed", false}),
                         [](const auto &param) { return std::string(param.param.name); });

// The let-go of an unload runs on the device's own threads, so that the
// closer can bound its wait: with the protocol thread stuck in a blocking
// call the reader is let go all the same, the future tells that the pending
// requests are not answered yet, and they are once the thread goes on.
TEST_F(Device, LetsTheReaderGoWhileItsProtocolThreadIsStuck)
{
    timings.heartbeatPeriod = 60s;
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    device = open(reader, "D1");
    settle(*device);

    // A completion stuck in a call of its own, until the test lets it go on;
    // a request waits behind it.
    std::promise<void> goOn;
    const std::shared_future<void> wentOn = goOn.get_future().share();
    std::promise<void> stuck;
    auto &registry = device->protocolHandler().requestHandler();
    registry.report<request::Status>().request(ResultCallback([&stuck, wentOn](ReturnCode, const std::any &, unsigned) {
        stuck.set_value();
        wentOn.wait();
    }));
    stuck.get_future().wait();
    auto &pending = recorder();
    registry.report<request::Environment>().request(pending.callback());

    std::future<void> released = device->disconnect();
    EXPECT_FALSE(device->isOpen());
    EXPECT_TRUE(eventually([] { return fakehidStats().open_handles == 0; })) << "the reader was not let go";
    EXPECT_EQ(released.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(pending.calls().empty());

    goOn.set_value();
    EXPECT_TRUE(eventually([&] { return released.wait_for(0s) == std::future_status::ready; }));
    ASSERT_TRUE(pending.waitFor(1));
    EXPECT_EQ(pending.calls()[0].code, ReturnCode::Cancelled);
}

TEST_F(Device, ListsTheAttachedReadersByTheirIdentityRow)
{
    EXPECT_EQ(HidSerialDevice::deviceCount(), 0u);
    EXPECT_TRUE(HidSerialDevice::availableDevices().empty());
    tvx_fakehid_attach("ovrasolo", "S1");
    tvx_fakehid_attach_as("sivo96", "F1", kSivoRowA.vid, kSivoRowA.pid);
    tvx_fakehid_attach_as("sivo96", "F2", kSivoRowB.vid, kSivoRowB.pid);
    const auto devices = HidSerialDevice::availableDevices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].type, TEVRIX_DEVICE_TYPE_OVRA_SHARED);
    EXPECT_EQ(devices[0].serial, "S1");
    EXPECT_EQ(devices[1].type, TEVRIX_DEVICE_TYPE_SIVO96);
    EXPECT_EQ(devices[1].pid, kSivoRowA.pid);
    EXPECT_EQ(devices[2].type, TEVRIX_DEVICE_TYPE_SIVO96);
    EXPECT_EQ(devices[2].pid, kSivoRowB.pid);
    EXPECT_EQ(HidSerialDevice::deviceCount(), 3u);
}

} // namespace
