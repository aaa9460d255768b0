#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "device/apiworker.h"
#include "device/features/hiddevicevalues.h"
#include "device/features/hidmeasurements.h"
#include "eventually.h"
#include "hid/report/report.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/requestreport.h"
#include "taskworkerhold.h"
#include "updatefixture.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::test;
using namespace std::chrono_literals;
using Error = HidUpdate::FwUpdate::Error;
using Clock = std::chrono::steady_clock;

namespace {

TVX_PRINT_CASES_BY_NAME

// A report class of the test's own in a device's engine: every reset of the
// engine (ProtocolHandler::clearState, each start-up) calls it on the
// protocol thread, before the reset's done callback runs. It holds the first
// reset it meets there until opened.
class ResetGate : public report::request::RequestReport {
public:
    static constexpr char INTERFACE[] = "ResetGate";
    explicit ResetGate(report::ProtocolHandler &handler) : RequestReport(handler, {}) {}
    ProcessingResult processIncomingReply(const hid_report_t &) override { return {}; }

    void clearState() override
    {
        std::unique_lock lock(m_mutex);
        if (m_met) {
            return;
        }
        m_met = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, kHangGuard, [this] { return m_open; });
    }

    // True once a reset is held here; false when none came within the hang guard.
    bool waitHolding()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kHangGuard, [this] { return m_met; });
    }

    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    static constexpr auto kHangGuard = std::chrono::seconds(60);
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_met = false;
    bool m_open = false;
};

using Package = PackageContents (*)(ReaderKind);

PackageContents directPackage(ReaderKind kind) { return readerPackage(kind, UpdateFlow::Direct); }
PackageContents abPackage(ReaderKind kind) { return readerPackage(kind, UpdateFlow::AB); }
// The main image is current, so only the module is written.
PackageContents modulePackage(ReaderKind kind)
{
    PackageContents package = directPackage(kind);
    package.image("STM")->version = VirtualDevice::defaultVersions()[1];
    return package;
}
// Nothing newer than what the reader runs: only a factory reset writes.
PackageContents currentPackage(ReaderKind kind)
{
    PackageContents package = directPackage(kind);
    package.image("STM")->version = VirtualDevice::defaultVersions()[1];
    package.image("ESP")->version = VirtualDevice::defaultVersions()[3];
    return package;
}

struct FlowCase {
    const char *name;
    const char *kind;
    ReaderKind readerKind;
    bool inBootloader;
    bool flashSlots;
    Package package;
    bool factoryReset;
    uint32_t reboots;
    bool mainImage;
    bool module;
};

class DeviceUpdate : public UpdateFixture, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(DeviceUpdate, InstallsThePackage)
{
    const auto &c = GetParam();
    const int reader = c.inBootloader ? tvx_fakehid_attach_mode(c.kind, "U1", TVX_FAKEHID_MODE_BOOTLOADER)
                                      : tvx_fakehid_attach(c.kind, "U1");
    ASSERT_TRUE(tvx_fakehid_set_flash_slots(reader, c.flashSlots));
    PackageContents package = c.package(c.readerKind);
    // The module reports the version of the package's module image once it
    // runs it (a factory reset writes a current one).
    ASSERT_TRUE(tvx_fakehid_set_module_version_after_image(reader, package.image("ESP")->version));
    // What the reader reports once it runs the package's images.
    auto after = packageVersions();
    if (!c.module) {
        after[3] = VirtualDevice::defaultVersions()[3];
    }
    // A reader found in its bootloader stays there.
    device = open(reader, "U1", OpenMode::Unchanged);
    ASSERT_TRUE(device->updateFeature().updateSupported());

    EXPECT_EQ(install(*device, write(package), c.factoryReset), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tvx_fakehid_reboots(reader), c.reboots);
    EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_BOOTLOADER_FLASH) > 0, c.mainImage && !c.flashSlots);
    EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_FLASH) > 0, c.flashSlots);
    EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_BOOTLOADER_ESP_FLASH) > 0, c.module);
    // The reader runs its application again, on the new image, and the
    // device is back in touch with it.
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    ASSERT_TRUE(device->isOpen());
    if (!c.mainImage) {
        return;
    }
    if (c.flashSlots) {
        EXPECT_EQ(tvx_fakehid_running_slot(reader), 2);
    } else {
        EXPECT_TRUE(holdsMainImage(reader, package));
    }
    const auto reported = versions(*device);
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->stm, after[1]);
    EXPECT_EQ(reported->esp, after[3]);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, DeviceUpdate,
    ::testing::Values(
        FlowCase{"DirectFromTheApplication", "dorv96", ReaderKind::Dorv96, false, false, directPackage, false, 4, true,
                 true},
        // No reboot into the bootloader first.
        FlowCase{"DirectFromTheBootloader", "dorv96", ReaderKind::Dorv96, true, false, directPackage, false, 3, true,
                 true},
        // Its bootloader shows the shared identity without a serial number.
        FlowCase{"Ovra96ThroughItsBootloader", "ovra96", ReaderKind::Ovra96, false, false, directPackage, false, 4,
                 true, true},
        // Its application restarts without acknowledging the reboot.
        FlowCase{"OvraSoloThroughItsBootloader", "ovrasolo", ReaderKind::OvraSolo, false, false, directPackage, false,
                 4, true, true},
        FlowCase{"IntoTheDormantSlot", "sivo96", ReaderKind::Sivo96, false, true, abPackage, false, 1, true, false},
        FlowCase{"ModuleOnly", "dorv96", ReaderKind::Dorv96, false, false, modulePackage, false, 2, false, true},
        FlowCase{"FactoryResetRewritesACurrentModule", "dorv96", ReaderKind::Dorv96, false, false, currentPackage,
                 true, 2, false, true}),
    CaseName());

TEST(UpdateOutcome, MapsToItsCode)
{
    const std::vector<std::pair<Error, tevrix_error_code>> table{
        {Error::None, TEVRIX_ERROR_NONE},
        {Error::CannotOpenFile, TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE},
        {Error::InvalidPackage, TEVRIX_ERROR_UPDATE_INVALID_PACKAGE},
        {Error::UnsupportedReferenceNumber, TEVRIX_ERROR_UPDATE_INVALID_PACKAGE},
        {Error::CrcMismatch, TEVRIX_ERROR_UPDATE_INVALID_PACKAGE},
        {Error::NoMatchingStmImage, TEVRIX_ERROR_UPDATE_INVALID_PACKAGE},
        {Error::StmFlashFailed, TEVRIX_ERROR_UPDATE_FAILED},
        {Error::RebootToBootloaderFailed, TEVRIX_ERROR_UPDATE_FAILED},
        {Error::NoMatchingEspImage, TEVRIX_ERROR_UPDATE_INVALID_PACKAGE},
        {Error::EspFlashFailed, TEVRIX_ERROR_UPDATE_FAILED},
        {Error::EspRebootFailed, TEVRIX_ERROR_UPDATE_FAILED},
        {Error::FinalRebootFailed, TEVRIX_ERROR_UPDATE_FAILED},
        {Error::TooManyDevices, TEVRIX_ERROR_UPDATE_DEVICE_AMBIGUOUS},
        {static_cast<Error>(13), TEVRIX_ERROR_UPDATE_FAILED},
        {Error::RequestFailed, TEVRIX_ERROR_UPDATE_FAILED},
        {static_cast<Error>(99), TEVRIX_ERROR_UPDATE_FAILED},
        {static_cast<Error>(-1), TEVRIX_ERROR_UPDATE_FAILED},
    };
    for (const auto &[error, code] : table) {
        EXPECT_EQ(HidUpdate::errorCode(error), code) << static_cast<int>(error);
    }
}

struct DefaultsCase {
    const char *name;
    const char *kind;
    // Non-zero: the reader shows this product id of the library's table.
    uint16_t pid;
    // The shared identity's kind cannot be told without the version text.
    bool withoutVersionText;
    // Set by hand: no identity carries the kind.
    std::optional<tevrix_device_types> setKind;
    const char *referenceNumber;
    const char *stmRevision;
};

class UpdateDefaults : public UpdateFixture, public ::testing::WithParamInterface<DefaultsCase> {};

// A reader that holds neither a reference number nor a chip name is checked
// against the defaults of its kind: the package lists only the expected
// reference number, so the check reaches the chip name, which the log shows.
TEST_P(UpdateDefaults, AreThoseOfTheKind)
{
    const auto &c = GetParam();
    const int reader = c.pid != 0 ? tvx_fakehid_attach_as(c.kind, "K1", USB_DEVICE_IDS[0].vid, c.pid)
                                  : tvx_fakehid_attach(c.kind, "K1");
    tvx_fakehid_remove_field(reader, report::request::DATA_FIELD_REFERENCE_NUMBER);
    tvx_fakehid_remove_field(reader, report::request::DATA_FIELD_STM_REVISION);
    if (c.withoutVersionText) {
        tvx_fakehid_remove_field(reader, report::request::DATA_FIELD_VERSION_TEXT);
    }
    device = open(reader, "K1");
    if (c.setKind) {
        device->updateFeature().setDeviceType(*c.setKind, device->deviceInformation().pid);
    }
    PackageContents package = directPackage(ReaderKind::Dorv96);
    package.refNumbers = {c.referenceNumber};
    package.remove("ESP");
    package.image("STM")->revision = "no such chip";

    EXPECT_EQ(install(*device, write(package)), TEVRIX_ERROR_UPDATE_INVALID_PACKAGE);
    EXPECT_FALSE(log.contains("Ref# of is not supported"));
    EXPECT_TRUE(log.contains(fmt::format("No STM update found for required revision {}.", c.stmRevision)));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UpdateDefaults,
    ::testing::Values(
        DefaultsCase{"Ovra96", "ovra96", 0, false, std::nullopt, "QT RVK 402", "STM32F401CC"},
        DefaultsCase{"OvraSolo", "ovrasolo", 0, false, std::nullopt, "QT NJV 402", "STM32L412"},
        DefaultsCase{"Dorv96", "dorv96", 0, false, std::nullopt, "QT PXR 402", "STM32F411CE"},
        DefaultsCase{"Dorv384", "dorv96", 0, false, TEVRIX_DEVICE_TYPE_DORV384, "QT PXR 404", "STM32U575ZI"},
        DefaultsCase{"Sivo96", "sivo96", USB_DEVICE_IDS[3].pid, false, std::nullopt, "QT PXH 402", "STM32U575ZI"},
        DefaultsCase{"Sivo96Automated", "sivo96", USB_DEVICE_IDS[4].pid, false, std::nullopt, "QT RVH 402",
                     "STM32U575ZI"},
        // Kinds 4 and 0 keep the update's own: no reference number.
        DefaultsCase{"SharedIdentityUntold", "ovrasolo", 0, true, std::nullopt, "", "STM32F411CE"},
        DefaultsCase{"UnknownIdentity", "dorv96", 0x1234, false, std::nullopt, "", "STM32F411CE"}),
    CaseName());

struct SupportCase {
    const char *name;
    std::vector<uint16_t> updateReports;
    bool supported;
};

class UpdateSupport : public UpdateFixture, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(UpdateSupport, FollowsTheReportsTheReaderLists)
{
    const auto &c = GetParam();
    const int reader = tvx_fakehid_attach("dorv96", "S1");
    auto reports = VirtualDevice::defaultReports(ReaderKind::Dorv96, DeviceMode::Application);
    std::erase_if(reports, [](uint16_t id) {
        return id == REPORT_ID_BOOTLOADER_REBOOT || id == REPORT_ID_BOOTLOADER_FLASH ||
               id == REPORT_ID_BOOTLOADER_CHECKSUM || id == REPORT_ID_FLASH;
    });
    reports.insert(reports.end(), c.updateReports.begin(), c.updateReports.end());
    ASSERT_TRUE(tvx_fakehid_set_supported_reports(reader, reports.data(), reports.size()));
    // Listing the bootloader's transfer, it would count as in its bootloader.
    device = open(reader, "S1", OpenMode::Unchanged);
    EXPECT_EQ(device->updateFeature().updateSupported(), c.supported);

    // Support is told before the connection: a reader gone from the bus
    // that could never take an update is told so.
    tvx_fakehid_detach(reader);
    ASSERT_TRUE(eventually([&] { return !device->isOpen(); }));
    EXPECT_EQ(install(*device, dir / "missing.zip"),
              c.supported ? TEVRIX_ERROR_NOT_CONNECTED : TEVRIX_ERROR_NOT_SUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(Reports, UpdateSupport,
                         ::testing::Values(SupportCase{"None", {}, false},
                                           SupportCase{"TransferWithoutChecksum", {REPORT_ID_BOOTLOADER_FLASH}, false},
                                           SupportCase{"BootloaderTransfer",
                                                       {REPORT_ID_BOOTLOADER_FLASH, REPORT_ID_BOOTLOADER_CHECKSUM},
                                                       true},
                                           SupportCase{"FlashSlots", {REPORT_ID_FLASH}, true},
                                           SupportCase{"Reboot", {REPORT_ID_BOOTLOADER_REBOOT}, true}),
                         CaseName());

using UpdateFeature = UpdateFixture;

TEST_F(UpdateFeature, AMissingPackageCannotBeOpened)
{
    const int reader = tvx_fakehid_attach("dorv96", "M1");
    device = open(reader, "M1");
    EXPECT_EQ(install(*device, dir / "missing.zip"), TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE);
    EXPECT_EQ(install(*device, ""), TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 0u);
}

TEST_F(UpdateFeature, ASecondUpdateWhileOneRunsIsRefusedAtOnce)
{
    const int reader = tvx_fakehid_attach("dorv96", "T1");
    device = open(reader, "T1");
    const auto package = write(directPackage(ReaderKind::Dorv96));
    auto &feature = device->updateFeature();

    auto first = feature.update(package.string(), false);
    // Refused before the first one's task has even run.
    auto second = feature.update(package.string(), false);
    ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(second.get(), TEVRIX_ERROR_UPDATE_FAILED);
    EXPECT_EQ(log.count(HidLogLevel::Error, "A firmware update of the device is still running"), 1u);
    // And while the first one waits for the reader to come back.
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_reboots(reader) == 1; }));
    EXPECT_EQ(outcome(feature.update(package.string(), true)), TEVRIX_ERROR_UPDATE_FAILED);

    EXPECT_EQ(outcome(std::move(first)), TEVRIX_ERROR_NONE);
    // The refused ones sent nothing: one update's reboots and transfer.
    EXPECT_EQ(tvx_fakehid_reboots(reader), 4u);
    EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_BOOTLOADER_FLASH), 1u);
    // Once reported, the next update is taken: the reader runs the package's
    // images now, so it writes nothing and restarts the reader twice.
    EXPECT_EQ(install(*device, package), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 6u);
    EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_BOOTLOADER_FLASH), 1u);
}

// While the first update's reader is away restarting and the device looks
// for it, the device has no transport, and the first update has not ended: a
// second update still hears that one runs, not that the reader is lost.
TEST_F(UpdateFeature, ASecondUpdateWhileTheReaderRestartsHearsThatOneRuns)
{
    // The reader never comes back, and the device looks for it far longer
    // than the test takes.
    constexpr tvx_fakehid_reboot_plan gone{20, 0, TVX_FAKEHID_NEVER_RETURNS, 0, 0, nullptr};
    timings.connectTimeout = 600s;
    const int reader = tvx_fakehid_attach("dorv96", "T1");
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &gone));
    device = open(reader, "T1");
    const auto package = write(directPackage(ReaderKind::Dorv96));
    auto &feature = device->updateFeature();

    auto first = feature.update(package.string(), false);
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_reboots(reader) == 1 && !tvx_fakehid_present(reader); }));
    ASSERT_TRUE(eventually([&] { return !device->isOpen(); }));
    EXPECT_EQ(outcome(feature.update(package.string(), true)), TEVRIX_ERROR_UPDATE_FAILED);
    EXPECT_EQ(log.count(HidLogLevel::Error, "A firmware update of the device is still running"), 1u);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    // Closing the device ends the search, and with it the first update: once
    // the search runs, which it announces as every connect does (the open's
    // was the first). Enumerations tell nothing here: the drop task watches
    // the bus before the reopen task is even queued.
    ASSERT_TRUE(eventually([&] { return log.count("Waiting for device...") == 2; }));
    device.reset();
    EXPECT_EQ(outcome(std::move(first)), TEVRIX_ERROR_UPDATE_FAILED);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 1u);
}

// The device closes while its reopen task is queued and not started: the
// task never runs, and the update hears that it failed all the same. The
// drop task lets the transport go and asks the engine for a reset, whose done
// callback queues the reopen task; the gate holds the protocol thread in that
// reset while the owner stops the task worker, as closing does first, so the
// reopen task comes to a worker that never runs it.
TEST_F(UpdateFeature, ClosingBeforeTheReopenTaskRunsAnswersTheUpdate)
{
    constexpr tvx_fakehid_reboot_plan gone{20, 0, TVX_FAKEHID_NEVER_RETURNS, 0, 0, nullptr};
    const int reader = tvx_fakehid_attach("dorv96", "T1");
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &gone));
    device = open(reader, "T1");
    // Registered after the open's start-up: the next reset is the drop task's.
    auto &engine = device->protocolHandler();
    const auto gate = engine.requestHandler().registerReport<ResetGate>(engine);
    ASSERT_NE(gate, nullptr);
    auto first = device->updateFeature().update(write(directPackage(ReaderKind::Dorv96)).string(), false);

    const bool held = gate->waitHolding();
    if (held) {
        device->apiWorker().stop();
    }
    gate->open();
    ASSERT_TRUE(held);
    device.reset();
    EXPECT_EQ(outcome(std::move(first)), TEVRIX_ERROR_UPDATE_FAILED);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 1u);
    // The reopen task never ran: no search followed the open's.
    EXPECT_EQ(log.count("Waiting for device..."), 1u);
}

// The rebooted reader comes back under another serial number beside a second
// reader of its kind that was on the bus before: the one new reader is the
// device's, the other is neither counted nor touched.
TEST_F(UpdateFeature, AReaderBackUnderAnotherSerialNumberIsFoundBesideAnother)
{
    const int beside = tvx_fakehid_attach("sivo96", "A2");
    const int reader = tvx_fakehid_attach("sivo96", "A1");
    ASSERT_TRUE(tvx_fakehid_set_flash_slots(reader, true));
    constexpr tvx_fakehid_reboot_plan asAnother{20, 100, TVX_FAKEHID_RETURNS, 0, 0, "A9"};
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &asAnother));
    device = open(reader, "A1");
    EXPECT_EQ(install(*device, write(abPackage(ReaderKind::Sivo96))), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 1u);
    EXPECT_EQ(tvx_fakehid_running_slot(reader), 2);
    EXPECT_TRUE(device->isOpen());
    EXPECT_EQ(device->deviceInformation().serial, "A1");
    EXPECT_EQ(tvx_fakehid_traffic_count(beside), 0u);
}

TEST_F(UpdateFeature, SuccessIsReportedAfterThePause)
{
    timings.successPause = 300ms;
    const int reader = tvx_fakehid_attach("dorv96", "P1");
    device = open(reader, "P1");
    ASSERT_EQ(install(*device, write(modulePackage(ReaderKind::Dorv96))), TEVRIX_ERROR_NONE);
    const auto reportedAt = Clock::now();
    // The reconnect after the last reboot starts by asking the reader for
    // its reports; the update has ended only after that.
    int64_t reconnectedNs = -1;
    bool afterReboot = false;
    tvx_fakehid_packet packet{};
    for (std::size_t i = 0; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
        const auto id = static_cast<uint16_t>(packet.report[0] | packet.report[1] << 8);
        if (packet.to_device == 0) {
            continue;
        }
        if (id == REPORT_ID_BOOTLOADER_REBOOT) {
            afterReboot = true;
            reconnectedNs = -1;
        } else if (afterReboot && reconnectedNs < 0 && id == REPORT_ID_SUPPORTED_REPORTS) {
            reconnectedNs = packet.at_ns;
        }
    }
    ASSERT_GE(reconnectedNs, 0);
    EXPECT_GE(reportedAt.time_since_epoch() - std::chrono::nanoseconds(reconnectedNs), 300ms);
}

TEST_F(UpdateFeature, ChosenImagesBeyondTheLimitMakeAnInvalidPackage)
{
    const int reader = tvx_fakehid_attach("dorv96", "L1");
    device = open(reader, "L1");
    PackageContents package = currentPackage(ReaderKind::Dorv96);
    package.image("ESP")->version = readerPackageEspVersion();
    const auto path = dir / "large.zip";
    writeBeyondChosenImagesLimit(package, path);

    EXPECT_EQ(install(*device, path), TEVRIX_ERROR_UPDATE_INVALID_PACKAGE);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 0u);
    EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_BOOTLOADER_ESP_FLASH), 0u);
}

// Reports the host wrote to the reader, among those the double keeps.
std::size_t hostWrites(int reader)
{
    std::size_t count = 0;
    tvx_fakehid_packet packet{};
    for (std::size_t i = 0; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
        count += packet.to_device != 0 ? 1 : 0;
    }
    return count;
}

constexpr tvx_fakehid_reboot_plan kNeverBack{20, 0, TVX_FAKEHID_NEVER_RETURNS, 0, 0, nullptr};
// Away until the test brings it back.
constexpr tvx_fakehid_reboot_plan kBackWhenTold{20, 0, TVX_FAKEHID_RETURNS_WHEN_TOLD, 0, 0, nullptr};
// How often the reconnect's search lists a reader it will not take before a
// row lets the device's own reader come back: a search takes a reader in the
// attempt that lists it, and this covers several attempts.
constexpr std::size_t kListedOverSeveralAttempts = 8;

// Other readers on the bus while a 96-well absorbance reader, whose
// bootloader shows no serial number, is updated and away in a reboot.
struct BesideCase {
    const char *name;
    tvx_fakehid_reboot_plan plan;
    // Attaches other readers before the update.
    std::function<void()> before;
    // Runs beside the update, on the test's thread: the reader being updated.
    std::function<void(int reader)> meanwhile;
    tevrix_error_code code;
    // The other readers were opened (and let go) but never written.
    bool othersOpened;
    // How long a reconnect looks for the reader (a row whose reader never
    // comes back waits it out).
    std::chrono::milliseconds connectTimeout = 2s;
};

// The device's reader left for its bootloader (the reconnect is planned by
// now, so whatever arrives is new since the reboot began).
void awayInReboot(int reader, std::size_t nth)
{
    ASSERT_TRUE(eventually([&] {
        return tvx_fakehid_written(reader, REPORT_ID_BOOTLOADER_REBOOT) >= nth && !tvx_fakehid_present(reader);
    }));
}

// The device has listed the bus since the test saw its reader leave (a
// reconnect watches it before its search, and searches by listing it).
void listedSinceItLeft()
{
    const auto enumerations = [] {
        tvx_fakehid_stats stats{};
        tvx_fakehid_get_stats(&stats);
        return stats.enumerations;
    };
    const auto then = enumerations();
    ASSERT_TRUE(eventually([&] { return enumerations() >= then + 4; }));
}

class UpdateBesideOthers : public UpdateFixture, public ::testing::WithParamInterface<BesideCase> {};

// Nothing of the update reaches another reader: no main image, no reboot.
// A reader that is not the device's (another serial number, another kind,
// another reader's bootloader on the way back) is never written, and two
// that cannot be told apart are both left alone.
TEST_P(UpdateBesideOthers, WriteNothingToAnotherReader)
{
    const auto &c = GetParam();
    timings.connectTimeout = c.connectTimeout;
    if (c.before) {
        c.before();
    }
    const int reader = tvx_fakehid_attach("ovra96", "A0");
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &c.plan));
    device = open(reader, "A0");
    auto update = device->updateFeature().update(write(readerPackage(ReaderKind::Ovra96, UpdateFlow::Direct)).string(),
                                                 false);
    if (c.meanwhile) {
        c.meanwhile(reader);
    }
    EXPECT_EQ(outcome(std::move(update)), c.code);
    if (c.code == TEVRIX_ERROR_NONE) {
        EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
        EXPECT_TRUE(device->isOpen());
    } else {
        // The device lost its reader: its calls say so, and the capability
        // checks answer what its own reader offered, not a stranger's list
        // or the list the restart cleared. A stranger it let go leaves it
        // its kind too.
        EXPECT_FALSE(device->isOpen());
        EXPECT_EQ(device->deviceInformation().type, TEVRIX_DEVICE_TYPE_OVRA96);
        EXPECT_FALSE(device->deviceValues().initializedSupported());
        EXPECT_TRUE(device->measurements().ovra96MeasurementSupported());
        EXPECT_TRUE(device->updateFeature().updateSupported());
        float celsius = 0;
        EXPECT_EQ(device->deviceValues().getTemperature(&celsius).get(), TEVRIX_ERROR_NOT_CONNECTED);
        EXPECT_EQ(device->updateFeature().update("package.zip", false).get(), TEVRIX_ERROR_NOT_CONNECTED);
    }
    std::vector<int> readers(8);
    readers.resize(tvx_fakehid_readers(readers.data(), readers.size()));
    for (const int beside : readers) {
        if (beside == reader) {
            continue;
        }
        SCOPED_TRACE(beside);
        EXPECT_EQ(tvx_fakehid_written(beside, REPORT_ID_BOOTLOADER_FLASH), 0u);
        EXPECT_EQ(tvx_fakehid_written(beside, REPORT_ID_BOOTLOADER_REBOOT), 0u);
        EXPECT_EQ(tvx_fakehid_main_image(beside, nullptr, 0), 0u);
        if (!c.othersOpened) {
            EXPECT_EQ(hostWrites(beside), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, UpdateBesideOthers,
    ::testing::Values(
        // The single-sample reader shares the bootloader's identity; past
        // the approximate point it is the one reader of the identity there.
        BesideCase{"NeverBackBesideASingleSampleBootloader", kNeverBack,
                   [] { tvx_fakehid_attach_mode("ovrasolo", "N1", TVX_FAKEHID_MODE_BOOTLOADER); }, {},
                   TEVRIX_ERROR_UPDATE_FAILED, false},
        BesideCase{"NeverBackBesideASingleSampleApplication", kNeverBack,
                   [] { tvx_fakehid_attach("ovrasolo", "N1"); }, {}, TEVRIX_ERROR_UPDATE_FAILED, false},
        // Of its kind and alone past the approximate point, but on the bus
        // before the restart: another reader.
        BesideCase{"NeverBackBesideAnotherNinetySixWell", kNeverBack, [] { tvx_fakehid_attach("ovra96", "N1"); },
                   {}, TEVRIX_ERROR_UPDATE_FAILED, false},
        // New and without a serial number, as the device's reader would
        // arrive; its kind gives it away once opened.
        BesideCase{"ASingleSampleBootloaderWithoutSerialArrives", kNeverBack, {},
                   [](int reader) {
                       awayInReboot(reader, 1);
                       const int stranger = tvx_fakehid_attach_mode("ovrasolo", "N1", TVX_FAKEHID_MODE_BOOTLOADER);
                       ASSERT_TRUE(tvx_fakehid_set_wide_serial(stranger, nullptr));
                   },
                   TEVRIX_ERROR_UPDATE_FAILED, true},
        // The same, of the kind the shared identity leaves open (its
        // application gives no version text): not the device's kind either.
        BesideCase{"AnUntoldReaderWithoutSerialArrives", kNeverBack, {},
                   [](int reader) {
                       awayInReboot(reader, 1);
                       const int stranger = tvx_fakehid_attach("dorv384", "L1");
                       ASSERT_TRUE(tvx_fakehid_set_wide_serial(stranger, nullptr));
                   },
                   TEVRIX_ERROR_UPDATE_FAILED, true},
        // On the way out of its bootloader the reader is looked for by its
        // serial number only: another reader's bootloader, there before it
        // and seen by the search, is left alone. It arrives at the node the
        // reader's bootloader freed, once the device has listed the bus
        // without it.
        BesideCase{"AnotherBootloaderArrivesOnTheWayBack", kBackWhenTold, {},
                   [](int reader) {
                       awayInReboot(reader, 1);
                       ASSERT_TRUE(tvx_fakehid_return_now(reader));
                       awayInReboot(reader, 2);
                       listedSinceItLeft();
                       const int stranger = tvx_fakehid_attach_mode("ovra96", "B0", TVX_FAKEHID_MODE_BOOTLOADER);
                       ASSERT_TRUE(eventually([&] {
                           return tvx_fakehid_times_listed(stranger) >= kListedOverSeveralAttempts ||
                                  tvx_fakehid_traffic_count(stranger) > 0;
                       }));
                       // The restarts that follow come back on their own.
                       ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, nullptr));
                       ASSERT_TRUE(tvx_fakehid_return_now(reader));
                   },
                   TEVRIX_ERROR_NONE, false, 30s},
        // Two bootloaders without a serial number arrive at once while the
        // reader is away: either could be it.
        BesideCase{"TwoBootloadersArriveAtOnce", kNeverBack,
                   [] {
                       const int other = tvx_fakehid_attach("ovra96", "S1");
                       constexpr tvx_fakehid_reboot_plan twice{0, 50, TVX_FAKEHID_RETURNS_TWICE, 0, 0, nullptr};
                       ASSERT_TRUE(tvx_fakehid_set_reboot_plan(other, &twice));
                   },
                   [](int reader) {
                       awayInReboot(reader, 1);
                       int readers[2] = {};
                       ASSERT_EQ(tvx_fakehid_readers(readers, 2), 2u);
                       ASSERT_TRUE(tvx_fakehid_reboot(readers[0] == reader ? readers[1] : readers[0]));
                   },
                   TEVRIX_ERROR_UPDATE_DEVICE_AMBIGUOUS, false}),
    CaseName());

} // namespace

namespace {

// An update asked to restart the reader while a measurement or calibration
// is in flight and another caller's waits behind it, either way (a slot
// write waits for the answer in flight before protocol version 3, so the
// flash-slot readers speak 3), with and without the reader's request window
// (the 96-well absorbance trigger stops it before version 3): the
// restart begins only once the one in flight has its answer,
// which keeps its result; the one waiting then answers that the reader
// restarts, sending nothing; the update completes.
struct MeasuringCase {
    const char *name;
    const char *kind;
    UpdateFlow flow;
    uint32_t api;
};

class UpdateBesideAMeasurement : public UpdateFixture, public ::testing::WithParamInterface<MeasuringCase> {
protected:
    void TearDown() override
    {
        device.reset();
        auto &memory = tevrix::device::library::detail::Api::instance().memory();
        if (wavelengths != nullptr) {
            memory.ovra96Wavelengths().free(wavelengths);
        }
        if (filterSets != nullptr) {
            memory.sivo96FilterSets().free(filterSets);
        }
        UpdateFixture::TearDown();
    }

    // The case's reader, opened and settled.
    int openCaseReader()
    {
        const auto &c = GetParam();
        const int reader = tvx_fakehid_attach(c.kind, "M1");
        EXPECT_TRUE(tvx_fakehid_set_flash_slots(reader, c.flow == UpdateFlow::AB));
        EXPECT_TRUE(tvx_fakehid_set_api_version(reader, c.api));
        device = open(reader, "M1");
        settle(*device);
        return reader;
    }

    // Starts one measurement (one calibration on the 96-well absorbance
    // reader); answers its trigger's report id.
    uint16_t prepare(HidSerialDevice &target)
    {
        if (std::string(GetParam().kind) != "ovra96") {
            std::fill(std::begin(config.wells), std::end(config.wells), true);
            config.integration_time = TEVRIX_INTEGRATION_TIME_CUSTOM;
            config.custom_integration_time_ms = 60;
            return REPORT_ID_LUM_TRIGGER;
        }
        wavelengths = tevrix::device::library::detail::Api::instance().memory().ovra96Wavelengths().create();
        EXPECT_EQ(target.measurements().getAbsAvailableWavelengths(wavelengths).get(), TEVRIX_ERROR_NONE);
        EXPECT_GT(wavelengths->count, 0u);
        calibration = {wavelengths->wavelengths[0], 0, false};
        return REPORT_ID_ABS_TRIGGER;
    }

    std::future<tevrix_error_code> measure(HidSerialDevice &target, tevrix_dorv96_measurement_result_t &result)
    {
        if (std::string(GetParam().kind) == "ovra96") {
            return target.measurements().ovra96InitializeSingleMeasurement(&calibration);
        }
        return target.measurements().dorv96Measure(&config, &result);
    }

    // Readies the kind's measurement (the calibration on the 96-well
    // absorbance reader); answers the report whose replies hold it.
    uint16_t ready(HidSerialDevice &target)
    {
        const std::string kind = GetParam().kind;
        if (kind == "dorv384") {
            config384.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
            config384.wells[0] = true;
            return REPORT_ID_DORV384_TRIGGER;
        }
        if (kind == "sivo96") {
            filterSets = tevrix::device::library::detail::Api::instance().memory().sivo96FilterSets().create();
            EXPECT_EQ(target.measurements().getSivo96AvailableFilterSets(filterSets).get(), TEVRIX_ERROR_NONE);
            EXPECT_GT(filterSets->count, 0u);
            configSivo.filter_set_index = filterSets->count > 0 ? filterSets->filter_sets[0].index : 0;
            configSivo.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
            configSivo.wells[0] = true;
            return REPORT_ID_FLU_TRIGGER;
        }
        if (kind == "ovrasolo") {
            return REPORT_ID_ABS_TRIGGER;
        }
        return prepare(target);
    }

    std::future<tevrix_error_code> start(HidSerialDevice &target)
    {
        const std::string kind = GetParam().kind;
        auto &measurements = target.measurements();
        if (kind == "dorv384") {
            return measurements.dorv384Measure(&config384, &result384);
        }
        if (kind == "sivo96") {
            return measurements.sivo96Measure(&configSivo, &resultSivo);
        }
        if (kind == "ovrasolo") {
            return measurements.ovraSoloMeasure(450, &soloValue);
        }
        return measure(target, result96);
    }

    // The update waits for the measurement in flight: at its restart, or
    // first at a step that would hold the request queue (the slot write).
    bool updateWaits() const
    {
        return log.count(HidLogLevel::Info, "The restart waits until the measurement in flight has its answer.") +
                   log.count(HidLogLevel::Info,
                             "The image transfer waits until the measurement in flight has its answer.") >
               0;
    }

    tevrix_dorv96_measurement_config_t config{};
    tevrix_ovra96_single_measurement_config_t calibration{};
    tevrix_ovra96_wavelengths_t *wavelengths = nullptr;
    tevrix_dorv384_measurement_config_t config384{};
    tevrix_dorv384_measurement_result_t result384{};
    tevrix_sivo96_filter_sets_t *filterSets = nullptr;
    tevrix_sivo96_measurement_config_t configSivo{};
    tevrix_sivo96_measurement_result_t resultSivo{};
    tevrix_dorv96_measurement_result_t result96{};
    float soloValue = 0;
};

TEST_P(UpdateBesideAMeasurement, TheRestartWaitsForTheAnswerInFlight)
{
    const auto &c = GetParam();
    const int reader = openCaseReader();
    const uint16_t trigger = prepare(*device);
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, trigger, 1));
    tevrix_dorv96_measurement_result_t inFlight{};
    tevrix_dorv96_measurement_result_t waiting{};
    auto first = measure(*device, inFlight);
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_written(reader, trigger) == 1; }));
    auto second = measure(*device, waiting);
    const auto package = write(readerPackage(*VirtualDevice::kindFromName(c.kind), c.flow));
    auto update = device->updateFeature().update(package.string(), false);

    ASSERT_TRUE(
        eventually([&] { return updateWaits() || tvx_fakehid_written(reader, REPORT_ID_BOOTLOADER_REBOOT) != 0; }));
    EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_BOOTLOADER_REBOOT), 0u) << "the restart cut the measurement";
    EXPECT_TRUE(device->isOpen());
    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));

    EXPECT_EQ(outcome(std::move(first)), TEVRIX_ERROR_NONE);
    if (trigger == REPORT_ID_LUM_TRIGGER) {
        for (std::size_t well = 0; well < 96; ++well) {
            ASSERT_EQ(inFlight.values[well], tvx_fakehid_luminescence_value(well, 96, 60'000)) << "well " << well;
        }
    }
    if (c.flow == UpdateFlow::AB) {
        // The slot write's erase went first; the one waiting ran once it had
        // its answer, before the restart, which waited for it in turn.
        EXPECT_EQ(outcome(std::move(second)), TEVRIX_ERROR_NONE);
        EXPECT_EQ(tvx_fakehid_written(reader, trigger), 2u);
    } else {
        EXPECT_EQ(outcome(std::move(second)), TEVRIX_ERROR_NOT_CONNECTED);
        EXPECT_EQ(tvx_fakehid_written(reader, trigger), 1u) << "the waiting one's trigger went out";
    }
    EXPECT_EQ(outcome(std::move(update)), TEVRIX_ERROR_NONE);
    EXPECT_GE(tvx_fakehid_reboots(reader), 1u);
    // The updated reader measures again.
    tevrix_dorv96_measurement_result_t after{};
    EXPECT_EQ(outcome(measure(*device, after)), TEVRIX_ERROR_NONE);
}

// Measurements waiting behind the one in flight answer as the restart
// begins, all of them, on the thread that ends the one in flight: not one
// after the other on the task worker, where the reconnect's search may hold
// each for long. Here the task worker is held meanwhile.
TEST_F(UpdateFeature, MeasurementsWaitingBehindAnswerAsTheRestartBegins)
{
    const int reader = tvx_fakehid_attach("dorv96", "W1");
    device = open(reader, "W1");
    settle(*device);
    tevrix_dorv96_measurement_config_t config{};
    std::fill(std::begin(config.wells), std::end(config.wells), true);
    config.integration_time = TEVRIX_INTEGRATION_TIME_CUSTOM;
    config.custom_integration_time_ms = 60;
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, REPORT_ID_LUM_TRIGGER, 1));
    tevrix_dorv96_measurement_result_t results[3]{};
    auto inFlight = device->measurements().dorv96Measure(&config, &results[0]);
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_written(reader, REPORT_ID_LUM_TRIGGER) == 1; }));
    std::future<tevrix_error_code> waiting[2] = {device->measurements().dorv96Measure(&config, &results[1]),
                                                 device->measurements().dorv96Measure(&config, &results[2])};
    auto update = device->updateFeature().update(write(directPackage(ReaderKind::Dorv96)).string(), false);
    ASSERT_TRUE(eventually([&] { return log.contains("The restart waits until the measurement in flight"); }));
    TaskWorkerHold worker(device->apiWorker());
    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));
    EXPECT_EQ(outcome(std::move(inFlight)), TEVRIX_ERROR_NONE);
    for (auto &answer : waiting) {
        EXPECT_TRUE(eventually([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    }
    worker.release();
    for (auto &answer : waiting) {
        EXPECT_EQ(outcome(std::move(answer)), TEVRIX_ERROR_NOT_CONNECTED);
    }
    EXPECT_EQ(outcome(std::move(update)), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_LUM_TRIGGER), 1u);
}

// Value reads go on while an update waits for a measurement in flight, on
// every kind and either way: the update takes no step that holds the
// request queue (the slot write's erase, an image transfer's opening request)
// while the measurement awaits its answer.
class ReadsBesideAWaitingUpdate : public UpdateBesideAMeasurement {};

TEST_P(ReadsBesideAWaitingUpdate, AnswerWhileTheMeasurementIsHeld)
{
    const auto &c = GetParam();
    const int reader = openCaseReader();
    const uint16_t trigger = ready(*device);
    const std::size_t triggers = tvx_fakehid_written(reader, trigger);
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, trigger, 1));
    auto inFlight = start(*device);
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_written(reader, trigger) > triggers; }));
    const auto package = write(readerPackage(*VirtualDevice::kindFromName(c.kind), c.flow));
    auto update = device->updateFeature().update(package.string(), false);
    ASSERT_TRUE(eventually([&] { return updateWaits(); }));
    // The measurement's answer still held: a read beside answers all the same.
    float celsius = 0;
    auto read = device->deviceValues().getTemperature(&celsius);
    ASSERT_TRUE(eventually([&] { return read.wait_for(0s) == std::future_status::ready; }))
        << "the read waits behind the measurement";
    EXPECT_EQ(read.get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(update.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));
    EXPECT_EQ(outcome(std::move(inFlight)), TEVRIX_ERROR_NONE);
    EXPECT_EQ(outcome(std::move(update)), TEVRIX_ERROR_NONE);
}

// The 96-well absorbance reader before protocol version 3 is sent one
// request at a time while it measures, by design: there a read waits for
// the measurement, update or not.
INSTANTIATE_TEST_SUITE_P(KindsAndWays, ReadsBesideAWaitingUpdate,
                         ::testing::Values(MeasuringCase{"Dorv96Direct", "dorv96", UpdateFlow::Direct, 1},
                                           MeasuringCase{"Dorv96FlashSlot", "dorv96", UpdateFlow::AB, 1},
                                           MeasuringCase{"Dorv384Direct", "dorv384", UpdateFlow::Direct, 1},
                                           MeasuringCase{"Dorv384FlashSlot", "dorv384", UpdateFlow::AB, 1},
                                           MeasuringCase{"Sivo96Direct", "sivo96", UpdateFlow::Direct, 1},
                                           MeasuringCase{"Sivo96FlashSlot", "sivo96", UpdateFlow::AB, 1},
                                           MeasuringCase{"OvraSoloDirect", "ovrasolo", UpdateFlow::Direct, 1},
                                           MeasuringCase{"OvraSoloFlashSlot", "ovrasolo", UpdateFlow::AB, 1},
                                           MeasuringCase{"Ovra96Direct", "ovra96", UpdateFlow::Direct, 3},
                                           MeasuringCase{"Ovra96FlashSlot", "ovra96", UpdateFlow::AB, 3}),
                         CaseName());

INSTANTIATE_TEST_SUITE_P(Ways, UpdateBesideAMeasurement,
                         ::testing::Values(MeasuringCase{"Dorv96Direct", "dorv96", UpdateFlow::Direct, 1},
                                           MeasuringCase{"Dorv96FlashSlot", "dorv96", UpdateFlow::AB, 3},
                                           MeasuringCase{"Ovra96Direct", "ovra96", UpdateFlow::Direct, 1},
                                           MeasuringCase{"Ovra96DirectWithCredits", "ovra96", UpdateFlow::Direct, 3},
                                           MeasuringCase{"Ovra96FlashSlot", "ovra96", UpdateFlow::AB, 3}),
                         CaseName());

} // namespace
