/*
 * Drives complete AB firmware updates against a virtual reader and checks what reached it: the
 * order of events, the slot written, the update counter sent and the final outcome. A test builds
 * an UpdateRig, sets up slots, data fields or refusals on it, and only then calls update(), which
 * returns the outcome; the records and logs are read afterwards. The parameterised suites keep
 * their variations in case tables whose optional or null members mean that the update ends earlier
 * or that a check is skipped. Expected slot contents are computed here with applyRetarget, from
 * the same package that the update received.
 */
#include <functional>

#include <gtest/gtest.h>

#include "hid/feature/retarget.h"
#include "hid/report/request/datafields.h"
#include "updateflowchecks.h"

using namespace tvx::test;
using namespace tvx::devices::tevrix::hid;
using tvx::devices::tevrix::hid::feature::applyRetarget;
using Slot = VirtualFlashSlots::Slot;
using tvx::devices::tevrix::hid::report::request::DATA_FIELD_UPDATE_COUNTER;

namespace {

TVX_PRINT_CASES_BY_NAME

const std::vector<std::string> kFlowEvents{"step:", "reboot", "read:13", "slots", "slotwrite", "prepare", "stm", "esp:"};

UpdateRigOptions abReader() { return UpdateRigOptions().with(UpdateFlow::AB); }
PackageContents abPackage() { return readerPackage(ReaderKind::Dorv96, UpdateFlow::AB); }
// Returns a reference into the package, so the package has to outlive its use. The tests keep it
// in a local variable for that reason.
const Bytes &packedImage(const PackageContents &package) { return package.images[0].files[0].content; }

// Searches by the index member, not by position, because a case may list slots in any number. The
// result points into the given vector and is null when no slot has that index, so callers store
// the list in a variable before looking anything up.
const Slot *slotOf(const std::vector<Slot> &slots, uint8_t index)
{
    // Has to bind by reference: with a copy, the returned address would dangle.
    for (const auto &slot : slots) {
        if (slot.index == index) {
            return &slot;
        }
    }
    return nullptr;
}

TEST(ABFlow, WritesTheDormantSlotAndRunsFromItAfterOneReboot)
{
    UpdateRig rig(abReader());
    const PackageContents package = abPackage();
    ASSERT_EQ(rig.update(package), UpdateError::None);

    // The slot write ends with a slot list of its own, for the slot's checksum.
    const std::vector<std::string> expected{"step:RestartAfterStm", "read:13", "slots", "step:FlashStm",
                                            "slotwrite", "slots", "step:FinalReboot", "prepare", "reboot",
                                            "slots"};
    // The lists are compared whole, so an extra, missing or swapped event fails too. The closing
    // "slots" is the check after the reboot that the written slot is now running.
    EXPECT_EQ(rig.timeline(kFlowEvents), expected);

    // The image moved to the second slot's address, written there whole.
    const Slot dormant = VirtualFlashSlots::defaultSlots()[2];
    const auto moved = applyRetarget(packedImage(package), dormant.address, dormant.size);
    ASSERT_EQ(moved.error, 0);
    ASSERT_EQ(moved.sites, 3u);
    const auto writes = rig.slots().writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].slotIndex, 2);
    EXPECT_EQ(writes[0].offset, 0u);
    EXPECT_TRUE(writes[0].eraseFirst);
    EXPECT_FALSE(writes[0].dangerous);
    const auto slots = rig.slots().slots();
    // Compares only the length of the image; whatever follows it in the slot is left unchecked.
    EXPECT_TRUE(startsWith(slotOf(slots, 2)->content, moved.image));
    EXPECT_TRUE(slotOf(slots, 2)->running);
    EXPECT_FALSE(slotOf(slots, 1)->running);

    // Prepared with target 0 and the counter one up.
    const auto prepared = rig.reader().received(REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT);
    ASSERT_EQ(prepared.size(), 1u);
    // Byte 2 of the report holds the target and bytes 3 to 6 the counter, least significant byte
    // first.
    EXPECT_EQ(readLe<uint8_t>(prepared[0], 2), 0);
    EXPECT_EQ(readLe<uint32_t>(prepared[0], 3), 1u);

    // Neither the bootloader, the wireless module nor the LED bar is used.
    EXPECT_EQ(rig.reader().count(REPORT_ID_LED_BAR_EFFECTS), 0u);
    EXPECT_EQ(rig.mode(), DeviceMode::Application);
    // Gives a late callback time to arrive; counting at once could miss a second outcome.
    rig.settle();
    EXPECT_EQ(rig.outcomes().size(), 1u);
}

TEST(ABFlow, ReportsTheSlotWriteAsItsStepsProgress)
{
    UpdateRig rig(abReader());
    ASSERT_EQ(rig.update(abPackage()), UpdateError::None);
    const auto steps = rig.steps();
    // Four entries are the least that keep the checks below apart: with four, the first FlashStm
    // entry is steps[1] and the last is steps[2], while with three both would be the same entry.
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps.front(), (FwUpdate::UpdateStepStatus{StepType::RestartAfterStm, std::nullopt}));
    // First in bytes, then in blocks.
    EXPECT_EQ(steps[1], (FwUpdate::UpdateStepStatus{StepType::FlashStm, FwUpdate::Progress{0, 2048}}));
    EXPECT_EQ(steps.back(), (FwUpdate::UpdateStepStatus{StepType::FinalReboot, std::nullopt}));
    const auto &last = steps[steps.size() - 2];
    ASSERT_TRUE(last.progress);
    EXPECT_EQ(last.progress->done, last.progress->total);
    // A total other than the initial 2048 bytes shows that the unit has changed to blocks by the
    // end.
    EXPECT_NE(last.progress->total, 2048u);
    const auto progress = rig.progress();
    ASSERT_FALSE(progress.empty());
    // The overall progress and the step's own progress have to end on the same values.
    EXPECT_EQ(progress.back(), *last.progress);
}

struct SlotCase {
    const char *name;
    std::vector<Slot> slots;
    UpdateError expected;
    // Index of the slot that must be written; empty when the update has to end before any write.
    std::optional<uint8_t> written;
};

class SlotChoice : public testing::TestWithParam<SlotCase> {};

// When several slots run, the last one listed counts as active. In TwoRunTheLaterCounts slots 1
// and 2 run, so slot 2 (type 2) is the active one and the dormant slot 3 of type 1 is written.
TEST_P(SlotChoice, WritesTheDormantPartnerOfTheActiveSlot)
{
    const SlotCase &c = GetParam();
    UpdateRig rig(abReader());
    rig.slots().setSlots(c.slots);
    const PackageContents package = abPackage();
    ASSERT_EQ(rig.update(package), c.expected);
    const auto writes = rig.slots().writes();
    if (!c.written) {
        EXPECT_TRUE(writes.empty());
        EXPECT_EQ(rig.writeTraffic(), 0u);
        return;
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].slotIndex, *c.written);
    const auto slots = rig.slots().slots();
    const Slot *target = slotOf(slots, *c.written);
    // Address and size come from the case's own slot, since the target is not the same slot in
    // every case.
    const auto moved = applyRetarget(packedImage(package), target->address, target->size);
    EXPECT_TRUE(startsWith(target->content, moved.image));
    EXPECT_TRUE(target->running);
}

// Builds a slot with empty content and a size of 0x10000. The last member is derived as the
// opposite of running, so a case cannot set the two to the same value.
Slot slot(uint8_t index, uint8_t type, bool running, uint32_t address)
{
    return Slot{index, "slot", address, 0x10000, false, running, type, {}, !running};
}

// Must stay above the three constants below: they are initialised from it, in the order of
// declaration.
const auto kDefaults = VirtualFlashSlots::defaultSlots();
const uint32_t kA = kDefaults[1].address;
const uint32_t kB = kDefaults[2].address;
const Slot kBoot = kDefaults[0];

// The two failing cases differ in their error: without a running slot there is nothing to choose a
// partner for (RequestFailed), while a running slot without a dormant partner gives
// NoMatchingStmImage.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotChoice,
    testing::Values(
        SlotCase{"FirstTypeRuns", {kBoot, slot(1, 1, true, kA), slot(2, 2, false, kB)}, UpdateError::None, 2},
        // Written back to the address the image was linked for.
        SlotCase{"SecondTypeRuns", {kBoot, slot(1, 1, false, kA), slot(2, 2, true, kB)}, UpdateError::None, 1},
        SlotCase{"TwoRunTheLaterCounts",
                 {kBoot, slot(1, 1, true, kA), slot(2, 2, true, kB), slot(3, 1, false, kA)},
                 UpdateError::None,
                 3},
        SlotCase{"NoneRuns", {kBoot, slot(1, 1, false, kA), slot(2, 2, false, kB)}, UpdateError::RequestFailed, {}},
        SlotCase{"NoDormantSlot", {kBoot, slot(1, 1, true, kA)}, UpdateError::NoMatchingStmImage, {}}),
    CaseName());

struct CounterCase {
    const char *name;
    std::function<void(VirtualDataFields &)> field;
    UpdateError expected;
    // Counter expected in the prepare report; empty when that report must not be sent.
    std::optional<uint32_t> prepared;
    const char *line;
};

class UpdateCounter : public testing::TestWithParam<CounterCase> {};

// The counter is read before anything is written, so a missing or unreadable value ends the update
// with the reader untouched. The increment is done in 32 bits: 7 gives 8, and 0xFFFFFFFF wraps to
// 0 without being an error.
TEST_P(UpdateCounter, GoesUpByOne)
{
    const CounterCase &c = GetParam();
    UpdateRig rig(abReader());
    c.field(rig.fields());
    ASSERT_EQ(rig.update(abPackage()), c.expected);
    const auto prepared = rig.reader().received(REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT);
    if (c.prepared) {
        // Has to stop the test on a mismatch, because prepared[0] is read next.
        ASSERT_EQ(prepared.size(), 1u);
        EXPECT_EQ(readLe<uint32_t>(prepared[0], 3), *c.prepared);
    } else {
        EXPECT_TRUE(prepared.empty());
        EXPECT_EQ(rig.writeTraffic(), 0u);
    }
    if (c.line != nullptr) {
        EXPECT_TRUE(rig.log.contains(c.line)) << c.line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCounter,
    testing::Values(
        CounterCase{"Seven", [](VirtualDataFields &f) { f.setNumber(DATA_FIELD_UPDATE_COUNTER, 7); },
                    UpdateError::None, 8, nullptr},
        CounterCase{"Wraps", [](VirtualDataFields &f) { f.setNumber(DATA_FIELD_UPDATE_COUNTER, 0xFFFFFFFF); },
                    UpdateError::None, 0, nullptr},
        CounterCase{"Missing", [](VirtualDataFields &f) { f.remove(DATA_FIELD_UPDATE_COUNTER); },
                    UpdateError::RequestFailed, {}, "Failed to read update counter."},
        CounterCase{"NotANumber", [](VirtualDataFields &f) { f.setText(DATA_FIELD_UPDATE_COUNTER, "seven"); },
                    UpdateError::RequestFailed, {}, "Failed to parse update counter."}),
    CaseName());

// The direct flow's tests have a FailureCase too; the unnamed namespace keeps the two types apart.
struct FailureCase {
    const char *name;
    std::function<void(UpdateRig &)> setup;
    UpdateError expected;
    const char *line; // null: the failure is not logged
    // Counts the flash requests sent, including one whose result is then rejected, as in
    // SlotChecksumDiffers.
    std::size_t slotWrites;
    std::size_t reboots;
};

class ABFailure : public testing::TestWithParam<FailureCase> {};

// The two counts show how far the flow came: 0 and 0 is a failure before the write, 1 and 0 one
// between write and reboot, 1 and 1 one after the reboot. A retry would raise them.
TEST_P(ABFailure, EndsWithOneErrorAndNoRetry)
{
    const FailureCase &c = GetParam();
    UpdateRig rig(abReader());
    c.setup(rig);
    ASSERT_EQ(rig.update(abPackage()), c.expected);
    if (c.line != nullptr) {
        EXPECT_TRUE(rig.log.contains(c.line)) << c.line;
    }
    EXPECT_EQ(rig.reader().count(REPORT_ID_FLASH), c.slotWrites);
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_REBOOT), c.reboots);
    rig.settle();
    EXPECT_EQ(rig.outcomes().size(), 1u);
}

using RR = ReconnectResult;

INSTANTIATE_TEST_SUITE_P(
    Cases, ABFailure,
    testing::Values(
        FailureCase{"SlotListRefused",
                    [](UpdateRig &r) { r.reader().nack(REPORT_ID_FLASH_LOCATIONS, 2, "busy"); },
                    UpdateError::RequestFailed, "Failed to get flash locations.", 0, 0},
        FailureCase{"SlotChecksumDiffers", [](UpdateRig &r) { r.slots().corruptChecksums(true); },
                    UpdateError::StmFlashFailed, "STM partition flashing failed.", 1, 0},
        FailureCase{"PreparationRefused",
                    [](UpdateRig &r) { r.reader().nack(REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT, 2, "no"); },
                    UpdateError::RequestFailed, "Prepare partition for reboot failed.", 1, 0},
        FailureCase{"TwoReadersAfterTheReboot", [](UpdateRig &r) { r.scriptReconnects({RR::TooManyDevices}); },
                    UpdateError::TooManyDevices, nullptr, 1, 1},
        FailureCase{"NotBackAfterTheReboot", [](UpdateRig &r) { r.scriptReconnects({RR::NotFound}); },
                    UpdateError::FinalRebootFailed, nullptr, 1, 1},
        FailureCase{"CheckRefused",
                    [](UpdateRig &r) {
                        // Refusing only from the restart on lets the earlier slot lists succeed.
                        // Set up before the update, the same refusal would end it at the first
                        // list, as in SlotListRefused.
                        r.onRestart([&r](int) { r.reader().nack(REPORT_ID_FLASH_LOCATIONS, 2, "busy"); });
                    },
                    UpdateError::RequestFailed, "Failed to verify partition after reboot.", 1, 1},
        FailureCase{"WrittenSlotNotRunning",
                    [](UpdateRig &r) {
                        // Puts the initial slots back, which undoes the switch to slot 2 while
                        // still listing it.
                        r.onRestart([&r](int) { r.slots().setSlots(VirtualFlashSlots::defaultSlots()); });
                    },
                    UpdateError::StmFlashFailed, "Flashed partition is not active after reboot (slot 2).", 1, 1},
        FailureCase{"WrittenSlotNotListed",
                    [](UpdateRig &r) {
                        // Leaves slot 2 out of the list, so the check after the reboot cannot find
                        // it at all.
                        r.onRestart([&r](int) { r.slots().listSlots(std::vector<uint8_t>{0, 1}); });
                    },
                    UpdateError::StmFlashFailed, "Flashed partition not found after reboot.", 1, 1}),
    CaseName());

TEST(ABFlow, AnImageForOtherSlotsIsNotWritten)
{
    UpdateRig rig(abReader());
    PackageContents package = abPackage();
    // The image is packed for 0x09000000 and 0x09010000, but the dormant slot lies at 0x08020000.
    // Retargeting fails before the slot write begins, hence no write traffic.
    const ImageLayout layout{512, {{16, 0, 64}}, 3};
    package.images[0].files[0].content = packImage(layout, 0x09000000, 0x09010000).serialize();
    ASSERT_EQ(rig.update(package), UpdateError::RequestFailed);
    EXPECT_TRUE(rig.log.contains("Failed to retarget STM_AB image to 0x08020000 (error 6)."));
    EXPECT_EQ(rig.writeTraffic(), 0u);
}

// Success here means no step and no write, unlike the direct flow, which still runs its closing
// step when nothing is newer.
TEST(ABFlow, NothingNewerEndsAtOnce)
{
    UpdateRig rig(abReader());
    ASSERT_EQ(rig.update(withCurrentMain(abPackage())), UpdateError::None);
    EXPECT_TRUE(rig.log.contains("No newer STM_AB update to flash."));
    EXPECT_TRUE(rig.steps().empty());
    EXPECT_EQ(rig.writeTraffic(), 0u);
}

TEST(ABFlow, AStepThatThrowsEndsTheUpdateOnce)
{
    UpdateRig rig(abReader().without("FlashPreparePartitionForReboot"));
    ASSERT_EQ(rig.update(abPackage()), UpdateError::RequestFailed);
    // A refused preparation also returns RequestFailed; this log line is what tells the exception
    // apart from it.
    EXPECT_TRUE(rig.log.contains("Firmware update step failed"));
    EXPECT_EQ(rig.reader().count(REPORT_ID_BOOTLOADER_REBOOT), 0u);
    rig.settle();
    EXPECT_EQ(rig.outcomes().size(), 1u);
}

} // namespace
