/*
 * Writes the main image and the wireless module's files through the bootloader commands, then
 * reboots the device twice and checks what it runs. The main image goes first; afterwards the chip
 * name is read again, and a changed name hands the run to the restart function instead of going on
 * to the module. Each part reports its result through a `Next` callback, and `finishFlashing`
 * either ends the run with an error or starts the closing reboots, after which `closeRun` ends it.
 * The transfer hooks feed block counters guarded by `stateMutex`, from which the LED bar and the
 * progress listeners are served.
 */
#include "hid/feature/fwupdatedirectflash.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "hid/feature/flashrun.h"
#include "hid/feature/flowreports.h"
#include "hid/report/guarded.h"
#include "hid/report/logging.h"
#include "hid/report/reporthandler.h"
#include "hid/report/request/bootloaderespflash.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/bootloaderreboot.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/ledbareffects.h"
#include "hid/report/request/status.h"

namespace tvx::devices::tevrix::hid::feature {

using namespace std::chrono_literals;
using report::request::BootloaderEspFlash;
using report::request::BootloaderFlash;
using report::request::BootloaderReboot;
using report::request::DataFields;
using report::request::LedBarEffects;
using report::request::Status;
using Error = FwUpdate::Error;
using Step = FwUpdate::UpdateStepType;
using ReturnCode = report::Report::ReturnCode;

namespace {

// Only the starting value of the default; it is used while the field table holds no text for the
// chip name and no other default has been set.
constexpr char DEFAULT_STM_REVISION[] = "STM32F411CE";
constexpr char DEFAULT_ESP_REVISION[] = "ESP32S3";

// Status requests of one boot wait: about half a minute at the devices' pace.
constexpr int BOOT_WAIT_TRIES = 30;

constexpr led_effects LED_EFFECT{1};
constexpr colour_t LED_COLOUR{0xFF, 0xF2, 0x00};
constexpr led_flags LED_FLAGS{0x16};
// How long the device keeps a level that is not the last one shown.
constexpr std::chrono::milliseconds LED_HOLD{60000};

using RunPtr = std::shared_ptr<FlashRun>;
using Next = std::function<void(Error)>;
using Booted = std::function<void(bool)>;
using EspSet = std::shared_ptr<FwUpdate::ESPUpdate>;
using EspFile = std::shared_ptr<FwUpdate::ESPUpdateFile>;

// Keeps a negative count out of the unsigned totals, where -1 would become 4294967295 blocks.
std::uint32_t blocks(int count) { return count > 0 ? static_cast<std::uint32_t>(count) : 0; }

// The module writes a file into a region from its address on. Address and
// region size travel as 32-bit numbers: a region running past 4 GiB would
// land at the module's lowest addresses.
bool wrapsAddressSpace(const FwUpdate::ESPUpdateFile &file)
{
    // Checks the size `flashTargetSize` gives for the content, which is what the module is asked
    // to fill, not the plain length of the file.
    const auto region = static_cast<std::uint64_t>(BootloaderEspFlash::flashTargetSize(file.content.size()));
    // Added in 64 bits, since a 32-bit sum would wrap and look small. A region of 0x1000 bytes at
    // 0xFFFFF000 ends exactly at 0x100000000 and passes; one of 0x2000 bytes ends at 0x100001000
    // and is refused.
    if (std::uint64_t{file.address} + region <= std::uint64_t{1} << 32) {
        return false;
    }
    hidLog(HidLogLevel::Error, "ESP update file {} of {} bytes at 0x{:X} runs past the end of the address space.",
           file.file, region, file.address);
    return true;
}

} // namespace

// Steps get the run as a shared pointer and keep it alive in their callbacks, while the object
// itself is captured as a plain pointer and must outlive them.
class FwUpdateDirectFlashPrivate {
public:
    // Block counts of the run, as the transfer commands count them.
    struct Counters {
        // The totals are fixed when the run starts and only the done values move. Overall progress
        // is stmDone + espFinished + espFileDone out of stmTotal + espTotal.
        std::uint32_t stmDone = 0;
        std::uint32_t stmTotal = 0;
        std::uint32_t espFileDone = 0; // the file being written
        std::uint32_t espFinished = 0; // files written completely
        std::uint32_t espTotal = 0;
    };

    FwUpdateDirectFlashPrivate(FwUpdateDirectFlash *ownerFlow, FwUpdate::RequestRegistry &requestRegistry,
                               std::uint16_t stmFieldId, std::optional<std::uint16_t> espFieldId,
                               const FwUpdate::Timings &timingValues)
        : owner(ownerFlow), registry(requestRegistry), stmRevisionFieldId(stmFieldId), espRevisionFieldId(espFieldId),
          timings(timingValues)
    {
    }

    void installTransferHooks();
    void execute(FwUpdateDirectFlash::ValidUpdates &&updates, std::optional<FlashDoneCallback> &&done,
                 bool factoryReset, RerunFunction &&restart);

    // Main image (the content is moved into the transfer). A failure leaves
    // the device where the failed step left it: nothing reboots it back.
    void flashSTM(const RunPtr &run, std::shared_ptr<std::vector<char>> image, Next next);
    void flashSTMInBootloaderMode(const RunPtr &run, std::shared_ptr<std::vector<char>> image, Next next);
    // `previous` is the chip name known before the main image was written.
    void reflashOrContinue(const RunPtr &run, EspSet esp, bool factoryReset, const std::string &previous,
                           RerunFunction restart);
    std::string getKnownSTMRevisionNo() const;

    // Wireless module.
    void writeModuleOnly(const RunPtr &run, EspSet esp, bool factoryReset);
    void startESPFlashing(const RunPtr &run, EspSet esp, bool factoryReset, Next next);
    void clearEspFlash(const RunPtr &run, EspSet esp, bool retry, Next next);
    void flashESP(const RunPtr &run, EspSet esp, Next next);
    void flashESP(const RunPtr &run, EspFile file, bool retry, Next next);
    // After one attempt of a module request: on success `succeeded`; on a
    // failure one retry (`again`) after a double reboot; a failed retry ends
    // the part with Error::EspFlashFailed.
    void afterEspAttempt(const RunPtr &run, ReturnCode code, bool retry, const std::function<void()> &succeeded,
                         std::function<void()> again, const Next &next);
    // A boot wait before a module request: not booted ends the part with
    // Error::EspFlashFailed.
    void whenBooted(const RunPtr &run, const Next &next, std::function<void()> then);
    void callWhenBootDone(const RunPtr &run, Booted booted, int tries, std::chrono::milliseconds delay,
                          Error onException);
    void doubleRebootForEsp(const RunPtr &run, Next next);

    // The end of a run.
    void finishFlashing(const RunPtr &run, Error error);
    // After the closing reboots: the run succeeds only when the reader runs
    // the images expected; the module answers for its version once the
    // reader's boot is done.
    void checkInstalled(const RunPtr &run);
    void failureReported(Error error);
    void closeRun(const RunPtr &run, Error error);

    void reboot(const RunPtr &run, Error onException, RequestContinuation next);

    // Progress, LED bar and steps.
    void startCounting(const FwUpdateDirectFlash::ValidUpdates &updates);
    // The pointer to member selects which counter a transfer hook updates, so both hooks share one
    // implementation.
    void transferProgress(std::uint32_t Counters::*counter, std::uint32_t done, std::uint32_t total);
    void sendLedBarReport(const FwUpdate::Progress &progress, bool force);
    void updateFlashProgress();
    FwUpdate::Progress currentProgress() const;
    void addEspFinishedToProgress(std::uint64_t count);
    void disengageCounters();

    FwUpdateDirectFlash *owner;
    FwUpdate::RequestRegistry &registry;
    const std::uint16_t stmRevisionFieldId;
    const std::optional<std::uint16_t> espRevisionFieldId; // kept for the caller; no step reads it
    const FwUpdate::Timings timings;
    FlowReports reports;

    // Written by the run's steps and the transfer hooks, which never overlap
    // but may sit on different threads.
    mutable std::mutex stateMutex;
    std::chrono::steady_clock::time_point startTime;
    // Empty while no run is counting. The hooks stay registered all the time, and a report
    // arriving then leaves the overall progress alone.
    std::optional<Counters> counters;
    // The level sent last; unforced reports of the same level are skipped.
    std::uint8_t lastLedLevel = 0;
    InstalledImages installed;

    // Set by FwUpdate between runs; read by the run's steps.
    mutable std::mutex defaultsMutex;
    std::string defaultStmRevision = DEFAULT_STM_REVISION;
    std::string defaultEspRevision = DEFAULT_ESP_REVISION; // kept for the caller; no step reads it
};

// ---- start ------------------------------------------------------------------

void FwUpdateDirectFlashPrivate::installTransferHooks()
{
    // Both hooks are registered once per object. They differ only in the counter they write: the
    // module's hook counts within the current file, so it starts again with each file.
    registry.callWhenAvailable<BootloaderFlash>([this](BootloaderFlash &flash) {
        flash.addFlashProgressChangedCallback([this](std::uint32_t done, std::uint32_t total) {
            transferProgress(&Counters::stmDone, done, total);
        });
    });
    registry.callWhenAvailable<BootloaderEspFlash>([this](BootloaderEspFlash &flash) {
        flash.addFlashProgressChangedCallback([this](std::uint32_t done, std::uint32_t total) {
            transferProgress(&Counters::espFileDone, done, total);
        });
    });
}

void FwUpdateDirectFlashPrivate::execute(FwUpdateDirectFlash::ValidUpdates &&updates,
                                         std::optional<FlashDoneCallback> &&done, bool factoryReset,
                                         RerunFunction &&restart)
{
    // The second argument gives the run a hook for failures, through which the counters are
    // cleared and the error is logged.
    auto run = std::make_shared<FlashRun>(std::move(done), [this](Error error) { failureReported(error); });
    run->step(updates.stm ? Error::StmFlashFailed : Error::EspFlashFailed, [&] {
        // Found before anything is written.
        if (updates.esp && std::any_of(updates.esp->files.begin(), updates.esp->files.end(), wrapsAddressSpace)) {
            // Refused before the counters start and before any request, so the device keeps what
            // it has. With an error `finishFlashing` does no closing reboots.
            finishFlashing(run, Error::InvalidPackage);
            return;
        }
        // Has to come before the contents are moved out below: the block totals are computed from
        // the content sizes, and a moved-from image would no longer give its size.
        startCounting(updates);
        {
            std::lock_guard lock(stateMutex);
            installed = updates.installed;
        }
        // Shared because the files are taken out of this set one by one, across several callbacks.
        EspSet esp = updates.esp ? std::make_shared<FwUpdate::ESPUpdate>(std::move(*updates.esp)) : nullptr;
        if (!updates.stm) {
            if (!esp) {
                // An update without images still goes through the closing reboots and the check of
                // the installed images.
                finishFlashing(run, Error::None);
            } else {
                writeModuleOnly(run, std::move(esp), factoryReset);
            }
            return;
        }
        // Taken before the write, because the device may report another name once the new image
        // runs; `reflashOrContinue` compares the two.
        const std::string previous = getKnownSTMRevisionNo();
        auto image = std::make_shared<std::vector<char>>(std::move(updates.stm->file.content));
        flashSTM(run, std::move(image),
                 [this, run, esp, factoryReset, previous, restart = std::move(restart)](Error error) {
                     // A failed main image ends the run before the module is touched.
                     if (error != Error::None) {
                         finishFlashing(run, error);
                         return;
                     }
                     reflashOrContinue(run, esp, factoryReset, previous, restart);
                 });
    });
}

// ---- main image -------------------------------------------------------------

void FwUpdateDirectFlashPrivate::flashSTM(const RunPtr &run, std::shared_ptr<std::vector<char>> image, Next next)
{
    // A device already in its bootloader must not be rebooted here, since that could take it out
    // again. The RebootToBootloader step is then not reported.
    if (runsBootloader(registry)) {
        flashSTMInBootloaderMode(run, std::move(image), std::move(next));
        return;
    }
    reports.newStep(Step::RebootToBootloader);
    reboot(run, Error::RebootToBootloaderFailed,
           [this, run, image, next](ReturnCode code, const std::any &data) {
               if (code == ReturnCode::Success) {
                   // A device may answer the reboot and stay where it is;
                   // the main image goes to a bootloader only.
                   if (!runsBootloader(registry)) {
                       hidLog(HidLogLevel::Error,
                              "Failed to flash STM: The device does not run its bootloader after the reboot.");
                       next(Error::RebootToBootloaderFailed);
                       return;
                   }
                   flashSTMInBootloaderMode(run, image, next);
                   return;
               }
               // Separates TooManyDevices from other causes, which all become
               // RebootToBootloaderFailed.
               const Error error = rebootFailure(data, Error::RebootToBootloaderFailed);
               if (error == Error::TooManyDevices) {
                   hidLog(HidLogLevel::Error, "Failed to flash STM: Too many devices.");
               } else {
                   hidLog(HidLogLevel::Error, "Failed to flash STM: Reboot to bootloader failed.");
               }
               next(error);
           });
}

void FwUpdateDirectFlashPrivate::flashSTMInBootloaderMode(const RunPtr &run,
                                                          std::shared_ptr<std::vector<char>> image, Next next)
{
    // Shows the starting point before the first block: with nothing written yet, listeners get 0
    // of the total and the LED bar gets level 0.
    updateFlashProgress();
    reports.newStep(Step::FlashStm);
    // The bytes are moved into the transfer, so the shared vector cannot be used for a second
    // attempt. The main image has no retry, unlike the module's files.
    registry.report<BootloaderFlash>().flash(
        std::move(*image),
        continueRun(run, Error::StmFlashFailed, [this, run, next](ReturnCode code, const std::any &) {
            if (code != ReturnCode::Success) {
                next(Error::StmFlashFailed);
                return;
            }
            reports.newStep(Step::RestartAfterStm);
            // The same reboot request that led into the bootloader now has to lead out of it; only
            // a device running its application goes on to the next part.
            reboot(run, Error::StmFlashFailed, [this, next](ReturnCode rebooted, const std::any &data) {
                if (rebooted == ReturnCode::Success) {
                    // The new image starts its application; a device still in
                    // its bootloader stays there for the update to run again.
                    if (runsBootloader(registry)) {
                        hidLog(HidLogLevel::Error,
                               "Failed to flash STM: The device still runs its bootloader after the main image.");
                        next(Error::StmFlashFailed);
                        return;
                    }
                    // Forced, because the level may equal the last one sent while the device has
                    // restarted in between.
                    sendLedBarReport(currentProgress(), true);
                    next(Error::None);
                    return;
                }
                using ReconnectResult = BootloaderReboot::ReconnectResult;
                // Data of another type gives null here, and the failure is then reported as
                // StmFlashFailed without a closer cause.
                const auto *result = std::any_cast<ReconnectResult>(&data);
                if (result == nullptr) {
                    next(Error::StmFlashFailed);
                } else if (*result == ReconnectResult::TooManyDevices) {
                    hidLog(HidLogLevel::Error, "Failed to flash STM: Too many devices.");
                    next(Error::TooManyDevices);
                } else {
                    hidLog(HidLogLevel::Error, "Failed to flash STM: Unable to reconnect in bootloader.");
                    next(Error::StmFlashFailed);
                }
            });
        }));
}

void FwUpdateDirectFlashPrivate::reflashOrContinue(const RunPtr &run, EspSet esp, bool factoryReset,
                                                   const std::string &previous, RerunFunction restart)
{
    // Whatever the read's outcome: the comparison takes what the table holds then.
    registry.report<DataFields>().readDataFieldValue(
        stmRevisionFieldId,
        continueRun(run, Error::StmFlashFailed,
                    [this, run, esp, factoryReset, previous, restart](ReturnCode, const std::any &) {
                        const std::string current = getKnownSTMRevisionNo();
                        hidLog(HidLogLevel::Info, "Previous ({}) and current ({}) revision", previous, current);
                        // An equal name confirms the choice of images, so the module follows, or
                        // the end of the run. A different one means that the images were chosen
                        // for another chip name, for instance because only the default was known
                        // before the write, and the update has to choose again.
                        if (current == previous) {
                            if (esp) {
                                startESPFlashing(run, esp, factoryReset,
                                                 [this, run](Error error) { finishFlashing(run, error); });
                            } else {
                                finishFlashing(run, Error::None);
                            }
                            return;
                        }
                        // Without a restart function the images cannot be chosen again, so the run
                        // ends as failed.
                        if (!restart) {
                            finishFlashing(run, Error::RebootToBootloaderFailed);
                            return;
                        }
                        // The restarted update reports through the same done callback.
                        restart(run->handOver());
                    }));
}

std::string FwUpdateDirectFlashPrivate::getKnownSTMRevisionNo() const
{
    // Looks only at the table and sends nothing, so the answer is as fresh as the last read of the
    // field. `reflashOrContinue` therefore reads the field first.
    const auto field = registry.report<DataFields>().dataField(stmRevisionFieldId);
    // A value that is not text names no chip: the default stands in for it.
    if (field.value) {
        if (const auto *text = std::get_if<std::string>(&*field.value)) {
            return *text;
        }
    }
    std::lock_guard lock(defaultsMutex);
    return defaultStmRevision;
}

// ---- wireless module --------------------------------------------------------

void FwUpdateDirectFlashPrivate::writeModuleOnly(const RunPtr &run, EspSet esp, bool factoryReset)
{
    // This path involves no reboot before the write, so the command has to be usable in the mode
    // the device is in now. Checking it first ends the run before any request is sent.
    const auto flash = registry.reportPtr<BootloaderEspFlash>();
    if (!flash || !flash->supported()) {
        hidLog(HidLogLevel::Error, "The device takes no wireless-module image in the mode it runs.");
        finishFlashing(run, Error::EspFlashFailed);
        return;
    }
    startESPFlashing(run, std::move(esp), factoryReset, [this, run](Error error) { finishFlashing(run, error); });
}

void FwUpdateDirectFlashPrivate::startESPFlashing(const RunPtr &run, EspSet esp, bool factoryReset, Next next)
{
    // Only a factory reset clears the module's flash, and it must do so before the files are
    // written, or it would erase them.
    if (!factoryReset) {
        flashESP(run, std::move(esp), std::move(next));
        return;
    }
    // The `true` allows the clearing one retry.
    whenBooted(run, next, [this, run, esp, next] { clearEspFlash(run, esp, true, next); });
}

void FwUpdateDirectFlashPrivate::clearEspFlash(const RunPtr &run, EspSet esp, bool retry, Next next)
{
    // The set is still complete at this point, since files leave it only in `flashESP`; a second
    // attempt clears the same size.
    const std::uint32_t size = esp->maxFlashSize;
    registry.report<BootloaderEspFlash>().clearFlash(
        size, 0, continueRun(run, Error::EspFlashFailed, [this, run, esp, retry, next](ReturnCode code, const std::any &) {
            // The success callback may capture by reference because it runs before this call
            // returns. The retry runs only after two reboots, when these locals are gone, so it
            // captures copies.
            afterEspAttempt(
                run, code, retry, [&] { flashESP(run, esp, next); },
                [this, run, esp, next] { clearEspFlash(run, esp, false, next); }, next);
        }));
}

void FwUpdateDirectFlashPrivate::afterEspAttempt(const RunPtr &run, ReturnCode code, bool retry,
                                                 const std::function<void()> &succeeded, std::function<void()> again,
                                                 const Next &next)
{
    // At most two attempts are made. The first runs with `retry` true; if it fails, the device is
    // rebooted twice and the request is repeated with `retry` false, and a second failure ends the
    // part.
    if (code == ReturnCode::Success) {
        succeeded();
    } else if (!retry) {
        next(Error::EspFlashFailed);
    } else {
        doubleRebootForEsp(run, [again = std::move(again), next](Error error) {
            // If the reboots fail, their own error is passed on in place of EspFlashFailed, and
            // the request is not repeated.
            if (error != Error::None) {
                next(error);
                return;
            }
            again();
        });
    }
}

void FwUpdateDirectFlashPrivate::flashESP(const RunPtr &run, EspSet esp, Next next)
{
    // Ends the recursion: each round takes one file out of the shared set, and an empty set means
    // that all of them are written. A set that was empty from the start succeeds at once.
    if (esp->files.empty()) {
        next(Error::None);
        return;
    }
    // The wait is repeated ahead of each file, so a write is not sent to a module that has not
    // reported its boot done.
    whenBooted(run, next, [this, run, esp, next] {
        // The files go last-listed first; each leaves the set as its write begins.
        auto file = std::make_shared<FwUpdate::ESPUpdateFile>(std::move(esp->files.back()));
        // Removed before the write starts, so the next round sees only the remaining files. A set
        // of A, B, C is written as C, B, A, and a retry of C uses its own copy of the pointer.
        esp->files.pop_back();
        flashESP(run, std::move(file), true, [this, run, esp, next](Error error) {
            if (error != Error::None) {
                next(error);
                return;
            }
            flashESP(run, esp, next);
        });
    });
}

void FwUpdateDirectFlashPrivate::flashESP(const RunPtr &run, EspFile file, bool retry, Next next)
{
    // Content that was never read from the package, or an empty entry, stops the part here. Files
    // written in earlier rounds stay in the module.
    if (file->content.empty()) {
        hidLog(HidLogLevel::Error, "Can't open file: {}", file->file);
        next(Error::CannotOpenFile);
        return;
    }
    // Reported per attempt, so listeners see FlashEsp again for each further file and for a retry.
    reports.newStep(Step::FlashEsp);
    // The content is not moved: a retry needs it again, and the success path computes the block
    // count from its size.
    registry.report<BootloaderEspFlash>().flash(
        file->content, file->address,
        continueRun(run, Error::EspFlashFailed, [this, run, file, retry, next](ReturnCode code, const std::any &) {
            afterEspAttempt(
                run, code, retry,
                [&] {
                    // Counted only on success, so a file that needed a second attempt enters the
                    // overall progress once.
                    addEspFinishedToProgress(blocks(BootloaderEspFlash::flashBlockCount(file->content.size())));
                    next(Error::None);
                },
                [this, run, file, next] { flashESP(run, file, false, next); }, next);
        }));
}

void FwUpdateDirectFlashPrivate::whenBooted(const RunPtr &run, const Next &next, std::function<void()> then)
{
    // Turns the yes or no of the boot wait into the error form of the module part. The first
    // Status request goes out without delay, so a module that is already up costs a single
    // request.
    callWhenBootDone(
        run,
        [next, then = std::move(then)](bool booted) {
            if (!booted) {
                next(Error::EspFlashFailed);
                return;
            }
            then();
        },
        BOOT_WAIT_TRIES, 0ms, Error::EspFlashFailed);
}

void FwUpdateDirectFlashPrivate::callWhenBootDone(const RunPtr &run, Booted booted, int tries,
                                                  std::chrono::milliseconds delay, Error onException)
{
    // The wait is used up; the caller decides what a missing boot means.
    if (tries <= 0) {
        booted(false);
        return;
    }
    // Each round sends one request and spends one try. With 30 tries and the default interval of
    // 1000 ms there are 29 pauses after the immediate first request, about 29 seconds plus the
    // time the answers take.
    registry.report<Status>().request(
        continueRun(run, onException,
                    [this, run, booted, tries, onException](ReturnCode code, const std::any &data) {
                        // A request that cannot reach the device (the transport is gone, or
                        // the device does not list Status) cannot on the next try either.
                        if (code == ReturnCode::Cancelled || code == ReturnCode::NotSupported) {
                            booted(false);
                            return;
                        }
                        const auto *status =
                            code == ReturnCode::Success ? std::any_cast<Status::StatusResult>(&data) : nullptr;
                        // An answer that says the boot is not done, a failed request and
                        // unexpected data all lead to another try, because a booting device may
                        // not answer properly yet.
                        if (status != nullptr && status->bootDone) {
                            booted(true);
                            return;
                        }
                        callWhenBootDone(run, booted, tries - 1, timings.bootWaitInterval, onException);
                    }),
        delay);
}

void FwUpdateDirectFlashPrivate::doubleRebootForEsp(const RunPtr &run, Next next)
{
    // The same request leads into the bootloader and out of it, so two in a row are expected to
    // bring the device back to the mode it was in. The second is sent only once the first has
    // succeeded.
    reboot(run, Error::EspRebootFailed, [this, run, next](ReturnCode code, const std::any &data) {
        if (code != ReturnCode::Success) {
            next(rebootFailure(data, Error::EspRebootFailed));
            return;
        }
        reboot(run, Error::EspRebootFailed, [this, run, next](ReturnCode again, const std::any &againData) {
            if (again != ReturnCode::Success) {
                next(rebootFailure(againData, Error::EspRebootFailed));
                return;
            }
            // The device has restarted, so the current level is sent again even if it has not
            // changed.
            sendLedBarReport(currentProgress(), true);
            // The retry must not start before the boot is done. A boot that never completes counts
            // as a failed reboot here, not as a failed write.
            callWhenBootDone(
                run, [next](bool booted) { next(booted ? Error::None : Error::EspRebootFailed); }, BOOT_WAIT_TRIES,
                0ms, Error::EspRebootFailed);
        });
    });
}

// ---- end of a run -----------------------------------------------------------

void FwUpdateDirectFlashPrivate::finishFlashing(const RunPtr &run, Error error)
{
    // A failure ends the run at once, without the full LED bar and without the closing reboots.
    if (error != Error::None) {
        run->fail(error);
        return;
    }
    std::chrono::steady_clock::time_point start;
    {
        std::lock_guard lock(stateMutex);
        start = startTime;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Covers the time from the start of counting to the end of the writes; the closing reboots
    // come later and are not included. 12345 ms is logged as 12.345s.
    hidLog(HidLogLevel::Info, "Firmware update finished in {}s", static_cast<double>(elapsed.count()) / 1000.0);
    // The full bar goes out ahead of the reboots but is not waited for: the
    // device may drop it unanswered, and the engine then drops it silently.
    sendLedBarReport(FwUpdate::Progress{1, 1}, true);
    // Blocks the current thread on purpose, to give the LED report time to go out before the
    // reboot request.
    std::this_thread::sleep_for(timings.closingPause);
    reports.newStep(Step::FinalReboot);
    // From here on a failure goes through `closeRun`. The images are already written, and what can
    // still fail is the restart or the check.
    reboot(run, Error::FinalRebootFailed, [this, run](ReturnCode code, const std::any &data) {
        if (code != ReturnCode::Success) {
            closeRun(run, rebootFailure(data, Error::FinalRebootFailed));
            return;
        }
        // The second reboot follows only a successful first one, so a failure between the two ends
        // the run with the device where the first attempt left it.
        reboot(run, Error::FinalRebootFailed, [this, run](ReturnCode again, const std::any &againData) {
            if (again != ReturnCode::Success) {
                closeRun(run, rebootFailure(againData, Error::FinalRebootFailed));
                return;
            }
            // A device that refused a reboot on the way is found again where
            // it stayed: only its application counts as updated.
            if (runsBootloader(registry)) {
                hidLog(HidLogLevel::Error, "The device still runs its bootloader after the final reboots.");
                closeRun(run, Error::FinalRebootFailed);
                return;
            }
            checkInstalled(run);
        });
    });
}

void FwUpdateDirectFlashPrivate::checkInstalled(const RunPtr &run)
{
    InstalledImages expected;
    {
        // Copied so that the lock is free again before requests are sent.
        std::lock_guard lock(stateMutex);
        expected = installed;
    }
    // Captures everything by value, because it may run from the boot wait long after this function
    // has returned.
    auto check = [this, run, expected] {
        expected.check(registry, run, [this, run](Error error) { closeRun(run, error); });
    };
    // The boot wait is needed only for the module's version; without a module image to check, the
    // check starts immediately.
    if (!expected.coversModule()) {
        check();
        return;
    }
    // A boot wait that ends without the boot asks all the same: the answer
    // may still tell.
    callWhenBootDone(run, [check](bool) { check(); }, BOOT_WAIT_TRIES, 0ms, Error::RequestFailed);
}

// Reached through the hook that `execute` gives the run. Clearing the counters keeps late transfer
// reports from moving the overall progress of a failed run.
void FwUpdateDirectFlashPrivate::failureReported(Error error)
{
    disengageCounters();
    hidLog(HidLogLevel::Error, "Flashing failed with error {}", static_cast<int>(error));
}

void FwUpdateDirectFlashPrivate::closeRun(const RunPtr &run, Error error)
{
    // Cleared before the outcome is reported: in the other order, an update started as soon as the
    // outcome is known could lose its fresh counters.
    disengageCounters();
    run->finish(error);
}

void FwUpdateDirectFlashPrivate::reboot(const RunPtr &run, Error onException, RequestContinuation next)
{
    // The one place where this flow sends a reboot, so each reboot is tied to the run and carries
    // the error for an exception in its continuation.
    registry.report<BootloaderReboot>().reboot(continueRun(run, onException, std::move(next)));
}

// ---- progress, LED bar, steps ----------------------------------------------

void FwUpdateDirectFlashPrivate::startCounting(const FwUpdateDirectFlash::ValidUpdates &updates)
{
    // Filled in locally and published under the lock in one assignment, so the hooks never see
    // half-computed totals.
    Counters fresh;
    if (updates.stm) {
        fresh.stmTotal = blocks(BootloaderFlash::getFlashBlockCount(updates.stm->file.content.size()));
    }
    if (updates.esp) {
        for (const auto &file : updates.esp->files) {
            // Adds up all files, for example 40 and 60 blocks to 100; with a main image of 100
            // blocks the run counts to 200.
            fresh.espTotal += blocks(BootloaderEspFlash::flashBlockCount(file.content.size()));
        }
    }
    std::lock_guard lock(stateMutex);
    startTime = std::chrono::steady_clock::now();
    // Above every level, so the first level of a run always goes out.
    lastLedLevel = 255;
    counters = fresh;
}

void FwUpdateDirectFlashPrivate::transferProgress(std::uint32_t Counters::*counter, std::uint32_t done,
                                                  std::uint32_t total)
{
    guarded("The firmware update's transfer progress", [&] {
        bool engaged = false;
        {
            // The lock covers only the counter. `updateFlashProgress` takes the same mutex, which
            // is not recursive, so calling it inside this scope would deadlock.
            std::lock_guard lock(stateMutex);
            if (counters) {
                (*counters).*counter = done;
                engaged = true;
            }
        }
        if (engaged) {
            updateFlashProgress();
        }
        // These are the numbers of the current transfer alone, and they are reported even when no
        // run is counting.
        reports.stepProgress(done, total);
    });
}

void FwUpdateDirectFlashPrivate::sendLedBarReport(const FwUpdate::Progress &progress, bool force)
{
    // A device without this command gets no LED reports; the update goes on without them.
    const auto led = registry.reportPtr<LedBarEffects>();
    if (!led) {
        return;
    }
    // Scales to 0..255 and rounds down: 50 of 200 blocks give 63. A total of 0 counts as full,
    // which avoids a division by zero. The product needs 64 bits, since from 16843010 blocks on it
    // no longer fits into 32.
    const auto level = progress.total == 0 ? 255u
                                           : static_cast<std::uint32_t>(std::uint64_t{progress.done} * 255 /
                                                                        progress.total);
    const auto low = static_cast<std::uint8_t>(level);
    {
        std::lock_guard lock(stateMutex);
        // Many blocks fall on the same level, so this saves a report for most of them: a transfer
        // of 10000 blocks has at most 256 levels to show. Forced reports pass in any case.
        if (!force && low == lastLedLevel) {
            return;
        }
        lastLedLevel = low;
    }
    if (led->supported()) {
        // A complete bar is sent with a time of 0 ms; a partial one is held, so it stays visible
        // until the next level arrives.
        led->trigger(LED_EFFECT, LED_COLOUR, low, LED_FLAGS, progress.done == progress.total ? 0ms : LED_HOLD,
                     std::nullopt);
    }
}

void FwUpdateDirectFlashPrivate::updateFlashProgress()
{
    {
        std::lock_guard lock(stateMutex);
        // Without this check `currentProgress` would fall back to zero counters and report 1 of 1,
        // showing a finished update when none is running. The lock ends with the block because
        // `currentProgress` takes it again.
        if (!counters) {
            return;
        }
    }
    const FwUpdate::Progress progress = currentProgress();
    sendLedBarReport(progress, false);
    reports.progress(progress);
}

FwUpdate::Progress FwUpdateDirectFlashPrivate::currentProgress() const
{
    std::lock_guard lock(stateMutex);
    const Counters c = counters.value_or(Counters{});
    const std::uint32_t total = c.stmTotal + c.espTotal;
    // With no blocks to count the progress is 1 of 1, so listeners and the LED bar get a full
    // value instead of a zero total.
    if (total == 0) {
        return {1, 1};
    }
    // With 100 main blocks written, one file of 40 finished and 10 blocks of a second file of 60
    // done, this gives 150 of 200.
    return {c.stmDone + c.espFinished + c.espFileDone, total};
}

void FwUpdateDirectFlashPrivate::addEspFinishedToProgress(std::uint64_t count)
{
    std::lock_guard lock(stateMutex);
    if (counters) {
        // Moves the file's blocks from the running count to the finished one under a single lock.
        // Without the reset, a finished file of 40 blocks would count as 80 until the next file
        // reports.
        counters->espFinished += static_cast<std::uint32_t>(count);
        counters->espFileDone = 0;
    }
}

void FwUpdateDirectFlashPrivate::disengageCounters()
{
    std::lock_guard lock(stateMutex);
    counters.reset();
}

// ---- FwUpdateDirectFlash ----------------------------------------------------

FwUpdateDirectFlash::FwUpdateDirectFlash(FwUpdate::RequestRegistry &requestRegistry, std::uint16_t stmRevisionFieldId,
                                         std::optional<std::uint16_t> espRevisionFieldId,
                                         const FwUpdate::Timings &timings)
    : d(std::make_unique<FwUpdateDirectFlashPrivate>(this, requestRegistry, stmRevisionFieldId, espRevisionFieldId,
                                                     timings))
{
    // Registered here rather than in `execute`, so repeated runs do not add further hooks.
    d->installTransferHooks();
}

// Placed where the private class is complete, as deleting it through the unique_ptr requires.
FwUpdateDirectFlash::~FwUpdateDirectFlash() = default;

void FwUpdateDirectFlash::execute(ValidUpdates updates, const std::string & /*packagePath*/,
                                  std::optional<FlashDoneCallback> done, bool factoryReset,
                                  bool /*allowUnsetReference*/, bool /*rerun*/, RerunFunction restart)
{
    d->execute(std::move(updates), std::move(done), factoryReset, std::move(restart));
}

void FwUpdateDirectFlash::setDefaultSTMRevisionNumber(const std::string &revision)
{
    // Locked because a run's step may read the default on another thread. A new value counts from
    // the next lookup on, and only while the table holds no text for the field.
    std::lock_guard lock(d->defaultsMutex);
    d->defaultStmRevision = revision;
}

void FwUpdateDirectFlash::setDefaultEspRevisionNumber(const std::string &revision)
{
    std::lock_guard lock(d->defaultsMutex);
    d->defaultEspRevision = revision;
}

void FwUpdateDirectFlash::addFlashProgressChangedCallback(ProgressChangedCallback &&callback)
{
    d->reports.addProgressListener(std::move(callback));
}

void FwUpdateDirectFlash::addFlashStepStatusChangedCallback(StepStatusChangedCallback &&callback)
{
    d->reports.addStepListener(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::feature
