#include <map>

#include <gtest/gtest.h>

#include "updateflowchecks.h"

using namespace tvx::test;
using namespace std::chrono_literals;
using namespace tvx::devices::tevrix::hid;

namespace {

TVX_PRINT_CASES_BY_NAME

const std::vector<std::string> kFlowEvents{"step:", "reboot", "stm", "esp:", "status"};

PackageContents directPackage() { return readerPackage(ReaderKind::Dorv96, UpdateFlow::Direct); }

// One update ends with exactly one outcome, and nothing calls back later.
void expectOneOutcome(UpdateRig &rig)
{
    rig.settle();
    EXPECT_EQ(rig.outcomes().size(), 1u);
}

TEST(DirectFlow, FromTheApplicationWritesBothImagesBetweenItsReboots)
{
    UpdateRig rig;
    const PackageContents package = directPackage();
    ASSERT_EQ(rig.update(package), UpdateError::None);

    const std::vector<std::string> expected{
        "step:RebootToBootloader", "reboot", "step:FlashStm", "stm", "step:RestartAfterStm", "reboot",
        // Files last-listed first, each after a boot wait.
        "status", "step:FlashEsp", "esp:0x10000:0x400", "status", "step:FlashEsp", "esp:0x0:0x400",
        // The boot wait before the reader's versions are compared with the
        // images written.
        "step:FinalReboot", "reboot", "reboot", "status"};
    EXPECT_EQ(rig.timeline(kFlowEvents), expected);
    EXPECT_TRUE(startsWith(rig.bootloader().mainImage(), package.images[0].files[0].content));
    const auto writes = rig.bootloader().espWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 0x10000u);
    EXPECT_TRUE(startsWith(writes[0].bytes, package.images[1].files[1].content));
    EXPECT_EQ(writes[1].address, 0u);
    EXPECT_TRUE(startsWith(writes[1].bytes, package.images[1].files[0].content));
    EXPECT_EQ(rig.mode(), DeviceMode::Application);
    EXPECT_TRUE(rig.log.contains("Firmware update finished in"));
    expectOneOutcome(rig);
}

TEST(DirectFlow, FromTheBootloaderStartsWithTheTransfer)
{
    UpdateRig rig(UpdateRigOptions().inMode(DeviceMode::Bootloader));
    ASSERT_EQ(rig.update(directPackage()), UpdateError::None);
    const auto events = rig.timeline(kFlowEvents);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "step:FlashStm");
    EXPECT_EQ(events[1], "stm");
    EXPECT_EQ(countOf(events, "step:RebootToBootloader"), 0u);
    EXPECT_EQ(countOf(events, "reboot"), 3u);
}

TEST(DirectFlow, ReportsProgressAndShowsItOnTheLedBar)
{
    UpdateRig rig;
    ASSERT_EQ(rig.update(directPackage()), UpdateError::None);

    // 1000 bytes of main image in 48-byte blocks (with the trailer), two
    // module files of one KiB each in 52-byte blocks.
    const std::uint32_t total = 21 + 20 + 20;
    const auto progress = rig.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().done, 0u);
    EXPECT_EQ(progress.back(), (FwUpdate::Progress{total, total}));
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].total, total);
        EXPECT_GE(progress[i].done, progress[i - 1].done);
    }

    const auto leds = ledReports(rig.reader());
    ASSERT_GE(leds.size(), 2u);
    // The bootloader has no LED bar: the first report is the one forced
    // after the reboot that follows the main image.
    const auto forced = static_cast<std::uint8_t>(21 * 255 / total);
    EXPECT_EQ(leds.front().level, forced);
    std::map<std::uint8_t, int> perLevel;
    for (const auto &led : leds) {
        EXPECT_EQ(led.durationMs, led.level == 255 ? 0u : 60000u) << int{led.level};
        ++perLevel[led.level];
    }
    // One report per level, besides the forced ones (after that reboot, and
    // the full bar before the closing reboots).
    for (const auto &[level, count] : perLevel) {
        EXPECT_LE(count, level == forced || level == 255 ? 2 : 1) << int{level};
    }
    EXPECT_EQ(perLevel[255], 2);
    // The full bar goes out before the closing reboots.
    const auto events = rig.timeline({"led:255", "reboot"});
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3], "led:255");

    // The steps' own progress follows the transfer of each image.
    std::vector<FwUpdate::UpdateStepStatus> stm;
    for (const auto &status : rig.steps()) {
        if (status.step == StepType::FlashStm && status.progress) {
            stm.push_back(status);
        }
    }
    ASSERT_FALSE(stm.empty());
    EXPECT_EQ(stm.back().progress, (FwUpdate::Progress{21, 21}));
}

TEST(DirectFlow, WithoutAnLedBarNothingIsShown)
{
    UpdateRig rig(UpdateRigOptions().without("LedBarEffects"));
    ASSERT_EQ(rig.update(directPackage()), UpdateError::None);
    EXPECT_EQ(rig.reader().count(REPORT_ID_LED_BAR_EFFECTS), 0u);
}

TEST(DirectFlow, AnUnansweredLedBarHoldsNothingUp)
{
    UpdateRig rig;
    rig.reader().dropAcks(REPORT_ID_LED_BAR_EFFECTS);
    rig.handler().setAckTimeout(REPORT_ID_LED_BAR_EFFECTS, 2ms);
    ASSERT_EQ(rig.update(directPackage()), UpdateError::None);
    const auto events = rig.timeline(kFlowEvents);
    EXPECT_EQ(countOf(events, "reboot"), 4u);
    EXPECT_EQ(countOf(rig.timeline(), "led:255"), 2u);
}

TEST(DirectFlow, NothingToWriteRunsOnlyTheClosingStep)
{
    UpdateRig rig;
    ASSERT_EQ(rig.update(withCurrentModule(withCurrentMain(directPackage()))), UpdateError::None);
    // The module's version is checked too, after a boot wait.
    const std::vector<std::string> expected{"step:FinalReboot", "reboot", "reboot", "status"};
    EXPECT_EQ(rig.timeline(kFlowEvents), expected);
    EXPECT_EQ(ledReports(rig.reader()), (std::vector<LedReport>{{255, 0}}));
    EXPECT_TRUE(rig.log.contains("Firmware update finished in"));
}

TEST(DirectFlow, AModuleOnlyUpdateWritesTheModule)
{
    UpdateRig rig;
    ASSERT_EQ(rig.update(withCurrentMain(directPackage())), UpdateError::None);
    const std::vector<std::string> expected{"status", "step:FlashEsp", "esp:0x10000:0x400", "status",
                                            "step:FlashEsp", "esp:0x0:0x400", "step:FinalReboot", "reboot",
                                            "reboot", "status"};
    EXPECT_EQ(rig.timeline(kFlowEvents), expected);
    EXPECT_EQ(rig.bootloader().espWrites().size(), 2u);
    EXPECT_EQ(ledReports(rig.reader()).front().level, 0);
}

// A reader in its bootloader runs no main image, whatever version it
// reports: it gets the main image for its chip, then what else it needs, and
// ends in its application.
TEST(DirectFlow, AReaderInItsBootloaderGetsTheMainImageWhateverVersionItReports)
{
    UpdateRig rig(UpdateRigOptions().inMode(DeviceMode::Bootloader));
    const PackageContents package = withCurrentMain(directPackage());
    ASSERT_EQ(rig.update(package), UpdateError::None);
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_FLASH), 1u);
    EXPECT_TRUE(startsWith(rig.bootloader().mainImage(), package.images[0].files[0].content));
    EXPECT_EQ(rig.bootloader().espWrites().size(), 2u);
    EXPECT_EQ(rig.mode(), DeviceMode::Application);
    expectOneOutcome(rig);
}

// An update that wrote its images and then found its last restart refused
// leaves the reader in its bootloader, running what it was written by their
// versions; the same update run again from there writes the main image
// again and brings the reader back into its application.
TEST(DirectFlow, TheSameUpdateBringsBackAReaderItLeftInItsBootloader)
{
    UpdateRig rig;
    const PackageContents package = directPackage();
    // Back in its bootloader from the first closing restart, the reader
    // takes the request of the second and stays.
    rig.onRestart([&rig](int restart) {
        if (restart == 3) {
            rig.reader().nack(REPORT_ID_BOOTLOADER_REBOOT, 2, "busy", 1);
        }
    });
    ASSERT_EQ(rig.update(package), UpdateError::FinalRebootFailed);
    ASSERT_EQ(rig.mode(), DeviceMode::Bootloader);
    ASSERT_EQ(rig.model().versions[1], package.images[0].version);
    rig.onRestart({});

    ASSERT_TRUE(rig.start(rig.packagePath()));
    ASSERT_TRUE(eventually([&] { return rig.outcomes().size() == 2; }, 60s));
    EXPECT_EQ(rig.outcomes()[1], UpdateError::None);
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_FLASH), 2u);
    EXPECT_EQ(rig.mode(), DeviceMode::Application);
}

TEST(DirectFlow, FactoryResetClearsTheModuleBeforeTheFirstFile)
{
    UpdateRig rig;
    ASSERT_EQ(rig.update(withCurrentMain(directPackage()), true), UpdateError::None);
    const std::vector<std::string> expected{"status", "esp:0x0:0x100000", "status", "step:FlashEsp",
                                            "esp:0x10000:0x400", "status", "step:FlashEsp", "esp:0x0:0x400"};
    auto events = rig.timeline(kFlowEvents);
    events.resize(std::min(events.size(), expected.size()));
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(rig.bootloader().espWrites().front().bytes.empty());
}

struct RetryCase {
    const char *name;
    bool factoryReset;
    int refusals; // of the first 0x111 requests
    UpdateError expected;
    std::size_t requests; // 0x111 sent in all
    // A refused 0x111 does not reach the firmware, so leaves no event.
    std::vector<std::string> events;
};

class ModuleRetry : public testing::TestWithParam<RetryCase> {};

TEST_P(ModuleRetry, OnceAfterADoubleReboot)
{
    const RetryCase &c = GetParam();
    UpdateRig rig;
    rig.reader().nack(REPORT_ID_BOOTLOADER_ESP_FLASH, 2, "busy", c.refusals);
    ASSERT_EQ(rig.update(withCurrentMain(directPackage()), c.factoryReset), c.expected);
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_ESP_FLASH), c.requests);
    EXPECT_EQ(rig.timeline({"reboot", "esp:", "step:FlashEsp"}), c.events);
    expectOneOutcome(rig);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleRetry,
    testing::Values(
        RetryCase{"FileFailsOnce",
                  false,
                  1,
                  UpdateError::None,
                  3,
                  {"step:FlashEsp", "reboot", "reboot", "step:FlashEsp", "esp:0x10000:0x400", "step:FlashEsp",
                   "esp:0x0:0x400", "reboot", "reboot"}},
        RetryCase{"FileFailsTwice",
                  false,
                  2,
                  UpdateError::EspFlashFailed,
                  2,
                  {"step:FlashEsp", "reboot", "reboot", "step:FlashEsp"}},
        RetryCase{"ClearFailsOnce",
                  true,
                  1,
                  UpdateError::None,
                  4,
                  {"reboot", "reboot", "esp:0x0:0x100000", "step:FlashEsp", "esp:0x10000:0x400", "step:FlashEsp",
                   "esp:0x0:0x400", "reboot", "reboot"}},
        RetryCase{"ClearFailsTwice", true, 2, UpdateError::EspFlashFailed, 2, {"reboot", "reboot"}}),
    CaseName());

TEST(DirectFlow, AReaderThatNeverBootsGetsThirtyStatusRequests)
{
    UpdateRig rig;
    rig.model().bootDone = 0;
    ASSERT_EQ(rig.update(withCurrentMain(directPackage())), UpdateError::EspFlashFailed);
    EXPECT_EQ(rig.reader().count(REPORT_ID_STATUS), 30u);
    EXPECT_TRUE(rig.bootloader().espWrites().empty());
    EXPECT_TRUE(rig.log.contains("Flashing failed with error 9"));
}

TEST(DirectFlow, AReaderThatNeverBootsAfterTheDoubleRebootFailsTheModule)
{
    UpdateRig rig;
    rig.reader().nack(REPORT_ID_BOOTLOADER_ESP_FLASH, 2, "busy", 1);
    rig.onRestart([&](int) { rig.model().bootDone = 0; });
    ASSERT_EQ(rig.update(withCurrentMain(directPackage())), UpdateError::EspRebootFailed);
    // One before the file, thirty after the double reboot.
    EXPECT_EQ(rig.reader().count(REPORT_ID_STATUS), 31u);
}

struct FailureCase {
    const char *name;
    std::vector<ReconnectResult> reconnects;
    bool refuseMainImage;
    UpdateError expected;
    const char *line; // logged when the run fails; null: no such line
    std::size_t reboots;
};

class DirectFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DirectFailure, EndsWithOneErrorAndNothingMore)
{
    const FailureCase &c = GetParam();
    UpdateRig rig;
    rig.scriptReconnects(c.reconnects);
    if (c.refuseMainImage) {
        rig.bootloader().reportChecksum(0xBADu);
    }
    ASSERT_EQ(rig.update(directPackage()), c.expected);
    if (c.line != nullptr) {
        EXPECT_TRUE(rig.log.contains(c.line)) << c.line;
        EXPECT_EQ(rig.log.count(HidLogLevel::Error, "Flashing failed with error"), 1u);
    } else {
        EXPECT_FALSE(rig.log.contains("Flashing failed with error"));
    }
    EXPECT_EQ(countOf(rig.timeline(), "reboot"), c.reboots);
    expectOneOutcome(rig);
}

using RR = ReconnectResult;
const RR S = RR::Success;

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectFailure,
    testing::Values(
        FailureCase{"BootloaderNotReached", {RR::NotFound}, false, UpdateError::RebootToBootloaderFailed,
                    "Failed to flash STM: Reboot to bootloader failed.", 1},
        FailureCase{"TwoReadersForTheBootloader", {RR::TooManyDevices}, false, UpdateError::TooManyDevices,
                    "Failed to flash STM: Too many devices.", 1},
        // The reader stays in its bootloader: nothing reboots it back.
        FailureCase{"MainImageRefused", {}, true, UpdateError::StmFlashFailed, "Flashing failed with error 6", 1},
        FailureCase{"LostAfterTheMainImage", {S, RR::ReopenFailed}, false, UpdateError::StmFlashFailed,
                    "Failed to flash STM: Unable to reconnect in bootloader.", 2},
        FailureCase{"TwoReadersAfterTheMainImage", {S, RR::TooManyDevices}, false, UpdateError::TooManyDevices,
                    "Failed to flash STM: Too many devices.", 2},
        FailureCase{"FirstClosingRebootLost", {S, S, RR::NotFound}, false, UpdateError::FinalRebootFailed, nullptr, 3},
        FailureCase{"TwoReadersAtTheLastReboot", {S, S, S, RR::TooManyDevices}, false, UpdateError::TooManyDevices,
                    nullptr, 4}),
    CaseName());

TEST(DirectFlow, MainImageRefusedLeavesTheReaderInItsBootloader)
{
    UpdateRig rig;
    rig.bootloader().reportChecksum(0xBADu);
    ASSERT_EQ(rig.update(directPackage()), UpdateError::StmFlashFailed);
    EXPECT_EQ(rig.mode(), DeviceMode::Bootloader);
    EXPECT_TRUE(rig.bootloader().espWrites().empty());
}

// The bootloader clears the main image once it has taken the start of the
// transfer: a transfer refused at its first block has left no application to
// go back to, and the reader stays in its bootloader for the next attempt.
TEST(DirectFlow, MainImageRefusedAtItsFirstBlockLeavesTheReaderInItsBootloader)
{
    UpdateRig rig;
    rig.bootloader().nackBlock(0, 2);
    ASSERT_EQ(rig.update(directPackage()), UpdateError::StmFlashFailed);
    EXPECT_EQ(countOf(rig.timeline(), "reboot"), 1u);
    EXPECT_EQ(rig.mode(), DeviceMode::Bootloader);
    expectOneOutcome(rig);
}

struct RefusalCase {
    const char *name;
    // Refused once with the reader's code 2, which counts as taken.
    uint16_t report;
    UpdateError expected;
    const char *line;
    DeviceMode mode;
};

class RefusedByTheReader : public testing::TestWithParam<RefusalCase> {};

// A refused step ends the update where it left the reader: nothing is written
// after it and nothing reboots the reader back.
TEST_P(RefusedByTheReader, LeavesTheReaderWhereItIs)
{
    const RefusalCase &c = GetParam();
    UpdateRig rig;
    rig.reader().nack(c.report, 2, "busy", 1);
    ASSERT_EQ(rig.update(directPackage()), c.expected);
    EXPECT_TRUE(rig.log.contains(c.line)) << c.line;
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_REBOOT), 1u);
    EXPECT_EQ(rig.mode(), c.mode);
    EXPECT_TRUE(rig.bootloader().mainImage().empty());
    EXPECT_TRUE(rig.bootloader().espWrites().empty());
    expectOneOutcome(rig);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedByTheReader,
    testing::Values(
        // The application answers the reboot and stays: no main image for it.
        RefusalCase{"RebootIntoTheBootloader", REPORT_ID_BOOTLOADER_REBOOT, UpdateError::RebootToBootloaderFailed,
                    "Failed to flash STM: The device does not run its bootloader after the reboot.",
                    DeviceMode::Application},
        RefusalCase{"MainImageStart", REPORT_ID_BOOTLOADER_FLASH, UpdateError::StmFlashFailed,
                    "Flashing failed with error 6", DeviceMode::Bootloader}),
    CaseName());

struct ChipCase {
    const char *name;
    std::vector<std::string> chipNames;
    // The reader reports a development build of the second image's version.
    bool developmentBuildAfterwards;
    UpdateError expected;
    std::size_t mainImages;
};

class ChipNameChange : public testing::TestWithParam<ChipCase> {};

TEST_P(ChipNameChange, StartsTheUpdateAgainOnce)
{
    const ChipCase &c = GetParam();
    UpdateRig rig;
    const PackageContents package = twoChipPackage();
    std::optional<std::array<uint32_t, 6>> versions;
    if (c.developmentBuildAfterwards) {
        versions = VirtualDevice::defaultVersions();
        (*versions)[1] = package.images[1].version;
        (*versions)[2] = 1;
    }
    rig.afterMainImage(c.chipNames, versions);
    ASSERT_EQ(rig.update(package), c.expected);
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_FLASH), c.mainImages);
    EXPECT_TRUE(rig.log.contains("Previous (r2040) and current (r2041) revision"));
    if (c.mainImages == 2) {
        EXPECT_TRUE(startsWith(rig.bootloader().mainImage(), package.images[1].files[0].content));
    }
    expectOneOutcome(rig);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChipNameChange,
    testing::Values(ChipCase{"ChangedOnce", {"r2041"}, false, UpdateError::None, 2},
                    // A re-run gets no re-run of its own.
                    ChipCase{"ChangedAgain", {"r2041", "r2042"}, false, UpdateError::RebootToBootloaderFailed, 2},
                    // On the re-run a development build counts as current.
                    ChipCase{"DevelopmentBuildOnTheRerun", {"r2041"}, true, UpdateError::None, 1}),
    CaseName());

// The re-run reads the package the update opened at its start, whatever the
// path names by then.
TEST(DirectFlow, TheRerunReadsThePackageOpenedAtTheStart)
{
    UpdateRig rig;
    PackageContents package = twoChipPackage();
    rig.writePackage(package);
    rig.afterMainImage({"r2041"}, std::nullopt);
    // The second restart follows the main image, before the re-run begins.
    rig.onRestart([&rig](int restart) {
        if (restart == 2) {
            putFifoInPlaceOf(rig.packagePath());
        }
    });
    const auto outcome = rig.update(rig.packagePath());
    EXPECT_EQ(outcome, UpdateError::None);
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_FLASH), 2u);
    EXPECT_TRUE(startsWith(rig.bootloader().mainImage(), package.images[1].files[0].content));
    if (!outcome) {
        releaseFifoReaders(rig.packagePath()); // blocked after all
        rig.waitForOutcome();
    }
    expectOneOutcome(rig);
}

TEST(DirectFlow, AStepThatThrowsEndsTheUpdateOnce)
{
    // Without a Status command the boot wait's lookup throws.
    UpdateRig rig(UpdateRigOptions().without("Status"));
    ASSERT_EQ(rig.update(withCurrentMain(directPackage())), UpdateError::EspFlashFailed);
    EXPECT_TRUE(rig.log.contains("Firmware update step failed"));
    EXPECT_TRUE(rig.log.contains("Flashing failed with error 9"));
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_REBOOT), 0u);
    expectOneOutcome(rig);
}

TEST(DirectFlow, ListenersThatThrowDoNotStopTheUpdate)
{
    UpdateRig rig;
    rig.fwUpdate().addFlashProgressChangedCallback([](const FwUpdate::Progress &) { throw std::runtime_error("p"); });
    rig.fwUpdate().addFlashStepStatusChangedCallback(
        [](const FwUpdate::UpdateStepStatus &) { throw std::runtime_error("s"); });
    ASSERT_EQ(rig.update(directPackage()), UpdateError::None);
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_FLASH), 1u);
}

} // namespace
