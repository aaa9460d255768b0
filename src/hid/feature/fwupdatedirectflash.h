#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hid/feature/fwupdate.h"
#include "hid/feature/installedimages.h"

namespace tvx::devices::tevrix::hid::feature {

class FwUpdateDirectFlashPrivate;

// Installs firmware on a device without A/B flash slots: the main image
// through the device's bootloader, a reboot, a check of the main chip's name,
// the wireless-module images (each after the device reports that it booted),
// and two closing reboots, after which the reader the device has then must
// run the images the update expects (InstalledImages) for the run to
// succeed. Progress goes to listeners and to the LED bar.
// A run is a chain of continuations, one request at a time; its outcome is
// one Error for the done callback, or, when the main chip's name changed, the
// done callback goes to the restart function.
//
// Threads: built and configured by FwUpdate while no update runs; `execute`
// on the thread that chose the images; every later step in a completion
// callback: on the protocol thread, after a reboot on the thread that
// reports the reconnect. The transfer hooks run on the protocol thread. One
// run at a time. The object stays at one address: the hooks its constructor
// leaves with the command objects refer to it, so it is destroyed only after
// the device's threads have stopped.
class FwUpdateDirectFlash {
public:
    struct ValidUpdates {
        std::optional<FwUpdate::STMUpdate> stm;
        std::optional<FwUpdate::ESPUpdate> esp;
        // What the reader runs at the end, the images above included.
        InstalledImages installed;
    };

    FwUpdateDirectFlash(FwUpdate::RequestRegistry &requestRegistry, std::uint16_t stmRevisionFieldId,
                        std::optional<std::uint16_t> espRevisionFieldId, const FwUpdate::Timings &timings = {});
    ~FwUpdateDirectFlash();
    FwUpdateDirectFlash(const FwUpdateDirectFlash &) = delete;
    FwUpdateDirectFlash &operator=(const FwUpdateDirectFlash &) = delete;

    // Starts a run and returns once its first request is issued. The package
    // path, allowUnsetReference and rerun are carried for the caller and not
    // consulted; an empty restart function makes a changed chip name end the
    // run with Error::RebootToBootloaderFailed.
    void execute(ValidUpdates updates, const std::string &packagePath, std::optional<FlashDoneCallback> done,
                 bool factoryReset, bool allowUnsetReference, bool rerun, RerunFunction restart);

    void setDefaultSTMRevisionNumber(const std::string &revision);
    void setDefaultEspRevisionNumber(const std::string &revision);

    void addFlashProgressChangedCallback(ProgressChangedCallback &&callback);
    void addFlashStepStatusChangedCallback(StepStatusChangedCallback &&callback);

private:
    friend class FwUpdateDirectFlashPrivate;
    std::unique_ptr<FwUpdateDirectFlashPrivate> d;
};

} // namespace tvx::devices::tevrix::hid::feature
