#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hid/feature/fwupdate.h"
#include "hid/feature/installedimages.h"

namespace tvx::devices::tevrix::hid::feature {

class FwUpdateABFlashPrivate;

// Installs a main image on a device whose application runs from either of two
// flash slots: while it runs from the active slot, the packed image is moved
// to the dormant slot's address, written there and checked, the slots are
// prepared for the next reboot, the device reboots once, and the flow checks
// that it now runs from the written slot and runs the image the update
// expects (InstalledImages). A run is a chain of continuations,
// one request at a time; its outcome is one Error for the done callback.
//
// Threads: built by FwUpdate while no update runs; `execute` on the thread
// that chose the image; every later step in a completion callback: on the
// protocol thread, after the reboot on the thread that reports the reconnect.
// The slot write's progress hook runs on the protocol thread. One run at a
// time. The hook its constructor leaves with the `Flash` command refers to
// the object, so it is destroyed only after the device's threads have stopped.
class FwUpdateABFlash {
public:
    struct ValidUpdates {
        std::optional<FwUpdate::STMUpdate> stmAb;
        // What the reader runs after the reboot, the image above included;
        // checked only when the run reboots the reader.
        InstalledImages installed;
    };

    explicit FwUpdateABFlash(FwUpdate::RequestRegistry &requestRegistry);
    ~FwUpdateABFlash();
    FwUpdateABFlash(const FwUpdateABFlash &) = delete;
    FwUpdateABFlash &operator=(const FwUpdateABFlash &) = delete;

    // Starts a run and returns once its first request is issued; without an
    // image it reports Error::None at once. The package path is carried for
    // the caller and not consulted.
    void execute(ValidUpdates updates, const std::string &packagePath, std::optional<FlashDoneCallback> done);

    void addFlashProgressChangedCallback(ProgressChangedCallback &&callback);
    void addFlashStepStatusChangedCallback(StepStatusChangedCallback &&callback);

private:
    friend class FwUpdateABFlashPrivate;
    std::unique_ptr<FwUpdateABFlashPrivate> d;
};

} // namespace tvx::devices::tevrix::hid::feature
