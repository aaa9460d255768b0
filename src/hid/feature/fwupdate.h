#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvx::devices::tevrix::hid::report {
template <typename T>
class ReportHandler;
namespace request {
class RequestReport;
}
} // namespace tvx::devices::tevrix::hid::report

namespace tvx::devices::tevrix::hid::feature {

class FwUpdatePrivate;

// The firmware-update object of one device: checks an update package against
// the device, chooses the images and hands them, with the versions the
// reader is to report once they run (InstalledImages), to the direct flow
// (through the bootloader) or to the A/B flow (into the dormant flash slot),
// which it owns; it forwards their progress and step reports to its own
// listeners.
// It also carries the records the whole update subsystem shares.
//
// Threads: built, configured and given listeners by the device layer while
// no update runs. `flash` is called on the device's task worker; the update
// goes on in completion callbacks on the protocol thread and on the thread
// that reports a reconnect, where the done callback and the listeners run.
// Destroyed only once the device's threads have stopped: the flows' hooks
// stay with the device's command objects.
class FwUpdate {
public:
    // Outcome of one update, handed to the done callback exactly once.
    enum class Error : std::int32_t {
        None = 0,
        CannotOpenFile = 1,
        InvalidPackage = 2,
        UnsupportedReferenceNumber = 3,
        CrcMismatch = 4,
        NoMatchingStmImage = 5,
        StmFlashFailed = 6,
        RebootToBootloaderFailed = 7,
        NoMatchingEspImage = 8,
        EspFlashFailed = 9,
        EspRebootFailed = 10,
        FinalRebootFailed = 11,
        TooManyDevices = 12,
        // 13 is reserved and never produced.
        RequestFailed = 14,
    };

    enum class UpdateStepType : std::int32_t {
        RebootToBootloader = 0,
        FlashStm = 1,
        RestartAfterStm = 2,
        FlashEsp = 3,
        FinalReboot = 4,
    };

    // Units are chosen by the flow that reports it.
    struct Progress {
        std::uint32_t done = 0;
        std::uint32_t total = 0;
        bool operator==(const Progress &) const = default;
    };

    struct UpdateStepStatus {
        UpdateStepType step = UpdateStepType::RebootToBootloader;
        std::optional<Progress> progress;
        bool operator==(const UpdateStepStatus &) const = default;
    };

    struct UpdateInfo {
        std::string releaseDate;
        std::uint32_t version = 0;
        std::string revision;
        bool operator==(const UpdateInfo &) const = default;
    };

    struct UpdateFile {
        std::string file; // entry name inside the package
        std::uint32_t crc32 = 0;
        std::vector<char> content; // empty until the entry is read from the package
        bool operator==(const UpdateFile &) const = default;
    };

    struct ESPUpdateFile : UpdateFile {
        std::uint32_t address = 0;
        bool operator==(const ESPUpdateFile &) const = default;
    };

    struct STMUpdate : UpdateInfo {
        std::uint32_t maxFlashSize = 0; // main images never carry one
        UpdateFile file;
        bool operator==(const STMUpdate &) const = default;
    };

    struct ESPUpdate : UpdateInfo {
        std::uint32_t maxFlashSize = 0;
        std::vector<ESPUpdateFile> files;
        bool operator==(const ESPUpdate &) const = default;
    };

    // Image lists keep package order: image selection takes the first match.
    struct Manifest {
        std::string productName;
        std::vector<std::string> supportedRefNumbers;
        std::string releaseDate;
        std::uint32_t version = 0;
        std::vector<STMUpdate> stmUpdates;
        std::vector<STMUpdate> stmAbUpdates;
        std::vector<ESPUpdate> espUpdates;
        bool operator==(const Manifest &) const = default;
    };

    // The waits of an update; the defaults are those of the real devices.
    struct Timings {
        // Between the Status requests of a boot wait.
        std::chrono::milliseconds bootWaitInterval{1000};
        // After the full LED bar, before the closing reboots of the direct flow.
        std::chrono::milliseconds closingPause{100};
        // Before a success is reported, on the reporting thread.
        std::chrono::milliseconds successPause{200};
    };

    using RequestRegistry = report::ReportHandler<report::request::RequestReport>;

    // stmRevisionFieldId and espRevisionFieldId name the data fields holding
    // the chip names; without the latter, wireless-module images are never
    // chosen.
    FwUpdate(RequestRegistry &requestRegistry, std::uint16_t stmRevisionFieldId,
             std::optional<std::uint16_t> espRevisionFieldId, const Timings &timings);
    // With the default timings.
    FwUpdate(RequestRegistry &requestRegistry, std::uint16_t stmRevisionFieldId,
             std::optional<std::uint16_t> espRevisionFieldId);
    ~FwUpdate();
    FwUpdate(const FwUpdate &) = delete;
    FwUpdate &operator=(const FwUpdate &) = delete;

    // Used while the device holds no value of its own for the field.
    void setDefaultReferenceNumber(const std::string &referenceNumber);
    void setDefaultSTMRevisionNumber(const std::string &revision);
    void SetDefaultEspRevisionNumber(const std::string &revision);

    // Listeners are never removed; they are called in the order added.
    void addFlashProgressChangedCallback(std::function<void(const Progress &)> &&callback);
    void addFlashStepStatusChangedCallback(std::function<void(const UpdateStepStatus &)> &&callback);

    // Starts an update from the package at packagePath, which is opened here,
    // once: the update reads nothing else. Its outcome reaches done exactly
    // once (a path naming nothing, a FIFO, a socket or a device on the
    // calling thread, everything else later on the device's threads; a
    // success after the success pause). False, with nothing sent and done
    // not called, while an update of this device is still running: its
    // outcome has not been reported yet.
    bool flash(const std::string &packagePath, std::optional<std::function<void(Error)>> &&done, bool factoryReset,
               bool allowUnsetReference);
    // True from an accepted `flash` until its outcome is reported.
    bool updateRunning() const;

    // Parses the bytes of "manifest.json". Anything that is not a readable
    // manifest gives no manifest and an error line; nothing is thrown.
    static std::optional<Manifest> readManifestContent(const std::vector<char> &content);

private:
    friend class FwUpdatePrivate;
    std::unique_ptr<FwUpdatePrivate> d;
};

using FlashDoneCallback = std::function<void(FwUpdate::Error)>;
using ProgressChangedCallback = std::function<void(const FwUpdate::Progress &)>;
using StepStatusChangedCallback = std::function<void(const FwUpdate::UpdateStepStatus &)>;
using RerunFunction = std::function<void(std::optional<FlashDoneCallback>)>;

} // namespace tvx::devices::tevrix::hid::feature
