// A reader found again after its restarts, through the shipped library and
// the hidapi double at the library's own timings: one that comes back under
// another serial number is taken once the search has waited about 5 s, as
// the one reader new on the bus since the restart began; a 96-well
// absorbance reader's bootloader that refuses to restart is found where it
// stayed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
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
using tvx::test::awayInReboot;
using tvx::test::openReader;

// Report ids the tests name by number: the public header knows none.
constexpr uint16_t kRebootReport = 0x100;
constexpr uint16_t kMainImageStart = 0x110;
constexpr uint16_t kSlotWriteStart = 0x90;

// The double's own plan: leave 20 ms after the reboot, back 100 ms later.
constexpr tvx_fakehid_reboot_plan kBack{20, 100, TVX_FAKEHID_RETURNS, 0, 0, nullptr};
constexpr tvx_fakehid_reboot_plan kBackAsS9{20, 100, TVX_FAKEHID_RETURNS, 0, 0, "S9"};
constexpr tvx_fakehid_reboot_plan kBackTwiceAsS9{20, 100, TVX_FAKEHID_RETURNS_TWICE, 0, 0, "S9"};
constexpr tvx_fakehid_reboot_plan kBackWhenTold{20, 0, TVX_FAKEHID_RETURNS_WHEN_TOLD, 0, 0, nullptr};

// Reports the host wrote to the reader after the last reboot report it
// wrote, among those the double keeps (all of them when it wrote none).
std::size_t writtenAfterTheLastReboot(int reader)
{
    std::size_t count = 0;
    tvx_fakehid_packet packet{};
    for (std::size_t i = 0; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
        if (packet.to_device == 0) {
            continue;
        }
        const auto id = static_cast<uint16_t>(packet.report[0] | packet.report[1] << 8);
        count = id == kRebootReport ? 0 : count + 1;
    }
    return count;
}

void expectUntouched(int reader)
{
    EXPECT_EQ(tvx_fakehid_traffic_count(reader), 0u);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 0u);
    EXPECT_EQ(tvx_fakehid_main_image(reader, nullptr, 0), 0u);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
}

class Reconnects : public tvx::test::ReaderFixture {
protected:
    static void SetUpTestSuite()
    {
        char name[] = "/tmp/tvx-c-reconnects-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir() = name;
        makePackage("dorv96", "direct");
        makePackage("dorv96", "ab");
        ovra96Versions = makePackage("ovra96", "direct");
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

    static tvx::test::PackageVersions makePackage(const char *kind, const char *flow)
    {
        return tvx::test::makePackage(kind, flow, package(kind, flow));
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

    static inline tvx::test::PackageVersions ovra96Versions;
};

// A 96-well luminescence reader (its USB identity is the same in both of its
// programs), with another reader of its kind on the bus when it restarts,
// when named.
struct AnotherSerialCase {
    const char *name;
    // Where the reader is found and the serial number it is listed (and
    // opened) under there.
    int foundIn;
    const char *serial;
    // The serial number its other program shows; none: the same.
    const char *otherProgramSerial;
    bool flashSlots;
    tvx_fakehid_reboot_plan plan;
    bool readerBeside;
    // The update run on the handle (its flow); none: the open alone.
    const char *flow;
    tevrix_error_code code;
};

void PrintTo(const AnotherSerialCase &c, std::ostream *os) { *os << c.name; }

class AnotherSerialNumber : public Reconnects, public ::testing::WithParamInterface<AnotherSerialCase> {};

// A reader that comes back from a restart showing another serial number is
// the handle's reader when, once the search has waited about 5 s, it is the
// one reader new on the bus since the restart began and of the handle's kind;
// a reader that was there then is never counted nor touched, and two new
// ones leave the update without a reader, nothing written to either.
TEST_P(AnotherSerialNumber, IsTakenAsTheOneNewReader)
{
    const auto &c = GetParam();
    const int beside = c.readerBeside ? tvx_fakehid_attach("dorv96", "N1") : 0;
    const int reader = tvx_fakehid_attach_mode("dorv96", c.serial, c.foundIn);
    ASSERT_TRUE(tvx_fakehid_set_flash_slots(reader, c.flashSlots));
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &c.plan));
    if (c.otherProgramSerial != nullptr) {
        const int otherProgram =
            c.foundIn == TVX_FAKEHID_MODE_APPLICATION ? TVX_FAKEHID_MODE_BOOTLOADER : TVX_FAKEHID_MODE_APPLICATION;
        ASSERT_TRUE(tvx_fakehid_set_serial_in_mode(reader, otherProgram, c.otherProgramSerial));
    }
    const int slotBefore = tvx_fakehid_running_slot(reader);

    // A reader found in its bootloader is restarted into its application.
    const uint32_t handle = open(c.serial);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    if (c.flow != nullptr) {
        EXPECT_EQ(tevrix_update_device(handle, package("dorv96", c.flow).c_str()), c.code);
    }
    if (c.code == TEVRIX_ERROR_NONE) {
        EXPECT_TRUE(tevrix_device_open(handle));
        EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
        if (c.flow != nullptr && c.flashSlots) {
            EXPECT_EQ(tvx_fakehid_written(reader, kSlotWriteStart), 1u);
            EXPECT_NE(tvx_fakehid_running_slot(reader), slotBefore);
        } else if (c.flow != nullptr) {
            EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 1u);
            EXPECT_GT(tvx_fakehid_main_image(reader, nullptr, 0), 0u);
        }
    } else {
        EXPECT_FALSE(tevrix_device_open(handle));
        std::vector<int> readers(8);
        readers.resize(tvx_fakehid_readers(readers.data(), readers.size()));
        EXPECT_EQ(readers.size(), 2u) << "the reader came back twice";
        for (const int listed : readers) {
            SCOPED_TRACE(listed);
            EXPECT_EQ(writtenAfterTheLastReboot(listed), 0u);
        }
    }
    if (beside != 0) {
        expectUntouched(beside);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reconnects, AnotherSerialNumber,
    ::testing::Values(
        // Found in its bootloader under one serial number, it shows another
        // in its application.
        AnotherSerialCase{"OpenedFromItsBootloader", TVX_FAKEHID_MODE_BOOTLOADER, "A1", "B1", false, kBack, false,
                          nullptr, TEVRIX_ERROR_NONE},
        // The same reader opened in its application: its bootloader shows
        // the other serial number on the way in and at the closing restarts.
        AnotherSerialCase{"UpdatedThroughItsBootloaderBesideAReaderThereBefore", TVX_FAKEHID_MODE_APPLICATION, "B1",
                          "A1", false, kBack, true, "direct", TEVRIX_ERROR_NONE},
        // It runs the new image under another serial number.
        AnotherSerialCase{"UpdatedIntoItsDormantSlotBesideAReaderThereBefore", TVX_FAKEHID_MODE_APPLICATION, "S1",
                          nullptr, true, kBackAsS9, true, "ab", TEVRIX_ERROR_NONE},
        // Either could be it.
        AnotherSerialCase{"BackAsTwoNewReaders", TVX_FAKEHID_MODE_APPLICATION, "S1", nullptr, true, kBackTwiceAsS9,
                          false, "ab", TEVRIX_ERROR_UPDATE_DEVICE_AMBIGUOUS}),
    [](const auto &tested) { return std::string(tested.param.name); });

// A 96-well absorbance reader whose bootloader refuses a restart into the
// application (the refusal's code 2 counts as sent).
struct StayingCase {
    const char *name;
    // Arms the reader before the update.
    std::function<void(int reader)> arm;
    // Runs beside the update, on the test's thread.
    std::function<void(int reader)> meanwhile;
};

void PrintTo(const StayingCase &c, std::ostream *os) { *os << c.name; }

class BootloaderThatStays : public Reconnects, public ::testing::WithParamInterface<StayingCase> {};

// The reader stays on the entry the handle had open, without a serial
// number: the update fails, the device still has its reader and says where
// it is, and the same update run again from there completes.
TEST_P(BootloaderThatStays, IsFoundWhereItStayed)
{
    const auto &c = GetParam();
    const int reader = tvx_fakehid_attach("ovra96", "A0");
    // It runs the package's wireless-module image: the main image alone is
    // written.
    const uint32_t current[6] = {0x01000000, 0x02040000, 0, ovra96Versions.esp, 0, 0x01010000};
    ASSERT_TRUE(tvx_fakehid_set_versions(reader, current));
    c.arm(reader);
    const uint32_t handle = open("A0");
    ASSERT_NE(handle, 0u);
    const std::string path = package("ovra96", "direct");

    auto update = std::async(std::launch::async, [&] { return tevrix_update_device(handle, path.c_str()); });
    c.meanwhile(reader);
    EXPECT_EQ(update.get(), TEVRIX_ERROR_UPDATE_FAILED);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_BOOTLOADER);
    EXPECT_TRUE(tevrix_device_open(handle));
    tevrix_device_state state = TEVRIX_DEVICE_STATE_UNKNOWN;
    EXPECT_EQ(tevrix_get_device_status(handle, &state), TEVRIX_ERROR_NONE);
    EXPECT_EQ(state, TEVRIX_DEVICE_STATE_BOOTLOADER);

    EXPECT_EQ(tevrix_update_device(handle, path.c_str()), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 2u);
    EXPECT_GT(tvx_fakehid_main_image(reader, nullptr, 0), 0u);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    EXPECT_TRUE(tevrix_device_open(handle));
}

INSTANTIATE_TEST_SUITE_P(
    Reconnects, BootloaderThatStays,
    ::testing::Values(
        StayingCase{"AfterTheMainImage",
                    [](int reader) {
                        ASSERT_TRUE(tvx_fakehid_nack_at_next_start(reader, TVX_FAKEHID_MODE_BOOTLOADER, kRebootReport,
                                                                   2, 1));
                    },
                    [](int) {}},
        // The last of the closing restarts: the reader is held away at the
        // one before, until its bootloader is armed.
        StayingCase{"AtTheClosingRestarts",
                    [](int reader) { ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &kBackWhenTold)); },
                    [](int reader) {
                        for (std::size_t nth = 1; nth <= 2; ++nth) {
                            awayInReboot(reader, nth);
                            ASSERT_TRUE(tvx_fakehid_return_now(reader));
                        }
                        awayInReboot(reader, 3);
                        ASSERT_TRUE(tvx_fakehid_nack_at_next_start(reader, TVX_FAKEHID_MODE_BOOTLOADER,
                                                                   kRebootReport, 2, 1));
                        ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, nullptr));
                        ASSERT_TRUE(tvx_fakehid_return_now(reader));
                    }}),
    [](const auto &tested) { return std::string(tested.param.name); });

} // namespace
