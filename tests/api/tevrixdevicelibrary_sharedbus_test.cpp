// Several sessions of one program whose readers restart at the same time,
// through the shipped library and the hidapi double at the library's own
// timings. The double names its entries as Linux's hidraw backend does
// (/dev/hidrawN, the lowest node free going to the next reader arriving), so
// readers that restart together may come back at each other's paths. No two
// sessions ever hold one reader, and none is kept from its own.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "fakehid.h"
#include "packagegenerator.h"
#include "readerfixture.h"
#include "tevrixdevicelibrary.h"

namespace {

namespace fs = std::filesystem;
using tvx::test::eventually;
using tvx::test::fakehidStats;
using tvx::test::awayInReboot;
using tvx::test::openEveryListedReader;
using tvx::test::openReader;

// Report ids the tests name by number: the public header knows none.
constexpr uint16_t kRebootReport = 0x100;
constexpr uint16_t kMainImageStart = 0x110;

// Past the point where every search begun at a restart that is over takes a
// reader showing another serial number.
constexpr auto kBothApproximate = std::chrono::seconds(7);

constexpr tvx_fakehid_reboot_plan kBackWhenTold{20, 0, TVX_FAKEHID_RETURNS_WHEN_TOLD, 0, 0, nullptr};
constexpr tvx_fakehid_reboot_plan kNeverBack{20, 0, TVX_FAKEHID_NEVER_RETURNS, 0, 0, nullptr};
constexpr tvx_fakehid_reboot_plan kBackAtOnce{20, 100, TVX_FAKEHID_RETURNS, 0, 0, nullptr};
constexpr tvx_fakehid_reboot_plan kBackAfterTwelveSeconds{20, 12000, TVX_FAKEHID_RETURNS, 0, 0, nullptr};

class SharedBus : public tvx::test::ReaderFixture {
protected:
    static void SetUpTestSuite()
    {
        char name[] = "/tmp/tvx-c-shared-bus-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir() = name;
        for (const char *kind : {"dorv96", "ovra96"}) {
            versions = tvx::test::makePackage(kind, "direct", package(kind, "direct"));
        }
        tvx::test::makePackage("dorv96", "ab", package("dorv96", "ab"));
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(dir(), ignored);
    }

    static fs::path &dir()
    {
        static fs::path path;
        return path;
    }

    static std::string package(const std::string &kind, const std::string &flow)
    {
        return (dir() / (kind + "-" + flow + ".zip")).string();
    }

    // A 96-well luminescence package for the bootloader whose main image ends
    // with the mark, so that a reader tells whose image it took.
    static std::string markedPackage(const std::string &mark)
    {
        const std::string path = (dir() / (mark + ".zip")).string();
        tvx::test::makePackage("dorv96", "direct", path, mark);
        return path;
    }

    // Opens the reader and frees its handle at the end of the test.
    uint32_t open(const std::string &serial)
    {
        const uint32_t handle = openReader(serial);
        EXPECT_NE(handle, 0u) << serial;
        if (handle != 0) {
            handles.push_back(handle);
        }
        return handle;
    }

    // The reader runs the package's wireless-module image already: an update
    // through the bootloader writes the main image alone.
    static void moduleCurrent(int reader)
    {
        const uint32_t current[6] = {0x01000000, 0x02040000, 0, versions.esp, 0, 0x01010000};
        ASSERT_TRUE(tvx_fakehid_set_versions(reader, current));
    }

    // The serial number on the label of the reader behind the handle.
    static std::string labelSerial(uint32_t handle)
    {
        tevrix_device_info_t *info = nullptr;
        EXPECT_EQ(tevrix_create_device_information(&info), TEVRIX_ERROR_NONE);
        std::string serial;
        if (tevrix_get_device_information(handle, info) == TEVRIX_ERROR_NONE && info->serial_number != nullptr) {
            serial = info->serial_number;
        }
        tevrix_free_device_information(info);
        return serial;
    }

    // Two 96-well luminescence readers, S1 and S2, each away for longer than
    // the search once restarted.
    static std::pair<int, int> readersThatStayAway()
    {
        const int first = tvx_fakehid_attach("dorv96", "S1");
        const int second = tvx_fakehid_attach("dorv96", "S2");
        for (const int reader : {first, second}) {
            moduleCurrent(reader);
            EXPECT_TRUE(tvx_fakehid_set_reboot_plan(reader, &kBackWhenTold));
        }
        return {first, second};
    }

    // Once both readers are away: a new reader of their kind, in the mode,
    // that arrives once both searches take a reader showing another serial
    // number; 0 when the readers never left.
    static int newReaderForBothSearches(int first, int second, int mode)
    {
        awayInReboot(first);
        awayInReboot(second);
        // The nodes the two readers left go to readers of another kind, so
        // that the new one arrives at a node neither session's claim holds
        // by path.
        if (!eventually([] { return fakehidStats().open_handles == 0; })) {
            ADD_FAILURE() << "the readers' handles stay open";
            return 0;
        }
        tvx_fakehid_attach("sivo96", "F1");
        tvx_fakehid_attach("sivo96", "F2");
        // Their search begins about 1.5 s after the restart, and approximates
        // 5 s later, so that both see the new reader free at once. The wait
        // decides only how hard the rule is tried, never what the test
        // expects.
        std::this_thread::sleep_for(kBothApproximate);
        const int arriving = tvx_fakehid_attach_mode("dorv96", "N1", mode);
        moduleCurrent(arriving);
        return arriving;
    }

    // Once the first reader left the node it had open and only the second's
    // handle stays open: a new reader of their kind arrives there, in its
    // bootloader, and stays away at its next restart until told.
    static int newBootloaderAtTheFirstsNode(int first)
    {
        awayInReboot(first);
        EXPECT_TRUE(eventually([] { return fakehidStats().open_handles == 1; }));
        const int arriving = tvx_fakehid_attach_mode("dorv96", "N1", TVX_FAKEHID_MODE_BOOTLOADER);
        moduleCurrent(arriving);
        EXPECT_TRUE(tvx_fakehid_set_reboot_plan(arriving, &kBackWhenTold));
        return arriving;
    }

    static inline tvx::test::PackageVersions versions;
};

// Opens the listed reader of the serial number, whatever the open answers;
// 0 when it failed.
uint32_t openListed(const std::string &serial)
{
    tevrix_device_t *devices = nullptr;
    int count = 0;
    tevrix_available_devices(&devices, &count);
    uint32_t handle = 0;
    for (int i = 0; i < count && handle == 0; ++i) {
        if (devices[i].serial_number != nullptr && serial == devices[i].serial_number &&
            tevrix_open_device(&devices[i], &handle) != TEVRIX_ERROR_NONE) {
            handle = 0;
            break;
        }
    }
    tevrix_free_available_devices();
    return handle;
}

// Two 96-well luminescence readers updated through their bootloaders, both
// away for longer than the search; one new reader of their kind arrives
// meanwhile.
struct NewReaderCase {
    const char *name;
    int mode;
    // The second update starts once the first reader left, not with it.
    bool apart;
    // A thread opens every listed reader meanwhile, and frees it.
    bool openerBeside;
};

void PrintTo(const NewReaderCase &c, std::ostream *os) { *os << c.name; }

class OneNewReader : public SharedBus, public ::testing::WithParamInterface<NewReaderCase> {};

// Each search may take the new reader once it has waited about 5 s, as the one
// reader new since its restart began; whichever takes it first holds it, and
// the other search leaves it alone: never two handles on it, at most one
// image written into it, the two readers away left as they were.
TEST_P(OneNewReader, IsTakenByOneSearchAtMost)
{
    const auto &c = GetParam();
    const auto [first, second] = readersThatStayAway();
    const uint32_t firstHandle = open("S1");
    const uint32_t secondHandle = open("S2");
    ASSERT_NE(firstHandle, 0u);
    ASSERT_NE(secondHandle, 0u);

    const std::string path = package("dorv96", "direct");
    auto firstUpdate = std::async(std::launch::async, [&] { return tevrix_update_device(firstHandle, path.c_str()); });
    if (c.apart) {
        awayInReboot(first);
    }
    auto secondUpdate =
        std::async(std::launch::async, [&] { return tevrix_update_device(secondHandle, path.c_str()); });
    const int arriving = newReaderForBothSearches(first, second, c.mode);
    ASSERT_NE(arriving, 0);

    std::atomic<bool> updating{true};
    std::future<void> opener;
    if (c.openerBeside) {
        opener = std::async(std::launch::async, [&] {
            int refused = 0;
            while (updating) {
                openEveryListedReader(refused);
            }
        });
    }
    const tevrix_error_code firstCode = firstUpdate.get();
    const tevrix_error_code secondCode = secondUpdate.get();
    updating = false;
    if (opener.valid()) {
        opener.get();
    }
    EXPECT_FALSE(firstCode == TEVRIX_ERROR_NONE && secondCode == TEVRIX_ERROR_NONE);
    EXPECT_LE(tvx_fakehid_handles_at_most(arriving), 1u);
    EXPECT_LE(tvx_fakehid_written(arriving, kMainImageStart), 1u);
    for (const int reader : {first, second}) {
        SCOPED_TRACE(reader);
        EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 0u);
        EXPECT_LE(tvx_fakehid_handles_at_most(reader), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SharedBus, OneNewReader,
    ::testing::Values(NewReaderCase{"InItsApplication", TVX_FAKEHID_MODE_APPLICATION, false, false},
                      NewReaderCase{"InItsBootloader", TVX_FAKEHID_MODE_BOOTLOADER, false, false},
                      NewReaderCase{"InItsBootloaderUpdatesApart", TVX_FAKEHID_MODE_BOOTLOADER, true, false},
                      NewReaderCase{"InItsApplicationBesideAnOpener", TVX_FAKEHID_MODE_APPLICATION, false, true}),
    [](const auto &tested) { return std::string(tested.param.name); });

// A new reader of their kind arrives in its bootloader while two 96-well
// luminescence readers are away in theirs for longer than the search, and
// one search takes it. From one of its restarts on it comes back at once,
// at another node than the one it left (the taker's handle on that node is
// still open as it leaves), while the other search still runs.
struct TakenReaderCase {
    const char *name;
    // The first of its restarts that comes back at once at another node;
    // those before it come back as by default. Taken in its bootloader, its
    // first restart is the first out of it, once its image is written.
    uint32_t backElsewhereFrom;
};

void PrintTo(const TakenReaderCase &c, std::ostream *os) { *os << c.name; }

class TakenReader : public SharedBus, public ::testing::WithParamInterface<TakenReaderCase> {};

constexpr tvx_fakehid_reboot_plan kBackAtOnceElsewhere{20, 0, TVX_FAKEHID_RETURNS, 0, 0, nullptr};

// The reader stays its taker's wherever it comes back: the taker writes the
// one image and ends with the reader, and the other handle never opens it.
// Whose search took it tells the image it holds: each handle's package ends
// its main image with a mark of its own.
TEST_P(TakenReader, StaysItsTakersAtWhateverNodeItComesBack)
{
    const auto &c = GetParam();
    const auto [first, second] = readersThatStayAway();
    const uint32_t updated[2] = {open("S1"), open("S2")};
    ASSERT_NE(updated[0], 0u);
    ASSERT_NE(updated[1], 0u);
    const std::string marks[2] = {"takenbythefirst", "takenbythesecond"};
    const std::string paths[2] = {markedPackage(marks[0]), markedPackage(marks[1])};

    std::future<tevrix_error_code> updates[2];
    for (int i = 0; i < 2; ++i) {
        updates[i] = std::async(std::launch::async, [&, i] { return tevrix_update_device(updated[i], paths[i].c_str()); });
    }
    const int arriving = newReaderForBothSearches(first, second, TVX_FAKEHID_MODE_BOOTLOADER);
    ASSERT_NE(arriving, 0);
    if (c.backElsewhereFrom > 1) {
        // The plan a restart follows is taken when it begins.
        ASSERT_TRUE(eventually([&] { return tvx_fakehid_reboots(arriving) >= c.backElsewhereFrom - 1; },
                               std::chrono::seconds(120)));
    }
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(arriving, &kBackAtOnceElsewhere));

    const tevrix_error_code codes[2] = {updates[0].get(), updates[1].get()};
    std::vector<char> image(tvx_fakehid_main_image(arriving, nullptr, 0));
    tvx_fakehid_main_image(arriving, reinterpret_cast<uint8_t *>(image.data()), image.size());
    const std::string taken(image.begin(), image.end());
    // The bootloader pads the image it took: the mark is within it, not at its end.
    const auto holds = [&taken](const std::string &mark) { return taken.find(mark) != std::string::npos; };
    const int taker = holds(marks[0]) ? 0 : holds(marks[1]) ? 1 : -1;
    ASSERT_NE(taker, -1) << "no search took the new reader: answers " << codes[0] << ", " << codes[1] << "; "
                         << tvx_fakehid_written(arriving, kMainImageStart) << " images written, the last of "
                         << taken.size() << " bytes";
    const int other = 1 - taker;
    SCOPED_TRACE(testing::Message() << "taken by handle " << taker + 1);
    EXPECT_EQ(codes[taker], TEVRIX_ERROR_NONE);
    EXPECT_EQ(codes[other], TEVRIX_ERROR_UPDATE_FAILED);
    EXPECT_EQ(labelSerial(updated[taker]), "N1");
    EXPECT_NE(labelSerial(updated[other]), "N1");
    EXPECT_EQ(tvx_fakehid_written(arriving, kMainImageStart), 1u);
    // The taker opened it once when it took it and once after each restart.
    EXPECT_EQ(tvx_fakehid_times_opened(arriving), 1u + tvx_fakehid_reboots(arriving)) << "another handle opened it";
    for (const int reader : {first, second}) {
        SCOPED_TRACE(reader);
        EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(SharedBus, TakenReader,
                         ::testing::Values(TakenReaderCase{"FromItsFirstRestart", 1},
                                           TakenReaderCase{"FromItsSecondRestart", 2}),
                         [](const auto &tested) { return std::string(tested.param.name); });

// The first handle's search takes a new reader of their kind, found in its
// bootloader while the first reader is away for longer than the search. The
// new reader's restart out of its bootloader lasts until the second handle's
// update has begun and let go of the node the second reader left; the new
// reader then comes back there, at the one free node, which the second
// handle's restart holds for whatever shows another serial number than the
// asking handle's own. Only the serial number it showed when taken tells it
// as the first handle's reader.
TEST_F(SharedBus, TakenReaderBackAtTheNodeAnotherHandlesReaderLeftStaysItsTakers)
{
    const auto [first, second] = readersThatStayAway();
    const uint32_t firstHandle = open("S1");
    const uint32_t secondHandle = open("S2");
    ASSERT_NE(firstHandle, 0u);
    ASSERT_NE(secondHandle, 0u);
    const std::string mark = "takenbythefirst";
    const std::string marked = markedPackage(mark);
    const std::string path = package("dorv96", "direct");

    auto firstUpdate =
        std::async(std::launch::async, [&] { return tevrix_update_device(firstHandle, marked.c_str()); });
    const int arriving = newBootloaderAtTheFirstsNode(first);
    awayInReboot(arriving);
    // The restarts that follow come back on their own.
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(arriving, nullptr));
    // The node it left goes to a reader of another kind once the first
    // handle let it go.
    ASSERT_TRUE(eventually([] { return fakehidStats().open_handles == 1; }));
    tvx_fakehid_attach("sivo96", "F1");

    auto secondUpdate =
        std::async(std::launch::async, [&] { return tevrix_update_device(secondHandle, path.c_str()); });
    awayInReboot(second);
    ASSERT_TRUE(eventually([] { return fakehidStats().open_handles == 0; }));
    ASSERT_TRUE(tvx_fakehid_return_now(arriving));

    EXPECT_EQ(firstUpdate.get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(secondUpdate.get(), TEVRIX_ERROR_UPDATE_FAILED);
    EXPECT_EQ(labelSerial(firstHandle), "N1");
    EXPECT_NE(labelSerial(secondHandle), "N1");
    std::vector<char> image(tvx_fakehid_main_image(arriving, nullptr, 0));
    tvx_fakehid_main_image(arriving, reinterpret_cast<uint8_t *>(image.data()), image.size());
    EXPECT_NE(std::string(image.begin(), image.end()).find(mark), std::string::npos);
    EXPECT_EQ(tvx_fakehid_written(arriving, kMainImageStart), 1u);
    // The first handle opened it once when it took it and once after each
    // restart.
    EXPECT_EQ(tvx_fakehid_times_opened(arriving), 1u + tvx_fakehid_reboots(arriving)) << "another handle opened it";
    for (const int reader : {first, second}) {
        SCOPED_TRACE(reader);
        EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 0u);
    }
}

// The first handle's search takes a new reader of their kind, found in its
// bootloader while the first reader is away past the search, and writes the
// first handle's image into it. At the first closing restart the new reader
// stays away and the first reader comes back in its bootloader, showing the
// serial number the handle was opened with: the search takes it, and the
// update ends on a reader that runs no image of its, so it fails. The new
// reader stays the first handle's all the same: the second handle's update,
// whose reader stays away while the new reader comes back, cannot take it
// and fails too. No reader holds the images of two handles' updates.
TEST_F(SharedBus, AReaderAnUpdateWroteStaysItsTakersAfterItsSearchTookAnother)
{
    const auto [first, second] = readersThatStayAway();
    const uint32_t firstHandle = open("S1");
    const uint32_t secondHandle = open("S2");
    ASSERT_NE(firstHandle, 0u);
    ASSERT_NE(secondHandle, 0u);
    const std::string marks[2] = {"writtenforthefirst", "writtenforthesecond"};
    const std::string paths[2] = {markedPackage(marks[0]), markedPackage(marks[1])};

    auto firstUpdate =
        std::async(std::launch::async, [&] { return tevrix_update_device(firstHandle, paths[0].c_str()); });
    const int arriving = newBootloaderAtTheFirstsNode(first);
    // Taken once the search waited its 5 s; its image written, it restarts
    // into its application.
    awayInReboot(arriving);
    ASSERT_EQ(tvx_fakehid_written(arriving, kMainImageStart), 1u);
    ASSERT_TRUE(tvx_fakehid_return_now(arriving));
    // The first closing restart: the new reader stays away, the first reader
    // comes back in its bootloader, and from then on comes back on its own.
    awayInReboot(arriving, 2);
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(first, nullptr));
    ASSERT_TRUE(tvx_fakehid_return_now(first));
    EXPECT_EQ(firstUpdate.get(), TEVRIX_ERROR_UPDATE_FAILED) << "the first reader got no image";
    EXPECT_EQ(labelSerial(firstHandle), "S1");

    // The new reader comes back, on its own from then on, once the second
    // reader has left and the second handle let go of its node.
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(arriving, nullptr));
    auto secondUpdate =
        std::async(std::launch::async, [&] { return tevrix_update_device(secondHandle, paths[1].c_str()); });
    awayInReboot(second);
    ASSERT_TRUE(eventually([] { return fakehidStats().open_handles == 1; }));
    ASSERT_TRUE(tvx_fakehid_return_now(arriving));
    EXPECT_EQ(secondUpdate.get(), TEVRIX_ERROR_UPDATE_FAILED) << "the new reader is the first handle's";

    std::vector<char> image(tvx_fakehid_main_image(arriving, nullptr, 0));
    tvx_fakehid_main_image(arriving, reinterpret_cast<uint8_t *>(image.data()), image.size());
    const std::string held(image.begin(), image.end());
    EXPECT_NE(held.find(marks[0]), std::string::npos);
    EXPECT_EQ(held.find(marks[1]), std::string::npos);
    EXPECT_EQ(tvx_fakehid_written(arriving, kMainImageStart), 1u);
    EXPECT_LE(tvx_fakehid_handles_at_most(arriving), 1u);
    for (const int reader : {first, second}) {
        SCOPED_TRACE(reader);
        EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 0u);
    }
}

// Two readers updated into their dormant slots restart together and come back
// at each other's paths: each session's reader is its own wherever it comes
// back, and the path the other session's reader left holds it not.
TEST_F(SharedBus, ReadersBackAtEachOthersPathsAreEachTheirSessions)
{
    const int first = tvx_fakehid_attach("dorv96", "S1");
    const int second = tvx_fakehid_attach("dorv96", "S2");
    for (const int reader : {first, second}) {
        ASSERT_TRUE(tvx_fakehid_set_flash_slots(reader, true));
        ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &kBackWhenTold));
    }
    const uint32_t firstHandle = open("S1");
    const uint32_t secondHandle = open("S2");
    ASSERT_NE(firstHandle, 0u);
    ASSERT_NE(secondHandle, 0u);
    const int firstSlot = tvx_fakehid_running_slot(first);

    const std::string path = package("dorv96", "ab");
    auto firstUpdate = std::async(std::launch::async, [&] { return tevrix_update_device(firstHandle, path.c_str()); });
    auto secondUpdate =
        std::async(std::launch::async, [&] { return tevrix_update_device(secondHandle, path.c_str()); });
    awayInReboot(first);
    awayInReboot(second);
    // Both sessions let go of their handles: the nodes are free, and the
    // reader that arrives first takes the lower one, the first reader's.
    ASSERT_TRUE(eventually([] { return fakehidStats().open_handles == 0; }));
    ASSERT_TRUE(tvx_fakehid_return_now(second));
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_present(second); }));
    ASSERT_TRUE(tvx_fakehid_return_now(first));

    EXPECT_EQ(firstUpdate.get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(secondUpdate.get(), TEVRIX_ERROR_NONE);
    EXPECT_NE(tvx_fakehid_running_slot(first), firstSlot);
    EXPECT_EQ(labelSerial(firstHandle), "S1");
    EXPECT_EQ(labelSerial(secondHandle), "S2");
}

// Session A opens a 96-well absorbance reader found in its bootloader, which
// shows no serial number; the open restarts it into its application. Session
// B's update meanwhile restarts B's reader into its own bootloader, which
// shows none either, and B's bootloader arrives once A's reader has left its
// node and no handle holds it (the lowest node free then), at once or a
// little later.
struct OpenBesideCase {
    const char *name;
    tvx_fakehid_reboot_plan plan;
    // B's bootloader arrives a random 0 to 400 ms after A's reader left, not
    // at once.
    bool arrivesLater;
};

void PrintTo(const OpenBesideCase &c, std::ostream *os) { *os << c.name; }

class SerialLessOpen : public SharedBus, public ::testing::WithParamInterface<OpenBesideCase> {};

// A's reader leaves this long after A's open began at the latest, unless its
// restart waits for B's.
constexpr auto kOpenRestartsWithin = std::chrono::seconds(2);

// A's way back into the application takes no bootloader that arrives
// meanwhile, nor does B's search take A's reader: B's update writes B's
// reader and ends with it, and A opens its own reader or fails, never
// holding B's.
TEST_P(SerialLessOpen, LeavesAnotherSessionsBootloaderAlone)
{
    const auto &c = GetParam();
    // A's bootloader holds the lower node: B's bootloader comes back to it
    // once it is free.
    const int a = tvx_fakehid_attach_mode("ovra96", "A0", TVX_FAKEHID_MODE_BOOTLOADER);
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(a, &c.plan));
    const int b = tvx_fakehid_attach("ovra96", "B0");
    moduleCurrent(b);
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(b, &kBackWhenTold));
    const uint32_t bHandle = open("B0");
    ASSERT_NE(bHandle, 0u);

    // B's restart begins with A's bootloader on the bus; A's open begins
    // while B's reader is away.
    const std::string path = package("ovra96", "direct");
    auto bUpdate = std::async(std::launch::async, [&] { return tevrix_update_device(bHandle, path.c_str()); });
    awayInReboot(b);
    std::random_device seed;
    const auto later = std::chrono::milliseconds(c.arrivesLater ? std::uniform_int_distribution<int>(0, 400)(seed) : 0);
    SCOPED_TRACE(testing::Message() << "B's bootloader arrives " << later.count() << " ms after A's reader left");
    auto aOpen = std::async(std::launch::async, [] { return openListed(""); });
    // A restart that waits for B's never leaves before B's bootloader is
    // back: B's then arrives once A's would have left. The waits decide only
    // how hard the rule is tried, never what the test expects.
    eventually([&] { return !tvx_fakehid_present(a) && fakehidStats().open_handles == 0; }, kOpenRestartsWithin);
    std::this_thread::sleep_for(later);
    // The restarts that follow come back on their own.
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(b, nullptr));
    ASSERT_TRUE(tvx_fakehid_return_now(b));

    EXPECT_EQ(bUpdate.get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tvx_fakehid_written(b, kMainImageStart), 1u);
    EXPECT_EQ(tvx_fakehid_mode(b), TVX_FAKEHID_MODE_APPLICATION);
    EXPECT_EQ(labelSerial(bHandle), "B0");
    const uint32_t aHandle = aOpen.get();
    if (aHandle != 0) {
        handles.push_back(aHandle);
        EXPECT_EQ(labelSerial(aHandle), "A0");
    }
    EXPECT_EQ(aHandle != 0, c.plan.returns != TVX_FAKEHID_NEVER_RETURNS);
    EXPECT_EQ(tvx_fakehid_written(a, kMainImageStart), 0u);
    EXPECT_LE(tvx_fakehid_handles_at_most(a), 1u);
    EXPECT_LE(tvx_fakehid_handles_at_most(b), 1u);
}

// A's reader leaves 900 ms after it acknowledged the restart, after A's
// handle on it was closed: its node is free at once.
constexpr tvx_fakehid_reboot_plan kLeavesLate{900, 1000, TVX_FAKEHID_RETURNS, 0, 0, nullptr};

INSTANTIATE_TEST_SUITE_P(SharedBus, SerialLessOpen,
                         ::testing::Values(OpenBesideCase{"ItsReaderNeverBack", kNeverBack, false},
                                           OpenBesideCase{"ItsReaderBackAtOnce", kBackAtOnce, false},
                                           OpenBesideCase{"ItsReaderBackAfterTwelveSeconds",
                                                          kBackAfterTwelveSeconds, false},
                                           OpenBesideCase{"ItsReaderLeavingLateTheOtherArrivingAtOnce", kLeavesLate,
                                                          false},
                                           OpenBesideCase{"ItsReaderLeavingLateTheOtherArrivingSoonAfter",
                                                          kLeavesLate, true}),
                         [](const auto &tested) { return std::string(tested.param.name); });

// A single-sample reader arrives while a 96-well absorbance reader is away in
// its restart; once the search has waited about 5 s it takes the newcomer,
// whose kind refuses it. The newcomer is let go untouched and the search goes
// on: the device's own reader, back later, is found and updated.
TEST_F(SharedBus, AReaderOfAnotherKindIsLeftOutAndTheSearchGoesOn)
{
    const int reader = tvx_fakehid_attach("ovra96", "A0");
    moduleCurrent(reader);
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &kBackWhenTold));
    const uint32_t handle = open("A0");
    ASSERT_NE(handle, 0u);

    const std::string path = package("ovra96", "direct");
    auto update = std::async(std::launch::async, [&] { return tevrix_update_device(handle, path.c_str()); });
    awayInReboot(reader);
    const int stranger = tvx_fakehid_attach("ovrasolo", "N1");
    // Opened, refused and let go.
    ASSERT_TRUE(eventually(
        [&] { return tvx_fakehid_traffic_count(stranger) > 0 && fakehidStats().open_handles == 0; },
        std::chrono::seconds(60)));
    // The restarts that follow come back on their own.
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, nullptr));
    ASSERT_TRUE(tvx_fakehid_return_now(reader));

    EXPECT_EQ(update.get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 1u);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    EXPECT_TRUE(tevrix_device_open(handle));
    EXPECT_EQ(tvx_fakehid_written(stranger, kRebootReport), 0u);
    EXPECT_EQ(tvx_fakehid_written(stranger, kMainImageStart), 0u);
    EXPECT_EQ(tvx_fakehid_reboots(stranger), 0u);
    EXPECT_EQ(tvx_fakehid_handles_at_most(stranger), 1u);
}

} // namespace
