// Several readers on one bus, as a lab uses them, through the shipped library
// and the hidapi double, at the library's own timings: each session keeps
// its own reader through reboots, updates, frees and opens of other callers,
// and an update reports what became of its reader.
#include <algorithm>
#include <chrono>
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
using tvx::test::openEveryListedReader;
using tvx::test::openReader;

// Report ids the tests name by number: the public header knows none.
constexpr uint16_t kRebootReport = 0x100;
constexpr uint16_t kMainImageStart = 0x110;
constexpr uint16_t kLuminescenceTrigger = 0x340;

// The suite's package directory, written once for the suite.
fs::path &packageDir()
{
    static fs::path dir;
    return dir;
}

// The generator's package for a reader of the kind, through its bootloader.
std::string package(const std::string &kind) { return (packageDir() / (kind + "-direct.zip")).string(); }

// What a reader that took an update through its bootloader shows.
void expectUpdated(int reader)
{
    EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 1u);
    EXPECT_GT(tvx_fakehid_main_image(reader, nullptr, 0), 0u);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
}

void expectUntouched(int reader, int mode)
{
    EXPECT_EQ(tvx_fakehid_written(reader, kMainImageStart), 0u);
    EXPECT_EQ(tvx_fakehid_main_image(reader, nullptr, 0), 0u);
    EXPECT_EQ(tvx_fakehid_reboots(reader), 0u);
    EXPECT_EQ(tvx_fakehid_mode(reader), mode);
}

class Sessions : public tvx::test::ReaderFixture {
protected:
    static void SetUpTestSuite()
    {
        char name[] = "/tmp/tvx-c-sessions-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        packageDir() = name;
        for (const char *kind : {"ovra96", "dorv96", "dorv384"}) {
            versions = tvx::test::makePackage(kind, "direct", package(kind));
        }
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(packageDir(), ignored);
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

    // The reader runs the package's wireless-module image already: an
    // update writes the main image alone.
    static void moduleCurrent(int reader)
    {
        const uint32_t current[6] = {0x01000000, 0x02040000, 0, versions.esp, 0, 0x01010000};
        ASSERT_TRUE(tvx_fakehid_set_versions(reader, current));
    }

    static inline tvx::test::PackageVersions versions;
};

// Each reader's bootloader shows the shared identity without a serial
// number: each update still writes its own reader, once.
TEST_F(Sessions, TwoNinetySixWellAbsorbanceReadersUpdatedAtOnce)
{
    const int first = tvx_fakehid_attach("ovra96", "A0");
    const int second = tvx_fakehid_attach("ovra96", "A1");
    const uint32_t firstHandle = open("A0");
    const uint32_t secondHandle = open("A1");
    ASSERT_NE(firstHandle, 0u);
    ASSERT_NE(secondHandle, 0u);

    const std::string path = package("ovra96");
    auto firstUpdate = std::async(std::launch::async, [&] { return tevrix_update_device(firstHandle, path.c_str()); });
    auto secondUpdate =
        std::async(std::launch::async, [&] { return tevrix_update_device(secondHandle, path.c_str()); });
    EXPECT_EQ(firstUpdate.get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(secondUpdate.get(), TEVRIX_ERROR_NONE);
    for (const int reader : {first, second}) {
        SCOPED_TRACE(reader);
        expectUpdated(reader);
    }
    EXPECT_TRUE(tevrix_device_open(firstHandle));
    EXPECT_TRUE(tevrix_device_open(secondHandle));
}

struct UpdateCase {
    const char *name;
    const char *kind;
    // Attached before the updated reader and never opened, when named.
    const char *neighbour;
    int neighbourMode;
};

void PrintTo(const UpdateCase &c, std::ostream *os) { *os << c.name; }

class BootloaderUpdates : public Sessions, public ::testing::WithParamInterface<UpdateCase> {};

// An update through the bootloader writes its own reader and brings it back
// to its application; a reader beside it that shares the bootloader's
// identity or the application's is neither written nor rebooted.
TEST_P(BootloaderUpdates, WriteTheirOwnReaderOnly)
{
    const auto &c = GetParam();
    const int neighbour = c.neighbour != nullptr ? tvx_fakehid_attach_mode(c.neighbour, "N1", c.neighbourMode) : 0;
    const int reader = tvx_fakehid_attach(c.kind, "U1");
    const uint32_t handle = open("U1");
    ASSERT_NE(handle, 0u);

    EXPECT_EQ(tevrix_update_device(handle, package(c.kind).c_str()), TEVRIX_ERROR_NONE);
    expectUpdated(reader);
    EXPECT_TRUE(tevrix_device_open(handle));
    if (neighbour != 0) {
        expectUntouched(neighbour, c.neighbourMode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, BootloaderUpdates,
    ::testing::Values(UpdateCase{"BesideANinetySixWellIdleInItsBootloader", "ovra96", "ovra96",
                                 TVX_FAKEHID_MODE_BOOTLOADER},
                      UpdateCase{"BesideASingleSampleReader", "ovra96", "ovrasolo", TVX_FAKEHID_MODE_APPLICATION},
                      UpdateCase{"BesideANinetySixWellLeftClosed", "ovra96", "ovra96", TVX_FAKEHID_MODE_APPLICATION},
                      // Its application cannot give its version text; its
                      // bootloader gives one, which the transfer reads.
                      UpdateCase{"ThreeHundredEightyFourWell", "dorv384", nullptr, 0}),
    [](const auto &tested) { return std::string(tested.param.name); });

// What a call does while its handle is freed: it goes on with the reader.
struct RunningCall {
    const char *name;
    const char *kind;
    // Arms the reader before the call starts.
    std::function<void(int reader)> arm;
    // The call, on a thread of its own.
    std::function<tevrix_error_code(uint32_t handle)> call;
    // The call is under way with the reader.
    std::function<bool(int reader)> underWay;
    // Lets the call end.
    std::function<void(int reader)> release;
    // The reader shows what the call did.
    std::function<void(int reader)> check;
};

void PrintTo(const RunningCall &c, std::ostream *os) { *os << c.name; }

tevrix_dorv96_measurement_config_t wholePlate()
{
    tevrix_dorv96_measurement_config_t config{};
    config.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
    std::fill(std::begin(config.wells), std::end(config.wells), true);
    return config;
}

// Filled by the measurement row's call, checked by its check.
tevrix_dorv96_measurement_result_t measured{};

class FreedHandles : public Sessions, public ::testing::WithParamInterface<RunningCall> {};

// The call holds the device on after the handle is freed, and the device its
// reader: no other open takes it until the device is gone.
TEST_P(FreedHandles, KeepTheirReaderUntilTheCallEnds)
{
    const auto &c = GetParam();
    const int reader = tvx_fakehid_attach(c.kind, "F1");
    c.arm(reader);
    const uint32_t handle = openReader("F1");
    ASSERT_NE(handle, 0u);
    auto running = std::async(std::launch::async, [&] { return c.call(handle); });
    ASSERT_TRUE(eventually([&] { return c.underWay(reader); }, std::chrono::seconds(60)));
    tevrix_free_device(handle);

    int refused = 0;
    EXPECT_EQ(openEveryListedReader(refused), 0);
    EXPECT_GE(refused, 1);

    c.release(reader);
    EXPECT_EQ(running.get(), TEVRIX_ERROR_NONE);
    c.check(reader);
    // The device went with the call: the reader is free again.
    open("F1");
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, FreedHandles,
    ::testing::Values(
        RunningCall{"Measurement", "dorv96",
                    [](int reader) { ASSERT_TRUE(tvx_fakehid_hold_replies(reader, kLuminescenceTrigger, 1)); },
                    [](uint32_t handle) {
                        const auto config = wholePlate();
                        return tevrix_dorv96_measure(handle, &config, &measured);
                    },
                    [](int reader) { return tvx_fakehid_written(reader, kLuminescenceTrigger) == 1; },
                    [](int reader) { ASSERT_TRUE(tvx_fakehid_release_held_replies(reader)); },
                    [](int) {
                        for (std::size_t well = 0; well < 96; ++well) {
                            ASSERT_EQ(measured.values[well], tvx_fakehid_luminescence_value(well, 96, 100'000));
                        }
                    }},
        // Freed while its reader is in the bootloader, where it shows no
        // serial number: an open would reboot it out of there.
        RunningCall{"Update", "ovra96", [](int) {},
                    [](uint32_t handle) { return tevrix_update_device(handle, package("ovra96").c_str()); },
                    [](int reader) {
                        return tvx_fakehid_mode(reader) == TVX_FAKEHID_MODE_BOOTLOADER && tvx_fakehid_present(reader);
                    },
                    [](int) {}, [](int reader) { expectUpdated(reader); }}),
    [](const auto &tested) { return std::string(tested.param.name); });

// A program that opens every reader it lists, from another thread, while
// one of them is updated: the reader is away, comes back without its serial
// number and goes again, and is never taken from the update.
TEST_F(Sessions, OpeningEveryListedReaderLeavesAnUpdatingReaderAlone)
{
    const int reader = tvx_fakehid_attach("ovra96", "A0");
    const uint32_t handle = open("A0");
    ASSERT_NE(handle, 0u);

    auto update =
        std::async(std::launch::async, [&] { return tevrix_update_device(handle, package("ovra96").c_str()); });
    int opened = 0;
    int refused = 0;
    while (update.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        opened += openEveryListedReader(refused);
    }
    EXPECT_EQ(update.get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(opened, 0);
    EXPECT_GE(refused, 1);
    expectUpdated(reader);
    EXPECT_TRUE(tevrix_device_open(handle));
}

// The updated reader stays away, and a single-sample reader's bootloader
// without a serial number arrives where it would come back: the device opens
// it, tells it by its kind and lets it go. The device stays what its own
// reader made it, and once that reader is back in its application it is
// still held: no other handle opens it.
TEST_F(Sessions, AStrangerLetGoAfterARestartLeavesTheDeviceItsReader)
{
    const int reader = tvx_fakehid_attach("ovra96", "A0");
    constexpr tvx_fakehid_reboot_plan gone{20, 0, TVX_FAKEHID_NEVER_RETURNS, 0, 0, nullptr};
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &gone));
    const uint32_t handle = open("A0");
    ASSERT_NE(handle, 0u);

    auto update =
        std::async(std::launch::async, [&] { return tevrix_update_device(handle, package("ovra96").c_str()); });
    ASSERT_TRUE(eventually(
        [&] { return tvx_fakehid_written(reader, kRebootReport) == 1 && !tvx_fakehid_present(reader); },
        std::chrono::seconds(60)));
    const int stranger = tvx_fakehid_attach_mode("ovrasolo", "N1", TVX_FAKEHID_MODE_BOOTLOADER);
    ASSERT_TRUE(tvx_fakehid_set_wide_serial(stranger, nullptr));
    EXPECT_EQ(update.get(), TEVRIX_ERROR_UPDATE_FAILED);
    EXPECT_GT(tvx_fakehid_traffic_count(stranger), 0u) << "the stranger was never opened";
    EXPECT_FALSE(tevrix_device_open(handle));
    EXPECT_TRUE(tevrix_ovra96_measurement_supported(handle));
    EXPECT_FALSE(tevrix_ovrasolo_is_initialized_supported(handle));

    ASSERT_TRUE(tvx_fakehid_replug(reader));
    ASSERT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    tevrix_device_t *devices = nullptr;
    int count = 0;
    tevrix_available_devices(&devices, &count);
    uint32_t second = 0;
    int listed = 0;
    for (int i = 0; i < count; ++i) {
        if (devices[i].serial_number != nullptr && std::string(devices[i].serial_number) == "A0") {
            ++listed;
            EXPECT_EQ(tevrix_open_device(&devices[i], &second), TEVRIX_ERROR_DEVICE_ALREADY_OPEN);
        }
    }
    tevrix_free_available_devices();
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(second, 0u);
    if (second != 0) {
        handles.push_back(second);
    }
}

// The bootloader refuses the reboot after the main image (the device's code
// 2 counts as sent) and the reader stays in it: the update does not pass for
// done, and the device says where its reader is.
TEST_F(Sessions, AnUpdateThatEndsInTheBootloaderFails)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    moduleCurrent(reader);
    ASSERT_TRUE(tvx_fakehid_nack_at_next_start(reader, TVX_FAKEHID_MODE_BOOTLOADER, kRebootReport, 2, 1));
    const uint32_t handle = open("D1");
    ASSERT_NE(handle, 0u);

    EXPECT_EQ(tevrix_update_device(handle, package("dorv96").c_str()), TEVRIX_ERROR_UPDATE_FAILED);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_BOOTLOADER);
    tevrix_device_state state = TEVRIX_DEVICE_STATE_UNKNOWN;
    EXPECT_EQ(tevrix_get_device_status(handle, &state), TEVRIX_ERROR_NONE);
    EXPECT_EQ(state, TEVRIX_DEVICE_STATE_BOOTLOADER);
}

struct RefusedStep {
    const char *name;
    const char *kind;
    // The report the reader refuses (code 2: counted as sent), and in which
    // of its programs.
    uint16_t report;
    int refusedIn;
    // Where the failed update leaves the reader, and what its status says.
    int mode;
    tevrix_device_state state;
    // The same update run again from there completes.
    bool runAgain;
};

void PrintTo(const RefusedStep &c, std::ostream *os) { *os << c.name; }

class RefusedSteps : public Sessions, public ::testing::WithParamInterface<RefusedStep> {};

// A reader that refuses a step of the update is left where that step left
// it, and nothing after the refusal is written to it: a reader that stayed
// in its application gets no main image and no further reboot; one in its
// bootloader stays there for the update to run again.
TEST_P(RefusedSteps, LeaveTheReaderWhereTheStepLeftIt)
{
    const auto &c = GetParam();
    const int reader = tvx_fakehid_attach(c.kind, "U1");
    // What it reports once it runs the package's main image.
    const uint32_t after[6] = {0x01090000, versions.stm, 0, versions.esp, 0, 0x01010000};
    ASSERT_TRUE(tvx_fakehid_set_versions_after_main_image(reader, after));
    const uint32_t handle = open("U1");
    ASSERT_NE(handle, 0u);
    if (c.refusedIn == TVX_FAKEHID_MODE_APPLICATION) {
        ASSERT_TRUE(tvx_fakehid_nack(reader, c.report, 2, 1));
    } else {
        ASSERT_TRUE(tvx_fakehid_nack_at_next_start(reader, c.refusedIn, c.report, 2, 1));
    }

    EXPECT_EQ(tevrix_update_device(handle, package(c.kind).c_str()), TEVRIX_ERROR_UPDATE_FAILED);
    EXPECT_EQ(tvx_fakehid_written(reader, kRebootReport), 1u);
    EXPECT_EQ(tvx_fakehid_mode(reader), c.mode);
    EXPECT_EQ(tvx_fakehid_main_image(reader, nullptr, 0), 0u);
    EXPECT_TRUE(tevrix_device_open(handle));
    tevrix_device_state state = TEVRIX_DEVICE_STATE_UNKNOWN;
    EXPECT_EQ(tevrix_get_device_status(handle, &state), TEVRIX_ERROR_NONE);
    EXPECT_EQ(state, c.state);
    if (!c.runAgain) {
        return;
    }

    EXPECT_EQ(tevrix_update_device(handle, package(c.kind).c_str()), TEVRIX_ERROR_NONE);
    EXPECT_GT(tvx_fakehid_main_image(reader, nullptr, 0), 0u);
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    tevrix_device_info_t *info = nullptr;
    ASSERT_EQ(tevrix_create_device_information(&info), TEVRIX_ERROR_NONE);
    EXPECT_EQ(tevrix_get_device_information(handle, info), TEVRIX_ERROR_NONE);
    EXPECT_EQ(std::string(info->firmware_version), std::to_string(after[0]));
    tevrix_free_device_information(info);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, RefusedSteps,
    ::testing::Values(
        // The application answers the reboot into the bootloader and stays.
        RefusedStep{"RebootIntoTheBootloaderOnOvra96", "ovra96", kRebootReport, TVX_FAKEHID_MODE_APPLICATION,
                    TVX_FAKEHID_MODE_APPLICATION, TEVRIX_DEVICE_STATE_OK, false},
        RefusedStep{"RebootIntoTheBootloaderOnDorv96", "dorv96", kRebootReport, TVX_FAKEHID_MODE_APPLICATION,
                    TVX_FAKEHID_MODE_APPLICATION, TEVRIX_DEVICE_STATE_OK, false},
        // The bootloader refuses the start of the main-image transfer.
        RefusedStep{"MainImageStartOnOvra96", "ovra96", kMainImageStart, TVX_FAKEHID_MODE_BOOTLOADER,
                    TVX_FAKEHID_MODE_BOOTLOADER, TEVRIX_DEVICE_STATE_BOOTLOADER, true},
        RefusedStep{"MainImageStartOnDorv96", "dorv96", kMainImageStart, TVX_FAKEHID_MODE_BOOTLOADER,
                    TVX_FAKEHID_MODE_BOOTLOADER, TEVRIX_DEVICE_STATE_BOOTLOADER, true}),
    [](const auto &tested) { return std::string(tested.param.name); });

} // namespace
