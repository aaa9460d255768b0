#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "eventually.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/report.h"
#include "updatefixture.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::test;
using namespace std::chrono_literals;

namespace {

TVX_PRINT_CASES_BY_NAME

// Where in the run the reader goes: the nth write of a report, counted from
// the start of the update. Blocks and the closing LED bar report are found
// in a clean run of the same update.
enum class Nth {
    First,
    Second,
    Third,
    Fourth,
    MiddleBlock,
    LastReport,
};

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

// Host writes of the reader's traffic record, from the start.
std::vector<uint16_t> hostWrites(int reader)
{
    std::vector<uint16_t> ids;
    tvx_fakehid_packet packet{};
    for (std::size_t i = 0; tvx_fakehid_traffic_at(reader, i, &packet); ++i) {
        if (packet.to_device != 0) {
            ids.push_back(static_cast<uint16_t>(packet.report[0] | packet.report[1] << 8));
        }
    }
    return ids;
}

class UpdateUnplug : public UpdateFixture, public ::testing::WithParamInterface<UnplugCase> {
protected:
    struct Counts {
        // Bulk-data blocks of the first transfer (the main image or the slot).
        uint32_t blocks = 0;
        uint32_t ledReports = 0;
    };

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

    // A clean run of the flow's update, once per flow.
    Counts counts(UpdateFlow flow)
    {
        static std::mutex mutex;
        static std::map<UpdateFlow, Counts> known;
        std::lock_guard lock(mutex);
        if (const auto it = known.find(flow); it != known.end()) {
            return it->second;
        }
        const int reader = attach(flow);
        auto clean = open(reader, "W1");
        tvx_fakehid_clear_traffic(reader);
        EXPECT_EQ(install(*clean, write(packageFor(flow), "clean.zip")), TEVRIX_ERROR_NONE);
        clean.reset();
        Counts c;
        bool firstTransfer = true;
        for (const uint16_t id : hostWrites(reader)) {
            // The main image's blocks end with its checksum request.
            firstTransfer = firstTransfer && id != REPORT_ID_BOOTLOADER_CHECKSUM;
            c.blocks += firstTransfer && id == REPORT_ID_BULK_DATA ? 1 : 0;
            c.ledReports += id == REPORT_ID_LED_BAR_EFFECTS ? 1 : 0;
        }
        EXPECT_GT(c.blocks, 2u);
        tvx_fakehid_detach(reader);
        return known[flow] = c;
    }

    uint32_t nthOf(const UnplugCase &c)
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
        case Nth::MiddleBlock:
            return counts(c.flow).blocks / 2;
        case Nth::LastReport:
            return counts(c.flow).ledReports;
        }
        return 0;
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
    const uint32_t nth = nthOf(c);
    ASSERT_GT(nth, 0u);
    const PackageContents package = packageFor(c.flow);
    const auto path = write(package);
    const int reader = attach(c.flow);
    device = open(reader, "W1");
    // A reboot report the reader never answers (it left before it took the
    // report, or took it and went with its acknowledgement) is given up
    // after this long rather than the usual seconds.
    device->protocolHandler().setAckTimeout(REPORT_ID_BOOTLOADER_REBOOT, 500ms);
    tvx_fakehid_clear_traffic(reader);
    ASSERT_TRUE(tvx_fakehid_replug_after(reader, c.back ? kBackAfterMs : 0));
    ASSERT_TRUE(tvx_fakehid_unplug_on_report(reader, c.reportId, nth, c.back));
    const int slotBefore = tvx_fakehid_running_slot(reader);

    const auto first = install(*device, path);
    ASSERT_TRUE(first.has_value()) << "the update never returned";
    EXPECT_GE(tvx_fakehid_written(reader, c.reportId), nth) << "the reader never got there";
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
        {"ClosingLedBar", UpdateFlow::Direct, REPORT_ID_LED_BAR_EFFECTS, Nth::LastReport},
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
