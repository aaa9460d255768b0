#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "eventually.h"
#include "hid/feature/fwupdateprivate.h"
#include "hid/report/request/datafields.h"
#include "updateflowchecks.h"

using namespace tvx::test;
using namespace std::chrono_literals;
using namespace tvx::devices::tevrix::hid;

namespace {

TVX_PRINT_CASES_BY_NAME

PackageContents directPackage() { return readerPackage(ReaderKind::Dorv96, UpdateFlow::Direct); }

bool mainWritten(UpdateRig &rig)
{
    return rig.reader().count(REPORT_ID_BOOTLOADER_FLASH) + rig.reader().count(REPORT_ID_FLASH) > 0;
}

bool moduleWritten(UpdateRig &rig)
{
    const auto writes = rig.bootloader().espWrites();
    return std::any_of(writes.begin(), writes.end(), [](const auto &write) { return !write.bytes.empty(); });
}

TEST(UpdateEntry, ReadersWithFlashSlotsTakeTheABFlow)
{
    PackageContents package = directPackage();
    package.images.push_back(readerPackage(ReaderKind::Dorv96, UpdateFlow::AB).images[0]);
    for (const UpdateFlow flow : {UpdateFlow::Direct, UpdateFlow::AB}) {
        UpdateRig rig(UpdateRigOptions().with(flow));
        ASSERT_EQ(rig.update(package), UpdateError::None);
        const bool ab = flow == UpdateFlow::AB;
        EXPECT_EQ(rig.reader().count(REPORT_ID_FLASH) > 0, ab);
        EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_FLASH) > 0, !ab);
        // The A/B flow leaves the wireless module alone.
        EXPECT_EQ(moduleWritten(rig), !ab);
    }
}

struct ReferenceCase {
    const char *name;
    std::optional<std::string> device; // none: the reader has no field 8
    std::vector<std::string> package;
    bool allowUnsetReference;
    bool accepted;
};

class ReferenceNumber : public testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceNumber, DecidesWhetherThePackageFits)
{
    const ReferenceCase &c = GetParam();
    UpdateRig rig;
    if (c.device) {
        rig.fields().setText(report::request::DATA_FIELD_REFERENCE_NUMBER, *c.device);
    } else {
        rig.fields().remove(report::request::DATA_FIELD_REFERENCE_NUMBER);
    }
    rig.fwUpdate().setDefaultReferenceNumber("QT PXR 402");
    PackageContents package = withCurrentModule(withCurrentMain(directPackage()));
    package.refNumbers = c.package;
    const auto outcome = rig.update(package, false, c.allowUnsetReference);
    if (c.accepted) {
        EXPECT_EQ(outcome, UpdateError::None);
        return;
    }
    EXPECT_EQ(outcome, UpdateError::UnsupportedReferenceNumber);
    EXPECT_EQ(rig.writeTraffic(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceNumber,
    testing::Values(ReferenceCase{"Listed", "REF-dorv96", {"REF-x", "REF-dorv96"}, false, true},
                    ReferenceCase{"NotListed", "REF-other", {"REF-dorv96"}, true, false},
                    ReferenceCase{"EmptyWithoutAllowance", "", {}, false, false},
                    ReferenceCase{"EmptyWithAllowance", "", {"REF-dorv96"}, true, true},
                    ReferenceCase{"NotSetWithAllowance", "ref not set", {"REF-dorv96"}, true, true},
                    ReferenceCase{"NotSetWithoutAllowance", "ref not set", {"REF-dorv96"}, false, false},
                    ReferenceCase{"DefaultWithAllowance", "QT PXR 402", {"REF-dorv96"}, true, true},
                    // Without a value of its own the reader has the default.
                    ReferenceCase{"NoValueTakesTheDefault", std::nullopt, {"QT PXR 402"}, false, true}),
    CaseName());

TEST(UpdateEntry, AnUnsupportedReferenceNumberIsLoggedWithTheListedOnes)
{
    UpdateRig rig;
    PackageContents package = directPackage();
    package.refNumbers = {"REF-a", "REF-b"};
    ASSERT_EQ(rig.update(package), UpdateError::UnsupportedReferenceNumber);
    EXPECT_TRUE(rig.log.contains("Ref# of is not supported. Expected REF-dorv96, but found REF-aREF-b."));
}

struct SelectionCase {
    const char *name;
    UpdateRigOptions options;
    std::function<void(PackageContents &, UpdateRig &)> setup;
    bool factoryReset;
    UpdateError expected;
    bool main;
    bool module;
};

class ImageSelection : public testing::TestWithParam<SelectionCase> {};

TEST_P(ImageSelection, WritesWhatIsChosen)
{
    const SelectionCase &c = GetParam();
    UpdateRig rig(c.options);
    PackageContents package = directPackage();
    c.setup(package, rig);
    ASSERT_EQ(rig.update(package, c.factoryReset), c.expected);
    EXPECT_EQ(mainWritten(rig), c.main);
    EXPECT_EQ(moduleWritten(rig), c.module);
}

void developmentBuild(UpdateRig &rig, std::size_t which) { rig.model().versions[which] = 1; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageSelection,
    testing::Values(
        SelectionCase{"BothNewer", {}, [](PackageContents &, UpdateRig &) {}, false, UpdateError::None, true, true},
        SelectionCase{"BothCurrent", {},
                      [](PackageContents &p, UpdateRig &) { p = withCurrentModule(withCurrentMain(p)); }, false,
                      UpdateError::None, false, false},
        SelectionCase{"MainCurrentOverADevelopmentBuild", {},
                      [](PackageContents &p, UpdateRig &r) {
                          p = withCurrentModule(withCurrentMain(p));
                          developmentBuild(r, 2);
                      },
                      false, UpdateError::None, true, false},
        SelectionCase{"ModuleCurrentOverADevelopmentBuild", {},
                      [](PackageContents &p, UpdateRig &r) {
                          p = withCurrentModule(withCurrentMain(p));
                          developmentBuild(r, 4);
                      },
                      false, UpdateError::None, false, true},
        SelectionCase{"ModuleCurrentWithFactoryReset", {},
                      [](PackageContents &p, UpdateRig &) { p = withCurrentModule(withCurrentMain(p)); }, true,
                      UpdateError::None, false, true},
        SelectionCase{"NoModuleForTheWirelessChip", {},
                      [](PackageContents &p, UpdateRig &) { p.image("ESP")->revision = "e9999"; }, false,
                      UpdateError::NoMatchingEspImage, false, false},
        SelectionCase{"NoModuleImages", {}, [](PackageContents &p, UpdateRig &) { p.remove("ESP"); }, false,
                      UpdateError::None, true, false},
        SelectionCase{"NoWirelessChipField", UpdateRigOptions().withoutEspField(),
                      [](PackageContents &p, UpdateRig &) { p.image("ESP")->revision = "e9999"; }, false,
                      UpdateError::None, true, false},
        // All versions count as 0: an image of version 0 is current.
        SelectionCase{"ReaderWithoutVersions", UpdateRigOptions().without("Versions"),
                      [](PackageContents &p, UpdateRig &) { p.image("STM")->version = 0; }, false, UpdateError::None,
                      false, true}),
    CaseName());

TEST(UpdateEntry, TheFirstImageOfANewerVersionIsChosen)
{
    UpdateRig rig;
    PackageContents package = directPackage();
    PackageImage current = *package.image("STM");
    current.version = VirtualDevice::defaultVersions()[1];
    current.files[0] = {"stm/current.bin", Bytes(480, 'c'), 0, std::nullopt};
    PackageImage later = *package.image("STM");
    later.version += 1;
    later.files[0] = {"stm/later.bin", Bytes(480, 'l'), 0, std::nullopt};
    package.images.insert(package.images.begin(), current);
    package.images.push_back(later);
    ASSERT_EQ(rig.update(package), UpdateError::None);
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_FLASH), 1u);
    EXPECT_TRUE(startsWith(rig.bootloader().mainImage(), package.images[1].files[0].content));
}

TEST(UpdateEntry, AChipNameThatIsNoTextCountsAsNone)
{
    // The default chip name stands in, before and after the main image.
    UpdateRig rig;
    rig.fields().setNumber(report::request::DATA_FIELD_STM_REVISION, 2040);
    PackageContents package = directPackage();
    package.image("STM")->revision = "STM32F411CE";
    ASSERT_EQ(rig.update(package), UpdateError::None);
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_FLASH), 1u);
    EXPECT_TRUE(rig.log.contains("Previous (STM32F411CE) and current (STM32F411CE) revision"));
}

struct RefusalCase {
    const char *name;
    UpdateFlow flow;
    // Writes the package and answers its path.
    std::function<std::filesystem::path(UpdateRig &)> package;
    UpdateError expected;
    const char *line;
};

class RefusedUpdate : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedUpdate, LeavesTheReaderUntouched)
{
    const RefusalCase &c = GetParam();
    UpdateRig rig(UpdateRigOptions().with(c.flow));
    ASSERT_EQ(rig.update(c.package(rig)), c.expected);
    EXPECT_TRUE(rig.log.contains(c.line)) << c.line;
    EXPECT_EQ(rig.writeTraffic(), 0u);
    rig.settle();
    EXPECT_EQ(rig.outcomes().size(), 1u);
}

// Writes the reader's package after a change to it.
std::function<std::filesystem::path(UpdateRig &)> changed(UpdateFlow flow,
                                                          std::function<void(PackageContents &)> change)
{
    return [flow, change](UpdateRig &rig) {
        PackageContents package = readerPackage(ReaderKind::Dorv96, flow);
        change(package);
        package.write(rig.packagePath());
        return rig.packagePath();
    };
}

// Writes the reader's package with its main image stored as is, then
// damages the zip where that image's data lie.
std::function<std::filesystem::path(UpdateRig &)> damaged(void (*damage)(Bytes &zip, std::size_t at, std::size_t size))
{
    return [damage](UpdateRig &rig) {
        PackageContents package = directPackage();
        auto entries = package.entries();
        for (auto &entry : entries) {
            entry.stored = entry.name == "stm/app.bin";
        }
        writeZip(rig.packagePath(), entries);
        Bytes zip = readFile(rig.packagePath());
        const Bytes &image = package.image("STM")->files[0].content;
        const auto at = std::search(zip.begin(), zip.end(), image.begin(), image.end());
        EXPECT_NE(at, zip.end());
        damage(zip, static_cast<std::size_t>(at - zip.begin()), image.size());
        writeFile(rig.packagePath(), zip);
        return rig.packagePath();
    };
}

void flipStoredByte(Bytes &zip, std::size_t at, std::size_t size) { zip[at + size / 2] ^= 0x01; }

void cutWithinStored(Bytes &zip, std::size_t at, std::size_t size) { zip.resize(at + size / 2); }

// Writes the entries of the reader's package without the named one.
std::function<std::filesystem::path(UpdateRig &)> without(const char *entry)
{
    return [entry](UpdateRig &rig) {
        auto entries = directPackage().entries();
        std::erase_if(entries, [&](const ZipEntry &e) { return e.name == entry; });
        writeZip(rig.packagePath(), entries);
        return rig.packagePath();
    };
}

const auto D = UpdateFlow::Direct;
const auto AB = UpdateFlow::AB;

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedUpdate,
    testing::Values(
        // Anything at the path passes the first check; no manifest is read
        // from a directory.
        RefusalCase{"PathIsADirectory", D, [](UpdateRig &r) { return r.packagePath().parent_path(); },
                    UpdateError::InvalidPackage, "Failed to unpack"},
        RefusalCase{"NoManifest", D, without("manifest.json"), UpdateError::InvalidPackage, "Failed to unpack"},
        RefusalCase{"UnreadableManifest", D,
                    [](UpdateRig &r) {
                        writeZip(r.packagePath(), {{"manifest.json", bytesOf("{\"images\": [")}});
                        return r.packagePath();
                    },
                    UpdateError::InvalidPackage, "Failed to read update manifest"},
        RefusalCase{"UnsupportedReference", D, changed(D, [](PackageContents &p) { p.refNumbers = {"REF-x"}; }),
                    UpdateError::UnsupportedReferenceNumber, "Ref# of is not supported."},
        RefusalCase{"OnlyABImagesForADirectReader", D, changed(AB, [](PackageContents &) {}),
                    UpdateError::NoMatchingStmImage, "Update package contains no STM image."},
        RefusalCase{"OnlyDirectImagesForAnABReader", AB, changed(D, [](PackageContents &) {}),
                    UpdateError::NoMatchingStmImage, "Update package contains no STM_AB image."},
        RefusalCase{"NoMainImageForTheChip", D, changed(D, [](PackageContents &p) { p.image("STM")->revision = "r1"; }),
                    UpdateError::NoMatchingStmImage, "No STM update found for required revision r2040."},
        RefusalCase{"MainFileMissing", D, without("stm/app.bin"), UpdateError::CannotOpenFile,
                    "STM update file stm/app.bin failed validation."},
        RefusalCase{"MainFileDamaged", D,
                    changed(D, [](PackageContents &p) { p.image("STM")->files[0].crc32 = 1; }),
                    UpdateError::CrcMismatch, "CRC mismatch: stm/app.bin"},
        // An image whose data fail the zip's own checksum, or that the
        // package ends within, cannot be read.
        RefusalCase{"MainFileFailsTheZipChecksum", D, damaged(flipStoredByte), UpdateError::CannotOpenFile,
                    "STM update file stm/app.bin failed validation."},
        RefusalCase{"PackageEndsWithinTheMainFile", D, damaged(cutWithinStored), UpdateError::CannotOpenFile,
                    "STM update file stm/app.bin failed validation."},
        RefusalCase{"ModuleFileMissing", D, without("esp/app.bin"), UpdateError::CannotOpenFile,
                    "ESP update file esp/app.bin failed validation."},
        // A module file's region (its size in whole KiB) from an address
        // near 4 GiB would wrap around to the module's lowest addresses.
        RefusalCase{"ModuleFileWrappingTheAddressSpace", D,
                    changed(D, [](PackageContents &p) { p.image("ESP")->files[1].address = 0xFFFFFE00; }),
                    UpdateError::InvalidPackage,
                    "ESP update file esp/app.bin of 1024 bytes at 0xFFFFFE00 runs past the end of the address space."},
        // The A/B flow would not write it, yet the module set is checked.
        RefusalCase{"NoModuleForTheChipOnAnABReader", AB,
                    changed(AB, [](PackageContents &p) { p.image("ESP")->revision = "e1"; }),
                    UpdateError::NoMatchingEspImage, "No ESP update found for required revision e0102."}),
    CaseName());

struct ModuleRegionCase {
    const char *name;
    UpdateFlow flow;
    std::optional<std::uint32_t> maxFlashSize; // none: the manifest leaves the key out
    std::uint32_t address;
};

class ModuleFileRegion : public testing::TestWithParam<ModuleRegionCase> {};

// The module knows its own flash: "maxFlashSize" only sizes the factory
// reset's clear, and the A/B flow writes no module file at all.
TEST_P(ModuleFileRegion, IsTakenWhereverItLies)
{
    const ModuleRegionCase &c = GetParam();
    UpdateRig rig(UpdateRigOptions().with(c.flow));
    PackageContents package = readerPackage(ReaderKind::Dorv96, c.flow);
    package.image("ESP")->maxFlashSize = c.maxFlashSize;
    package.image("ESP")->files[1].address = c.address;
    ASSERT_EQ(rig.update(package), UpdateError::None);
    const auto writes = rig.bootloader().espWrites();
    const bool written = std::any_of(writes.begin(), writes.end(), [&](const auto &write) {
        return write.address == c.address && startsWith(write.bytes, package.image("ESP")->files[1].content);
    });
    EXPECT_EQ(written, c.flow == UpdateFlow::Direct);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleFileRegion,
    testing::Values(ModuleRegionCase{"Above16MiBWithoutAFlashSize", D, std::nullopt, 0x1000000},
                    ModuleRegionCase{"BeyondTheFlashSizeGiven", D, 0x100000, 0x100000 - 0x200},
                    ModuleRegionCase{"EndingAtTheTopOfTheAddressSpace", D, 0xFFFFFFFF, 0xFFFFFC00},
                    ModuleRegionCase{"WrappingOnAnABReader", AB, std::nullopt, 0xFFFFFE00}),
    CaseName());

TEST(UpdateEntry, AMissingPackageIsReportedAtOnce)
{
    UpdateRig rig;
    ASSERT_TRUE(rig.start(rig.packagePath()));
    // On the calling thread, before anything is sent.
    EXPECT_EQ(rig.outcomes(), (std::vector<UpdateError>{UpdateError::CannotOpenFile}));
    EXPECT_TRUE(rig.reader().received().empty());
    EXPECT_TRUE(rig.log.contains("Can't open file: " + rig.packagePath().string()));
    EXPECT_FALSE(rig.fwUpdate().updateRunning());
}

// A FIFO, a socket or a device is refused before anything is sent: a FIFO
// would hold the reader's protocol thread until something writes to it, and
// a device node never ends.
TEST(UpdateEntry, APathNamingAFifoASocketOrADeviceIsRefusedAtOnce)
{
    struct Case {
        const char *name;
        std::function<std::filesystem::path(UpdateRig &)> path;
    };
    const Case cases[] = {
        {"DeviceNode", [](UpdateRig &) { return std::filesystem::path("/dev/zero"); }},
        {"Fifo",
         [](UpdateRig &r) {
             EXPECT_EQ(mkfifo(r.packagePath().c_str(), 0600), 0);
             return r.packagePath();
         }},
        {"Socket",
         [](UpdateRig &r) {
             putSocketFile(r.packagePath());
             return r.packagePath();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRig rig;
        const std::filesystem::path path = c.path(rig);
        ASSERT_TRUE(rig.start(path));
        // On the calling thread, before anything is sent.
        EXPECT_EQ(rig.outcomes(), (std::vector<UpdateError>{UpdateError::CannotOpenFile}));
        EXPECT_TRUE(rig.reader().received().empty());
        EXPECT_TRUE(rig.log.contains("Can't open file: " + path.string()));
        if (rig.outcomes().empty() && std::filesystem::is_fifo(path)) {
            releaseFifoReaders(path); // taken after all
            rig.waitForOutcome();
        }
    }
}

// Counts the opens of one file from its construction on. Opens and closes
// are both watched: inotify merges a run of equal events into one.
class FileOpens {
public:
    explicit FileOpens(const std::filesystem::path &path) : m_fd(inotify_init1(IN_NONBLOCK))
    {
        EXPECT_GE(inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    }
    ~FileOpens() { close(m_fd); }
    FileOpens(const FileOpens &) = delete;
    FileOpens &operator=(const FileOpens &) = delete;

    std::size_t count()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                m_opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return m_opens;
    }

private:
    int m_fd;
    std::size_t m_opens = 0;
};

// The files a manifest names are read in one pass over the package, however
// many there are and however often one is named; the package is opened once,
// when the update begins, and both passes read what was opened then.
TEST(UpdateEntry, ThePackageIsReadInOnePassForAllTheFilesItNames)
{
    UpdateRig rig;
    PackageContents package = directPackage();
    const PackageImage::File named = package.image("ESP")->files.at(0);
    package.image("ESP")->files.assign(100, named);
    package.image("ESP")->files.push_back({"esp/missing.bin", bytesOf("absent"), 0, std::nullopt});
    auto entries = package.entries();
    std::erase_if(entries, [](const ZipEntry &e) { return e.name == "esp/missing.bin"; });
    for (int i = 0; i < 100; ++i) {
        entries.push_back({"padding/" + std::to_string(i), bytesOf("unnamed")});
    }
    writeZip(rig.packagePath(), entries);

    FileOpens opens(rig.packagePath());
    ASSERT_EQ(rig.update(rig.packagePath()), UpdateError::CannotOpenFile);
    EXPECT_TRUE(rig.log.contains("ESP update file esp/missing.bin failed validation."));
    EXPECT_EQ(opens.count(), 1u);
    EXPECT_EQ(rig.writeTraffic(), 0u);
}

struct SwapCase {
    const char *name;
    // Puts something else at the package's path.
    std::function<void(const std::filesystem::path &)> swap;
};

class PackageSwappedAfterTheStart : public testing::TestWithParam<SwapCase> {};

// What is at the path once the update has begun changes nothing: the package
// is read from what was opened at the start, and a FIFO put in its place
// holds no thread.
TEST_P(PackageSwappedAfterTheStart, IsReadAsItWasOpened)
{
    UpdateRig rig;
    PackageContents package = directPackage();
    rig.writePackage(package);
    // The package is read once the versions are in.
    rig.reader().holdReplies(REPORT_ID_VERSIONS);
    ASSERT_TRUE(rig.start(rig.packagePath()));
    ASSERT_TRUE(eventually([&] { return rig.reader().count(REPORT_ID_VERSIONS) == 1; }));
    GetParam().swap(rig.packagePath());
    rig.reader().releaseHeldReplies();

    const auto outcome = rig.waitForOutcome();
    EXPECT_EQ(outcome, UpdateError::None);
    EXPECT_TRUE(startsWith(rig.bootloader().mainImage(), package.image("STM")->files[0].content));
    if (!outcome && std::filesystem::is_fifo(rig.packagePath())) {
        releaseFifoReaders(rig.packagePath()); // blocked after all
        rig.waitForOutcome();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageSwappedAfterTheStart,
    testing::Values(SwapCase{"ForAFifo", putFifoInPlaceOf},
                    SwapCase{"ForAnotherPackage",
                             [](const std::filesystem::path &path) {
                                 std::filesystem::rename(path, path.string() + ".moved");
                                 PackageContents other = directPackage();
                                 other.image("STM")->files[0].content = Bytes(1000, 'o');
                                 other.write(path);
                             }},
                    SwapCase{"ForNothing", [](const std::filesystem::path &path) { std::filesystem::remove(path); }}),
    CaseName());

TEST(UpdateEntry, AFailedVersionsRequestEndsTheUpdate)
{
    UpdateRig rig;
    rig.reader().nack(REPORT_ID_VERSIONS, 2, "busy");
    ASSERT_EQ(rig.update(directPackage()), UpdateError::RequestFailed);
    EXPECT_EQ(rig.writeTraffic(), 0u);
}

TEST(UpdateEntry, ASecondUpdateWhileOneRunsIsRefused)
{
    UpdateRig rig;
    rig.writePackage(directPackage());
    rig.holdReconnects(true);
    ASSERT_TRUE(rig.start(rig.packagePath()));
    // The first update waits for the reader to come back from its reboot.
    ASSERT_TRUE(eventually([&] { return countOf(rig.timeline(), "reboot") == 1; }));
    EXPECT_TRUE(rig.fwUpdate().updateRunning());
    const auto writes = rig.reader().received().size();
    EXPECT_FALSE(rig.start(rig.packagePath()));
    EXPECT_TRUE(rig.log.contains("A firmware update of the device is still running"));
    EXPECT_EQ(rig.reader().received().size(), writes);

    rig.holdReconnects(false);
    ASSERT_EQ(rig.waitForOutcome(), UpdateError::None);
    EXPECT_FALSE(rig.fwUpdate().updateRunning());
    EXPECT_EQ(rig.outcomes().size(), 1u);
    // Once reported, the next update is taken.
    EXPECT_TRUE(rig.start(rig.packagePath()));
    EXPECT_TRUE(eventually([&] { return rig.outcomes().size() == 2; }, 60s));
}

TEST(UpdateEntry, SuccessIsReportedAfterThePause)
{
    UpdateRig rig(UpdateRigOptions().withSuccessPause(30ms));
    ASSERT_EQ(rig.update(directPackage()), UpdateError::None);
    EXPECT_GE(rig.outcomeAt() - rig.lastReconnectAt(), 30ms);
}

TEST(UpdateEntry, ChosenImagesBeyondTheLimitAreNotRead)
{
    UpdateRig rig;
    writeBeyondChosenImagesLimit(withCurrentMain(directPackage()), rig.packagePath());
    ASSERT_EQ(rig.update(rig.packagePath()), UpdateError::InvalidPackage);
    EXPECT_TRUE(rig.log.contains("The chosen images of the update package exceed 268435456 bytes."));
    EXPECT_TRUE(rig.log.contains("ESP update file esp/one.bin failed validation."));
    EXPECT_EQ(rig.writeTraffic(), 0u);
}

// An image one byte beyond what one entry may hold is refused for its size,
// as chosen images beyond theirs are, not as a damaged file.
TEST(UpdateEntry, AnImageBeyondTheEntryLimitIsRefusedForItsSize)
{
    using tvx::devices::tevrix::hid::feature::FwUpdatePrivate;
    UpdateRig rig;
    PackageContents package = withCurrentModule(directPackage());
    PackageImage::File &main = package.image("STM")->files.at(0);
    main.content = Bytes(FwUpdatePrivate::MAX_IMAGE_ENTRY_SIZE + 1, 'x');
    package.checksumFiles();
    ASSERT_EQ(rig.update(package), UpdateError::InvalidPackage);
    EXPECT_TRUE(rig.log.contains(fmt::format("The image file {} of the update package exceeds {} bytes.", main.name,
                                             FwUpdatePrivate::MAX_IMAGE_ENTRY_SIZE)));
    EXPECT_EQ(rig.writeTraffic(), 0u);
}

} // namespace
