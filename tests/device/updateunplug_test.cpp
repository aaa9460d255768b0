#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "eventually.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/report.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/flash.h"
#include "updatefixture.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::test;
using namespace std::chrono_literals;

namespace {

TVX_PRINT_CASES_BY_NAME

// Where in the run the reader goes: the nth write of a report, counted from
// the start of the update; each found by what the update writes, never by
// how many reports a run on a busy machine happened to send.
enum class Nth {
    First,
    Second,
    Third,
    Fourth,
    // The middle block of the first transfer (the main image or the slot),
    // by the image's block count.
    MiddleBlock,
    // The full LED bar the update sends before its closing restarts: the
    // second full bar, after the one the end of the transfer shows.
    ClosingFullBar,
};

// The LED bar report's level byte; the full bar is level 255.
constexpr uint32_t kLedLevelByte = 6;
constexpr uint8_t kFullBar = 255;

struct UnplugCase {
    const char *name;
    UpdateFlow flow;
    uint16_t reportId;
    Nth nth;
    // Back after a while (power cycled), having taken the report; or gone,
    // failing its write, until plugged in again once the update returned.
    bool back;
};

constexpr uint32_t kBackAfterMs = 30;
// A quick reboot: the sweep runs many updates.
constexpr tvx_fakehid_reboot_plan kQuickReboot{5, 30, TVX_FAKEHID_RETURNS, 0, 0, nullptr};

PackageContents packageFor(UpdateFlow flow) { return readerPackage(ReaderKind::Dorv96, flow); }

class UpdateUnplug : public UpdateFixture, public ::testing::WithParamInterface<UnplugCase> {
protected:
    void SetUp() override
    {
        UpdateFixture::SetUp();
        // Nothing but the update on the wire, apart from the start-ups.
        timings.heartbeatPeriod = 60s;
    }

    int attach(UpdateFlow flow)
    {
        const int reader = tvx_fakehid_attach("dorv96", "W1");
        EXPECT_TRUE(tvx_fakehid_set_flash_slots(reader, flow == UpdateFlow::AB));
        EXPECT_TRUE(tvx_fakehid_set_reboot_plan(reader, &kQuickReboot));
        prepareVersions(reader);
        return reader;
    }

    // The reader runs the defaults and reports the package's versions once
    // it runs the package's main image.
    static void prepareVersions(int reader)
    {
        const auto before = VirtualDevice::defaultVersions();
        const auto after = packageVersions();
        EXPECT_TRUE(tvx_fakehid_set_versions(reader, before.data()));
        EXPECT_TRUE(tvx_fakehid_set_versions_after_main_image(reader, after.data()));
    }

    static uint32_t nthOf(const UnplugCase &c, PackageContents &package)
    {
        switch (c.nth) {
        case Nth::First:
            return 1;
        case Nth::Second:
            return 2;
        case Nth::Third:
            return 3;
        case Nth::Fourth:
            return 4;
        case Nth::MiddleBlock: {
            const bool slot = c.flow == UpdateFlow::AB;
            const PackageImage *image = package.image(slot ? "STM_AB" : "STM");
            if (image == nullptr || image->files.empty()) {
                return 0;
            }
            const auto size = image->files.front().content.size();
            const int blocks = slot ? report::request::Flash::getFlashBlockCount(size)
                                    : report::request::BootloaderFlash::getFlashBlockCount(size);
            return static_cast<uint32_t>(blocks / 2);
        }
        case Nth::ClosingFullBar:
            return 2;
        }
        return 0;
    }

    // Arms the unplug at the case's report.
    static bool unplugAt(int reader, const UnplugCase &c, uint32_t nth)
    {
        if (c.nth == Nth::ClosingFullBar) {
            return tvx_fakehid_unplug_on_report_byte(reader, c.reportId, kLedLevelByte, kFullBar, nth, c.back);
        }
        return tvx_fakehid_unplug_on_report(reader, c.reportId, nth, c.back);
    }

    // The reader runs the main image the package brings (slotBefore: the
    // flash slot it ran before the update).
    bool runsNewImage(int reader, UpdateFlow flow, int slotBefore, const PackageContents &package)
    {
        if (tvx_fakehid_mode(reader) != TVX_FAKEHID_MODE_APPLICATION) {
            return false;
        }
        if (flow == UpdateFlow::AB) {
            return tvx_fakehid_running_slot(reader) != slotBefore;
        }
        return holdsMainImage(reader, package);
    }
};

TEST_P(UpdateUnplug, EndsTheUpdateAndLeavesTheReaderUpdatable)
{
    const auto &c = GetParam();
    PackageContents package = packageFor(c.flow);
    const uint32_t nth = nthOf(c, package);
    ASSERT_GT(nth, 0u);
    const auto path = write(package);
    const int reader = attach(c.flow);
    device = open(reader, "W1");
    // A reboot report the reader never answers (it left before it took the
    // report, or took it and went with its acknowledgement) is given up
    // after this long rather than the usual seconds.
    device->protocolHandler().setAckTimeout(REPORT_ID_BOOTLOADER_REBOOT, 500ms);
    tvx_fakehid_clear_traffic(reader);
    ASSERT_TRUE(tvx_fakehid_replug_after(reader, c.back ? kBackAfterMs : 0));
    ASSERT_TRUE(unplugAt(reader, c, nth));
    const int slotBefore = tvx_fakehid_running_slot(reader);

    const auto first = install(*device, path);
    ASSERT_TRUE(first.has_value()) << "the update never returned";
    EXPECT_FALSE(tvx_fakehid_unplug_armed(reader)) << "the reader never got there";
    if (*first == TEVRIX_ERROR_NONE) {
        EXPECT_TRUE(runsNewImage(reader, c.flow, slotBefore, package));
    }

    // Freed, plugged in again if it was gone, opened anew: a second update
    // installs the package.
    device.reset();
    tvx_fakehid_replug_after(reader, 0);
    tvx_fakehid_unplug_on_report(reader, c.reportId, 0, false);
    if (!c.back) {
        ASSERT_TRUE(tvx_fakehid_replug(reader));
    }
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_present(reader); }));
    prepareVersions(reader);
    device = open(reader, "W1");
    const int slotBeforeSecond = tvx_fakehid_running_slot(reader);
    EXPECT_EQ(install(*device, path), TEVRIX_ERROR_NONE);
    EXPECT_TRUE(runsNewImage(reader, c.flow, slotBeforeSecond, package));
    const auto reported = versions(*device);
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->stm, readerPackageStmVersion());
}

std::vector<UnplugCase> unplugCases()
{
    struct Point {
        const char *name;
        UpdateFlow flow;
        uint16_t reportId;
        Nth nth;
    };
    const Point points[] = {
        {"RebootIntoTheBootloader", UpdateFlow::Direct, REPORT_ID_BOOTLOADER_REBOOT, Nth::First},
        {"MainImageStart", UpdateFlow::Direct, REPORT_ID_BOOTLOADER_FLASH, Nth::First},
        {"MainImageBlock", UpdateFlow::Direct, REPORT_ID_BULK_DATA, Nth::MiddleBlock},
        {"MainImageChecksum", UpdateFlow::Direct, REPORT_ID_BOOTLOADER_CHECKSUM, Nth::First},
        {"RebootAfterTheMainImage", UpdateFlow::Direct, REPORT_ID_BOOTLOADER_REBOOT, Nth::Second},
        {"BootWaitStatus", UpdateFlow::Direct, REPORT_ID_STATUS, Nth::First},
        {"ModuleFileStart", UpdateFlow::Direct, REPORT_ID_BOOTLOADER_ESP_FLASH, Nth::First},
        {"ClosingLedBar", UpdateFlow::Direct, REPORT_ID_LED_BAR_EFFECTS, Nth::ClosingFullBar},
        {"FirstClosingReboot", UpdateFlow::Direct, REPORT_ID_BOOTLOADER_REBOOT, Nth::Third},
        {"SecondClosingReboot", UpdateFlow::Direct, REPORT_ID_BOOTLOADER_REBOOT, Nth::Fourth},
        {"SlotList", UpdateFlow::AB, REPORT_ID_FLASH_LOCATIONS, Nth::First},
        {"SlotWriteStart", UpdateFlow::AB, REPORT_ID_FLASH, Nth::First},
        {"SlotBlock", UpdateFlow::AB, REPORT_ID_BULK_DATA, Nth::MiddleBlock},
        {"SlotPreparation", UpdateFlow::AB, REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT, Nth::First},
        {"SlotReboot", UpdateFlow::AB, REPORT_ID_BOOTLOADER_REBOOT, Nth::First},
        {"SlotListAfterTheReboot", UpdateFlow::AB, REPORT_ID_FLASH_LOCATIONS, Nth::Second},
    };
    static std::vector<std::string> names;
    std::vector<UnplugCase> cases;
    for (const auto &point : points) {
        for (const bool back : {false, true}) {
            names.push_back(std::string(point.name) + (back ? "Back" : "Gone"));
        }
    }
    std::size_t name = 0;
    for (const auto &point : points) {
        for (const bool back : {false, true}) {
            cases.push_back({names[name++].c_str(), point.flow, point.reportId, point.nth, back});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sweep, UpdateUnplug, ::testing::ValuesIn(unplugCases()), CaseName());

} // namespace
