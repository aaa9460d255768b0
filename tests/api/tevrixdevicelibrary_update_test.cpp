// Firmware updates through the shipped library against the hidapi double's
// readers, with the library's own timings: every reboot, reconnect and boot
// wait takes as long as with a real reader, so a few updates cover the
// whole road and the refusals take none.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "eventually.h"
#include "fakehid.h"
#include "packagegenerator.h"
#include "readerfixture.h"
#include "tevrixdevicelibrary.h"
#include "waitingchild.h"

namespace {

namespace fs = std::filesystem;

// Report ids the tests count in the double's record.
constexpr uint16_t kMainImageStart = 0x110;
constexpr uint16_t kModuleFileStart = 0x111;
constexpr uint16_t kSlotWriteStart = 0x90;

using tvx::test::makePackage;
using tvx::test::openReader;
using tvx::test::PackageVersions;

// A package zipped anew with one byte of the named entry changed: a sound
// zip whose image no longer is the one the manifest describes.
void copyWithEntryChanged(const fs::path &from, const std::string &name, const fs::path &to)
{
    struct Entry {
        std::string name;
        std::vector<char> content;
    };
    std::vector<Entry> entries;
    const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(reader.get());
    ASSERT_EQ(archive_read_open_filename(reader.get(), from.c_str(), 10240), ARCHIVE_OK);
    archive_entry *header = nullptr;
    while (archive_read_next_header(reader.get(), &header) == ARCHIVE_OK) {
        Entry entry{archive_entry_pathname(header), std::vector<char>(archive_entry_size(header))};
        ASSERT_EQ(archive_read_data(reader.get(), entry.content.data(), entry.content.size()),
                  static_cast<la_ssize_t>(entry.content.size()));
        if (entry.name == name) {
            entry.content[entry.content.size() / 2] ^= 0x01;
        }
        entries.push_back(std::move(entry));
    }
    ASSERT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const Entry &e) { return e.name == name; }));

    const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    ASSERT_EQ(archive_write_set_format_zip(writer.get()), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(writer.get(), to.c_str()), ARCHIVE_OK);
    for (const auto &entry : entries) {
        const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> written(archive_entry_new(),
                                                                                    archive_entry_free);
        archive_entry_set_pathname(written.get(), entry.name.c_str());
        archive_entry_set_filetype(written.get(), AE_IFREG);
        archive_entry_set_perm(written.get(), 0644);
        archive_entry_set_size(written.get(), static_cast<la_int64_t>(entry.content.size()));
        ASSERT_EQ(archive_write_header(writer.get(), written.get()), ARCHIVE_OK);
        ASSERT_EQ(archive_write_data(writer.get(), entry.content.data(), entry.content.size()),
                  static_cast<la_ssize_t>(entry.content.size()));
    }
    ASSERT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
}

class CUpdate : public tvx::test::ReaderFixture {
protected:
    static void SetUpTestSuite()
    {
        char name[] = "/tmp/tvx-c-update-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        directPackage = (dir / "dorv96-direct.zip").string();
        abPackage = (dir / "sivo96-ab.zip").string();
        versions = makePackage("dorv96", "direct", directPackage);
        makePackage("sivo96", "ab", abPackage);
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Opens the reader and frees its handle at the end of the test.
    uint32_t open(const std::string &serial)
    {
        const uint32_t handle = openReader(serial);
        if (handle != 0) {
            handles.push_back(handle);
        }
        return handle;
    }

    static inline fs::path dir;
    static inline std::string directPackage;
    static inline std::string abPackage;
    static inline PackageVersions versions;
};

TEST_F(CUpdate, UnknownHandlesAreRefusedWhateverThePath)
{
    const int reader = tvx_fakehid_attach("dorv96", "H1");
    const uint32_t freed = openReader("H1");
    ASSERT_NE(freed, 0u);
    tevrix_free_device(freed);

    for (const uint32_t handle : {0u, freed, freed + 1000}) {
        SCOPED_TRACE(handle);
        EXPECT_FALSE(tevrix_device_update_supported(handle));
        for (const char *path : {static_cast<const char *>(nullptr), directPackage.c_str()}) {
            EXPECT_EQ(tevrix_update_device(handle, path), TEVRIX_ERROR_INVALID_ARGUMENT);
            EXPECT_EQ(tevrix_factory_reset_and_update_device(handle, path), TEVRIX_ERROR_INVALID_ARGUMENT);
        }
    }
    EXPECT_EQ(tvx_fakehid_reboots(reader), 0u);
}

TEST_F(CUpdate, PathsThatNameNoPackageLeaveTheReaderAlone)
{
    const int reader = tvx_fakehid_attach("dorv96", "P1");
    const uint32_t handle = open("P1");
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(tevrix_device_update_supported(handle));

    const std::string missing = (dir / "missing.zip").string();
    const std::string fifo = (dir / "fifo.zip").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir.string();
    const struct {
        const char *path;
        tevrix_error_code code;
    } cases[] = {
        {nullptr, TEVRIX_ERROR_GENERIC},
        {"", TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE},
        {missing.c_str(), TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE},
        {fifo.c_str(), TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE},
        {"/dev/zero", TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE},
        // Passes the first check; no manifest is read from it.
        {directory.c_str(), TEVRIX_ERROR_UPDATE_INVALID_PACKAGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "null");
        EXPECT_EQ(tevrix_update_device(handle, c.path), c.code);
        EXPECT_EQ(tevrix_factory_reset_and_update_device(handle, c.path), c.code);
    }
    fs::remove(fifo);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 0u);
    EXPECT_EQ(tvx_fakehid_written(reader, kModuleFileStart), 0u);
    EXPECT_TRUE(tevrix_device_open(handle));

    // Gone from the bus: the device still supports an update, but cannot
    // take one.
    tvx_fakehid_detach(reader);
    ASSERT_TRUE(tvx::test::eventually([&] { return !tevrix_device_open(handle); }));
    EXPECT_TRUE(tevrix_device_update_supported(handle));
    EXPECT_EQ(tevrix_update_device(handle, directPackage.c_str()), TEVRIX_ERROR_NOT_CONNECTED);
}

// Through the bootloader from the application: into the bootloader, the
// main image, a reboot, both module files, the two closing reboots. A second
// update asked for meanwhile is refused at once and changes nothing.
TEST_F(CUpdate, DirectUpdateFromTheApplication)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    const uint32_t handle = open("D1");
    ASSERT_NE(handle, 0u);

    auto update = std::async(std::launch::async, [&] { return tevrix_update_device(handle, directPackage.c_str()); });
    ASSERT_TRUE(tvx::test::eventually([&] { return tvx_fakehid_reboots(reader) >= 1; }));
    EXPECT_EQ(tevrix_factory_reset_and_update_device(handle, directPackage.c_str()), TEVRIX_ERROR_UPDATE_FAILED);

    EXPECT_EQ(update.get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 4u);
    EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 1u);
    EXPECT_EQ(tvx_fakehid_written(reader, kModuleFileStart), 2u);
    EXPECT_GT(tvx_fakehid_main_image(reader, nullptr, 0), 0u);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    EXPECT_TRUE(tevrix_device_open(handle));
}

// A generated package whose main image or module file was changed after it
// was made fails the checksum its manifest carries: the update is refused
// before the reader restarts or anything is written.
TEST_F(CUpdate, AlteredImagesAreRefusedWithNothingWritten)
{
    const struct {
        const char *kind;
        bool flashSlots;
        const std::string &package;
        const char *entry;
    } cases[] = {
        {"dorv96", false, directPackage, "stm/app.bin"},
        {"dorv96", false, directPackage, "esp/app.bin"},
        {"sivo96", true, abPackage, "stm/app.tvxr"},
    };
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        std::string serial(1, 'C');
        serial += std::to_string(++number);
        const fs::path altered = dir / (serial + "-altered.zip");
        copyWithEntryChanged(c.package, c.entry, altered);
        const int reader = tvx_fakehid_attach(c.kind, serial.c_str());
        ASSERT_TRUE(tvx_fakehid_set_flash_slots(reader, c.flashSlots));
        const uint32_t handle = open(serial);
        ASSERT_NE(handle, 0u);

        EXPECT_EQ(tevrix_update_device(handle, altered.c_str()), TEVRIX_ERROR_UPDATE_INVALID_PACKAGE);
        EXPECT_EQ(tvx_fakehid_reboots(reader), 0u);
        EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 0u);
        EXPECT_EQ(tvx_fakehid_written(reader, kModuleFileStart), 0u);
        EXPECT_EQ(tvx_fakehid_written(reader, kSlotWriteStart), 0u);
        EXPECT_TRUE(tevrix_device_open(handle));
    }
}

// Until the thread named `name` has been seen asleep, with no processor time
// gained, over kSteadyLooks looks in a row: a caller blocked waiting for its
// answer, past whatever it did before it waited.
bool seenWaiting(const std::string &name)
{
    constexpr int kSteadyLooks = 50;
    std::map<long, uint64_t> before;
    int steady = 0;
    return tvx::test::eventually([&] {
        steady = tvx::test::detail::asleepWithoutProgress(getpid(), before, name) ? steady + 1 : 0;
        return steady >= kSteadyLooks;
    });
}

// A value read queued behind the update's last question before its restart
// (the reader takes one request at a time): the restart begins from that
// question's answer, and the read's request, not yet sent, stays back; the
// read answers that the restart cut it short, and the reader hears the
// restart's request before anything of the read.
TEST_F(CUpdate, ACallWaitingAsTheRestartBeginsGoesNotAheadOfItsReport)
{
    constexpr uint16_t kVersions = 0x80;
    constexpr uint16_t kStatus = 0x300;
    constexpr uint16_t kReboot = 0x100;
    constexpr uint16_t kQueueDepthField = 7;
    const int reader = tvx_fakehid_attach("dorv96", "W1");
    ASSERT_TRUE(tvx_fakehid_remove_field(reader, kQueueDepthField));
    const uint32_t handle = open("W1");
    ASSERT_NE(handle, 0u);
    const std::size_t versionsBefore = tvx_fakehid_written(reader, kVersions);
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, kVersions, 1));
    auto update = std::async(std::launch::async, [&] { return tevrix_update_device(handle, directPackage.c_str()); });
    ASSERT_TRUE(tvx::test::eventually([&] { return tvx_fakehid_written(reader, kVersions) == versionsBefore + 1; }));
    const std::size_t statusBefore = tvx_fakehid_written(reader, kStatus);
    tevrix_error_code read = TEVRIX_ERROR_NONE;
    std::thread status([&] {
        pthread_setname_np(pthread_self(), "status");
        tevrix_device_state state{};
        read = tevrix_get_device_status(handle, &state);
    });
    ASSERT_TRUE(seenWaiting("status"));
    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));
    status.join();
    EXPECT_EQ(read, TEVRIX_ERROR_REQUEST_FAILED);
    EXPECT_EQ(update.get(), TEVRIX_ERROR_NONE);

    // Nothing of the read went out before the restart's request.
    tvx_fakehid_packet packet{};
    std::size_t statusSeen = 0;
    for (std::size_t i = 0; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
        const uint16_t id = static_cast<uint16_t>(packet.report[0] | packet.report[1] << 8);
        if (packet.to_device && id == kReboot) {
            break;
        }
        statusSeen += packet.to_device && id == kStatus ? 1 : 0;
    }
    EXPECT_EQ(statusSeen, statusBefore);
}

// Into the dormant flash slot while the application runs, one reboot.
TEST_F(CUpdate, ABUpdate)
{
    const int reader = tvx_fakehid_attach("sivo96", "S1");
    ASSERT_TRUE(tvx_fakehid_set_flash_slots(reader, true));
    const int slotBefore = tvx_fakehid_running_slot(reader);
    const uint32_t handle = open("S1");
    ASSERT_NE(handle, 0u);

    EXPECT_EQ(tevrix_update_device(handle, abPackage.c_str()), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 1u);
    EXPECT_EQ(tvx_fakehid_written(reader, kSlotWriteStart), 1u);
    EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 0u);
    EXPECT_NE(tvx_fakehid_running_slot(reader), slotBefore);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    EXPECT_TRUE(tevrix_device_open(handle));
}

// The reader runs the package's main image already: only the wireless
// module is written, each file after a boot wait, then the closing reboots.
TEST_F(CUpdate, ModuleOnlyUpdate)
{
    const int reader = tvx_fakehid_attach("dorv96", "M1");
    const uint32_t current[6] = {0x01000000, versions.stm, 0, versions.esp - 1, 0, 0x01010000};
    ASSERT_TRUE(tvx_fakehid_set_versions(reader, current));
    const uint32_t handle = open("M1");
    ASSERT_NE(handle, 0u);

    EXPECT_EQ(tevrix_update_device(handle, directPackage.c_str()), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 0u);
    EXPECT_EQ(tvx_fakehid_written(reader, kModuleFileStart), 2u);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 2u);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    EXPECT_TRUE(tevrix_device_open(handle));
}

} // namespace
