// An update answers success only when the reader it ends with runs the
// images the update expects, asked once its last restart is over.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updateflowchecks.h"

using namespace tvx::test;
using namespace tvx::devices::tevrix::hid;

namespace {

TVX_PRINT_CASES_BY_NAME

constexpr uint32_t kRunningMain = 0x02040000;   // the reader's before the update
constexpr uint32_t kPackageMain = 0x02050000;   // the package's
constexpr uint32_t kRunningModule = 0x01020000; // the reader's before the update

PackageContents direct() { return readerPackage(ReaderKind::Dorv96, UpdateFlow::Direct); }
PackageContents ab() { return readerPackage(ReaderKind::Dorv96, UpdateFlow::AB); }
PackageContents current() { return withCurrentModule(withCurrentMain(direct())); }
PackageContents withoutModule()
{
    PackageContents package = direct();
    package.remove("ESP");
    return package;
}

// What the reader reports at each restart, once the rig set the versions of
// what it runs; none: those.
using Reports = std::function<void(UpdateRig &)>;

Reports mainVersion(uint32_t version)
{
    return [version](UpdateRig &rig) { rig.model().versions[1] = version; };
}

Reports moduleVersion(uint32_t version)
{
    return [version](UpdateRig &rig) { rig.model().versions[3] = version; };
}

struct InstalledCase {
    const char *name;
    PackageContents (*package)();
    UpdateRigOptions options;
    // The main chip's name changes with the first main image: the update
    // runs again for the new one.
    bool chipNameChanges;
    Reports reports;
    UpdateError expected;
    // What the update asked at its end (see askedAtTheEnd).
    std::vector<std::string> asked;
    // The error line logged, once; null: none of the check's.
    const char *line;
};

// The status, versions and slot list requests after the last restart;
// without a restart, after the versions request of the update's start.
std::vector<std::string> askedAtTheEnd(const UpdateRig &rig)
{
    const auto events = rig.timeline({"reconnect", "status", "versions", "slots"});
    const auto last = std::find(events.rbegin(), events.rend(), "reconnect");
    auto from = last.base();
    if (last == events.rend()) {
        from = std::find(events.begin(), events.end(), "versions");
        from = from == events.end() ? from : from + 1;
    }
    return {from, events.end()};
}

const UpdateRigOptions kDirect;
const UpdateRigOptions kAB = UpdateRigOptions().with(UpdateFlow::AB);

class InstalledImages : public testing::TestWithParam<InstalledCase> {};

TEST_P(InstalledImages, DecideTheOutcome)
{
    const InstalledCase &c = GetParam();
    UpdateRig rig(c.options);
    if (c.chipNameChanges) {
        rig.afterMainImage({"r2041"}, std::nullopt);
    }
    if (c.reports) {
        rig.onRestart([&rig, &c](int) { c.reports(rig); });
    }
    ASSERT_EQ(rig.update(c.package()), c.expected);

    EXPECT_EQ(askedAtTheEnd(rig), c.asked);
    EXPECT_EQ(rig.log.count("after the update"), c.line != nullptr ? 1u : 0u);
    if (c.line != nullptr) {
        EXPECT_EQ(rig.log.count(HidLogLevel::Error, c.line), 1u) << c.line;
    }
    rig.settle();
    EXPECT_EQ(rig.outcomes().size(), 1u);
}

const std::vector<std::string> kBootWaitThenVersions{"status", "versions"};

INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledImages,
    testing::Values(
        InstalledCase{"Written", direct, kDirect, false, {}, UpdateError::None, kBootWaitThenVersions, nullptr},
        // Another reader, or the images not taken.
        InstalledCase{"MainImageNotRunning", direct, kDirect, false, mainVersion(kRunningMain),
                      UpdateError::FinalRebootFailed, kBootWaitThenVersions,
                      "The device reports main image version 0x02040000, wireless-module version 0x01030000 after "
                      "the update; expected main image version 0x02050000, wireless-module version 0x01030000."},
        InstalledCase{"ModuleNotRunning", direct, kDirect, false, moduleVersion(kRunningModule),
                      UpdateError::FinalRebootFailed, kBootWaitThenVersions,
                      "The device reports main image version 0x02050000, wireless-module version 0x01020000 after "
                      "the update; expected main image version 0x02050000, wireless-module version 0x01030000."},
        InstalledCase{"DevelopmentBuildsOfThemRun", direct, kDirect, false,
                      [](UpdateRig &rig) { rig.model().versions[2] = rig.model().versions[4] = 1; },
                      UpdateError::None, kBootWaitThenVersions, nullptr},
        InstalledCase{"ReadRefused", direct, kDirect, false,
                      [](UpdateRig &rig) { rig.reader().nack(REPORT_ID_VERSIONS, 2, "busy"); },
                      UpdateError::RequestFailed, {"status"},
                      "Reading the device's versions after the update failed with return code 2; expected main "
                      "image version 0x02050000, wireless-module version 0x01030000."},
        InstalledCase{"VersionsReportGone", direct, kDirect, false,
                      [](UpdateRig &rig) {
                          auto ids = VirtualDevice::defaultReports(ReaderKind::Dorv96, rig.mode());
                          std::erase(ids, REPORT_ID_VERSIONS);
                          rig.reader().setSupportedReports(ids);
                      },
                      UpdateError::RequestFailed, {"status"},
                      "The device no longer lists its versions after the update; expected main image version "
                      "0x02050000, wireless-module version 0x01030000."},
        // Nothing tells: the reader is not asked.
        InstalledCase{"VersionsNeverListed", direct, kDirect.without("Versions"), false, mainVersion(0xBAD),
                      UpdateError::None, {}, nullptr},
        // What the reader ran when the update began.
        InstalledCase{"NothingChosen", current, kDirect, false, {}, UpdateError::None, kBootWaitThenVersions, nullptr},
        InstalledCase{"NothingChosenAnotherImageAtTheEnd", current, kDirect, false, mainVersion(kPackageMain),
                      UpdateError::FinalRebootFailed, kBootWaitThenVersions,
                      "The device reports main image version 0x02050000, wireless-module version 0x01020000 after "
                      "the update; expected main image version 0x02040000, wireless-module version 0x01020000."},
        // No module images: no boot wait either.
        InstalledCase{"NoModuleImages", withoutModule, kDirect, false, moduleVersion(0xBAD), UpdateError::None,
                      {"versions"}, nullptr},
        // The re-run's own choice: the image for the chip name shown after
        // the first main image.
        InstalledCase{"Rerun", twoChipPackage, kDirect, true, {}, UpdateError::None, kBootWaitThenVersions, nullptr},
        InstalledCase{"RerunImageNotRunning", twoChipPackage, kDirect, true, mainVersion(kPackageMain),
                      UpdateError::FinalRebootFailed, kBootWaitThenVersions,
                      "The device reports main image version 0x02050000, wireless-module version 0x01030000 after "
                      "the update; expected main image version 0x02050001, wireless-module version 0x01030000."},
        // The A/B way never writes the module: its main image alone counts.
        InstalledCase{"ABWritten", ab, kAB, false, {}, UpdateError::None, {"slots", "versions"}, nullptr},
        InstalledCase{"ABMainImageNotRunning", ab, kAB, false, mainVersion(kRunningMain),
                      UpdateError::FinalRebootFailed, {"slots", "versions"},
                      "The device reports main image version 0x02040000 after the update; expected main image "
                      "version 0x02050000."},
        // No restart: nothing to ask.
        InstalledCase{"ABNothingChosen", [] { return withCurrentMain(ab()); }, kAB, false, mainVersion(0xBAD),
                      UpdateError::None, {}, nullptr}),
    CaseName());

// A boot wait that ends without the boot asks the reader all the same.
TEST(InstalledImagesCheck, AsksAlsoAfterABootWaitWithoutTheBoot)
{
    UpdateRig rig;
    // From the first closing restart on the reader never shows its boot done.
    rig.onRestart([&rig](int restart) {
        if (restart >= 3) {
            rig.model().bootDone = 0;
        }
    });
    ASSERT_EQ(rig.update(direct()), UpdateError::None);
    std::vector<std::string> expected(30, "status");
    expected.push_back("versions");
    EXPECT_EQ(askedAtTheEnd(rig), expected);
}

} // namespace
