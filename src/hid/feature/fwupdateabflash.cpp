/*
 * Installs a main image into the idle one of two application slots and restarts the device into
 * it, as a chain of asynchronous requests: update counter, slot list, slot write, preparation,
 * reboot, slot list again. A step that succeeds starts the next from its completion callback, and
 * a step that fails ends the run with one Error. The shared run, the image, the counter and the
 * slot index travel along as arguments and captures; the expected images wait in a member under a
 * mutex, because they are needed only after the reboot. Nothing in the flash changes before the
 * slot is chosen and the image has been moved to its address.
 */
#include "hid/feature/fwupdateabflash.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "hid/feature/flashrun.h"
#include "hid/feature/flowreports.h"
#include "hid/feature/retarget.h"
#include "hid/report/guarded.h"
#include "hid/report/logging.h"
#include "hid/report/reporthandler.h"
#include "hid/report/request/bootloaderreboot.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/flash.h"
#include "hid/report/request/flashlocation.h"
#include "hid/report/request/flashpreparepartitionforreboot.h"

namespace tvx::devices::tevrix::hid::feature {

using report::request::BootloaderReboot;
using report::request::DataFields;
using report::request::Flash;
using report::request::FlashLocations;
using report::request::FlashPreparePartitionForReboot;
using Error = FwUpdate::Error;
using Step = FwUpdate::UpdateStepType;
using ReturnCode = report::Report::ReturnCode;
using FlashLocationData = FlashLocations::FlashLocationData;
using SlotList = std::vector<FlashLocationData>;

namespace {

using RunPtr = std::shared_ptr<FlashRun>;

// Types 1 and 2 form the pair that `dormantSlot` switches between. Slots of another type can
// appear in the list and must not be taken for the application, even when they are flagged as
// running.
bool applicationSlot(const FlashLocationData &slot) { return slot.type == 1 || slot.type == 2; }

// The slot the device runs from: the last running application slot.
const FlashLocationData *activeSlot(const SlotList &slots)
{
    // `needs_reboot_to_bootloader` serves this flow as the mark of a running slot, here, in
    // `dormantSlot` and in the check after the reboot. The search goes from the back: for the
    // types 1 (flagged), 0 (flagged), 2 (not flagged) it passes over the 2 and the 0 and returns
    // the first entry.
    const auto it = std::find_if(slots.rbegin(), slots.rend(), [](const FlashLocationData &slot) {
        return applicationSlot(slot) && slot.needs_reboot_to_bootloader;
    });
    // The pointer refers into the caller's list and is valid only as long as that list.
    return it == slots.rend() ? nullptr : &*it;
}

// The first idle slot of the application type paired with the active one's.
const FlashLocationData *dormantSlot(const SlotList &slots, const FlashLocationData &active)
{
    // Relies on `active` being of type 1 or 2, as `activeSlot` guarantees: type 1 looks for 2, and
    // anything else counts as type 2 and looks for 1.
    const std::uint8_t paired = active.type == 1 ? 2 : 1;
    const auto it = std::find_if(slots.begin(), slots.end(), [&](const FlashLocationData &slot) {
        return slot.type == paired && !slot.needs_reboot_to_bootloader;
    });
    // Null when the paired type is not listed or is itself flagged as running. The caller must
    // then stop, since writing to a running slot would overwrite the code being executed.
    return it == slots.end() ? nullptr : &*it;
}

// The transfer reports signed counts. A plain cast would turn -1 into 4294967295, so values below
// zero are shown as 0.
std::uint32_t nonNegative(int value) { return value > 0 ? static_cast<std::uint32_t>(value) : 0; }

} // namespace

// The callbacks capture this object as a plain pointer and the run as a shared pointer: the run
// lives as long as a pending callback holds it, while the object has to outlive them all.
class FwUpdateABFlashPrivate {
public:
    FwUpdateABFlashPrivate(FwUpdateABFlash *ownerFlow, FwUpdate::RequestRegistry &requestRegistry)
        : owner(ownerFlow), registry(requestRegistry)
    {
    }

    void installProgressHook();
    void execute(FwUpdateABFlash::ValidUpdates &&updates, std::optional<FlashDoneCallback> &&done);
    // The image is passed as a shared pointer so that copying a continuation does not copy the
    // image bytes.
    void readUpdateCounter(const RunPtr &run, std::shared_ptr<std::vector<char>> image);
    void chooseSlot(const RunPtr &run, std::shared_ptr<std::vector<char>> image, std::uint32_t counter);
    void flashStmPartitionAndFinalize(const RunPtr &run, const FlashLocationData &dormant, std::vector<char> &&image,
                                      std::uint32_t counter);
    void switchAndReboot(const RunPtr &run, std::uint8_t slotIndex, std::uint32_t counter);
    void rebootIntoSlot(const RunPtr &run, std::uint8_t slotIndex);
    void verifyPartitionActiveAfterReboot(const RunPtr &run, std::uint8_t slotIndex);

    FwUpdateABFlash *owner;
    FwUpdate::RequestRegistry &registry;
    FlowReports reports;
    // Set by `execute`, read after the reboot on the thread that reports it.
    mutable std::mutex installedMutex;
    InstalledImages installed;
};

void FwUpdateABFlashPrivate::installProgressHook()
{
    // Done once per object rather than once per run; registering again for each run would report
    // every block several times.
    registry.callWhenAvailable<Flash>([this](Flash &flash) {
        flash.addFlashProgressChangedCallback([this](int done, int total) {
            guarded("The firmware update's slot write progress", [&] {
                // The slot write is the only transfer of this flow, so the step and the whole
                // update show the same numbers.
                reports.stepProgress(nonNegative(done), nonNegative(total));
                reports.progress(FwUpdate::Progress{nonNegative(done), nonNegative(total)});
            });
        });
    });
}

void FwUpdateABFlashPrivate::execute(FwUpdateABFlash::ValidUpdates &&updates,
                                     std::optional<FlashDoneCallback> &&done)
{
    auto run = std::make_shared<FlashRun>(std::move(done));
    run->step(Error::RequestFailed, [&] {
        // Success without a single request: no step is reported, the device is not rebooted and
        // the installed images are not checked.
        if (!updates.stmAb) {
            hidLog(HidLogLevel::Info, "No newer STM_AB update to flash.");
            run->finish(Error::None);
            return;
        }
        {
            // Stored before the first request goes out, so the check after the reboot finds the
            // set belonging to this run.
            std::lock_guard lock(installedMutex);
            installed = updates.installed;
        }
        reports.newStep(Step::RestartAfterStm);
        readUpdateCounter(run, std::make_shared<std::vector<char>>(std::move(updates.stmAb->file.content)));
    });
}

void FwUpdateABFlashPrivate::readUpdateCounter(const RunPtr &run, std::shared_ptr<std::vector<char>> image)
{
    // The callback's data argument is ignored. The read refreshes the field table, and the value
    // is then taken from there.
    registry.report<DataFields>().readDataFieldValue(
        report::request::DATA_FIELD_UPDATE_COUNTER,
        continueRun(run, Error::RequestFailed, [this, run, image](ReturnCode code, const std::any &) {
            if (code != ReturnCode::Success) {
                hidLog(HidLogLevel::Warning, "Failed to read update counter.");
                run->finish(Error::RequestFailed);
                return;
            }
            const auto field = registry.report<DataFields>().dataField(report::request::DATA_FIELD_UPDATE_COUNTER);
            std::uint32_t counter = 0;
            // A field without a value counts as 0, so the slot is prepared with 1; a stored 7
            // leads to 8. A value of another type ends the run, because continuing from 0 would
            // lose the device's real count.
            if (field.value) {
                const auto *number = std::get_if<std::uint32_t>(&*field.value);
                if (number == nullptr) {
                    hidLog(HidLogLevel::Warning, "Failed to parse update counter.");
                    run->finish(Error::RequestFailed);
                    return;
                }
                counter = *number;
            }
            chooseSlot(run, image, counter);
        }));
}

void FwUpdateABFlashPrivate::chooseSlot(const RunPtr &run, std::shared_ptr<std::vector<char>> image,
                                        std::uint32_t counter)
{
    registry.report<FlashLocations>().request(
        continueRun(run, Error::RequestFailed, [this, run, image, counter](ReturnCode code, const std::any &data) {
            // The pointer form of any_cast gives null for a payload of another type instead of
            // throwing, so a failed request and an unexpected answer share one exit.
            const auto *slots = code == ReturnCode::Success ? std::any_cast<SlotList>(&data) : nullptr;
            if (slots == nullptr) {
                hidLog(HidLogLevel::Warning, "Failed to get flash locations.");
                run->finish(Error::RequestFailed);
                return;
            }
            const FlashLocationData *active = activeSlot(*slots);
            if (active == nullptr) {
                hidLog(HidLogLevel::Warning, "No active STM partition found.");
                run->finish(Error::RequestFailed);
                return;
            }
            const FlashLocationData *dormant = dormantSlot(*slots, *active);
            if (dormant == nullptr) {
                hidLog(HidLogLevel::Warning, "No dormant partition for STM_AB update.");
                run->finish(Error::NoMatchingStmImage);
                return;
            }
            // Moving the image comes before any write: an image that cannot be placed at the
            // dormant slot's address and size ends the run with both slots untouched.
            RetargetResult moved = applyRetarget(*image, dormant->flash_address, dormant->size_in_bytes);
            if (moved.error != RetargetResult::Success) {
                hidLog(HidLogLevel::Warning, "Failed to retarget STM_AB image to 0x{:08X} (error {}).",
                       dormant->flash_address, moved.error);
                run->finish(Error::RequestFailed);
                return;
            }
            // The packed image is no longer needed once it is moved.
            std::vector<char>().swap(*image);
            flashStmPartitionAndFinalize(run, *dormant, std::move(moved.image), counter);
        }));
}

void FwUpdateABFlashPrivate::flashStmPartitionAndFinalize(const RunPtr &run, const FlashLocationData &dormant,
                                                          std::vector<char> &&image, std::uint32_t counter)
{
    // In bytes until the transfer reports its first block count.
    reports.newStep(Step::FlashStm, FwUpdate::Progress{0, static_cast<std::uint32_t>(image.size())});
    Flash::FlashConfig config;
    config.slotIndex = dormant.slot_index;
    // This is the size of the whole slot; the image's own length travels with its vector.
    config.totalSize = dormant.size_in_bytes;
    config.offset = 0;
    config.isDangerousToFlash = dormant.is_dangerous_to_flash;
    config.eraseFirst = true;
    // Copied because `dormant` refers into the answer to the slot request, which need not exist
    // any more when the write completes.
    const std::uint8_t slotIndex = dormant.slot_index;
    registry.report<Flash>().flash(
        std::move(image), config,
        continueRun(run, Error::StmFlashFailed, [this, run, slotIndex, counter](ReturnCode code, const std::any &) {
            if (code != ReturnCode::Success) {
                hidLog(HidLogLevel::Warning, "STM partition flashing failed.");
                run->finish(Error::StmFlashFailed);
                return;
            }
            // Announced before the preparation, so a preparation that fails is seen by listeners
            // under FinalReboot, although its error is RequestFailed.
            reports.newStep(Step::FinalReboot);
            switchAndReboot(run, slotIndex, counter);
        }));
}

void FwUpdateABFlashPrivate::switchAndReboot(const RunPtr &run, std::uint8_t slotIndex, std::uint32_t counter)
{
    // A step of its own: what fails here is the preparation, not the write.
    run->step(Error::RequestFailed, [&] {
        // Reached only after a successful write, and the reboot waits for its success in turn. A
        // failed write or preparation therefore leaves the device running from its old slot.
        registry.report<FlashPreparePartitionForReboot>().preparePartitionForReboot(
            flash_target_id{0}, counter + 1,
            continueRun(run, Error::RequestFailed, [this, run, slotIndex](ReturnCode code, const std::any &) {
                if (code != ReturnCode::Success) {
                    hidLog(HidLogLevel::Warning, "Prepare partition for reboot failed.");
                    run->finish(Error::RequestFailed);
                    return;
                }
                rebootIntoSlot(run, slotIndex);
            }));
    });
}

void FwUpdateABFlashPrivate::rebootIntoSlot(const RunPtr &run, std::uint8_t slotIndex)
{
    registry.report<BootloaderReboot>().reboot(
        continueRun(run, Error::FinalRebootFailed, [this, run, slotIndex](ReturnCode code, const std::any &data) {
            if (code != ReturnCode::Success) {
                // The answer's data can tell a more exact cause, such as TooManyDevices;
                // FinalRebootFailed is the fallback.
                run->finish(rebootFailure(data, Error::FinalRebootFailed));
                return;
            }
            verifyPartitionActiveAfterReboot(run, slotIndex);
        }));
}

void FwUpdateABFlashPrivate::verifyPartitionActiveAfterReboot(const RunPtr &run, std::uint8_t slotIndex)
{
    InstalledImages expected;
    {
        // Copied out so that the lock is not held while the requests below run.
        std::lock_guard lock(installedMutex);
        expected = installed;
    }
    // The slots are listed afresh, because the earlier list describes the state before the reboot.
    // A successful reboot alone does not show which slot the device started from.
    registry.report<FlashLocations>().request(continueRun(
        run, Error::RequestFailed, [this, run, slotIndex, expected](ReturnCode code, const std::any &data) {
            const auto *slots = code == ReturnCode::Success ? std::any_cast<SlotList>(&data) : nullptr;
            if (slots == nullptr) {
                hidLog(HidLogLevel::Warning, "Failed to verify partition after reboot.");
                run->finish(Error::RequestFailed);
                return;
            }
            // Found by slot index, the one value kept from before the write.
            const auto written = std::find_if(slots->begin(), slots->end(), [&](const FlashLocationData &slot) {
                return slot.slot_index == slotIndex;
            });
            if (written == slots->end()) {
                hidLog(HidLogLevel::Warning, "Flashed partition not found after reboot.");
                run->finish(Error::StmFlashFailed);
                return;
            }
            // `dormantSlot` chose this slot because the flag was clear, so finding it set shows
            // that the switch took place. If slot 0 was running and slot 1 was written, slot 1
            // must now carry the flag; otherwise the run ends with StmFlashFailed.
            if (!written->needs_reboot_to_bootloader) {
                hidLog(HidLogLevel::Warning, "Flashed partition is not active after reboot (slot {}).", slotIndex);
                run->finish(Error::StmFlashFailed);
                return;
            }
            // The slot is right; what remains is whether the expected images run. The result of
            // this check, good or bad, becomes the outcome of the run.
            expected.check(registry, run, [run](Error error) { run->finish(error); });
        }));
}

// ---- FwUpdateABFlash --------------------------------------------------------

FwUpdateABFlash::FwUpdateABFlash(FwUpdate::RequestRegistry &requestRegistry)
    : d(std::make_unique<FwUpdateABFlashPrivate>(this, requestRegistry))
{
    d->installProgressHook();
}

// Defined here because the unique_ptr needs the complete private class to delete it.
FwUpdateABFlash::~FwUpdateABFlash() = default;

void FwUpdateABFlash::execute(ValidUpdates updates, const std::string & /*packagePath*/,
                              std::optional<FlashDoneCallback> done)
{
    d->execute(std::move(updates), std::move(done));
}

void FwUpdateABFlash::addFlashProgressChangedCallback(ProgressChangedCallback &&callback)
{
    d->reports.addProgressListener(std::move(callback));
}

void FwUpdateABFlash::addFlashStepStatusChangedCallback(StepStatusChangedCallback &&callback)
{
    d->reports.addStepListener(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::feature
