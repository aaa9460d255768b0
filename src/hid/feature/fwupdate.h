#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvx::devices::tevrix::hid::feature {

// The firmware-update object of one device. For now it carries the records
// that the whole update subsystem shares and the manifest reader; the package
// readers that need no device live in FwUpdatePrivate (fwupdateprivate.h).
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

    // Parses the bytes of "manifest.json". Anything that is not a readable
    // manifest gives no manifest and an error line; nothing is thrown.
    static std::optional<Manifest> readManifestContent(const std::vector<char> &content);
};

using FlashDoneCallback = std::function<void(FwUpdate::Error)>;
using ProgressChangedCallback = std::function<void(const FwUpdate::Progress &)>;
using StepStatusChangedCallback = std::function<void(const FwUpdate::UpdateStepStatus &)>;
using RerunFunction = std::function<void(std::optional<FlashDoneCallback>)>;

} // namespace tvx::devices::tevrix::hid::feature
