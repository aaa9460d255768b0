#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hid/feature/fwupdate.h"
#include "hid/feature/installedimages.h"
#include "hid/report/callbacklist.h"
#include "hid/report/request/versions.h"

namespace tvx::devices::tevrix::hid::feature {

class FlashRun;
class FwUpdateABFlash;
class FwUpdateDirectFlash;
class PackageFile;

// The private part of FwUpdate: the update's entry, package checks and image
// choice, and the two flows. The package readers are static: they need no
// device and keep no state between calls.
//
// Threads: as FwUpdate. The defaults sit under a lock since the device layer
// sets them again while it re-initialises the device around the update's
// reboots; the running flag is atomic.
class FwUpdatePrivate {
public:
    // Largest entry accepted from a package. The sizes come from the archive's
    // headers, which a damaged or hostile package can set to anything; the
    // manifest is a few kilobytes, and no main or wireless-module image comes
    // near the image limit.
    static constexpr std::size_t MAX_MANIFEST_ENTRY_SIZE = std::size_t{1} << 20;
    static constexpr std::size_t MAX_IMAGE_ENTRY_SIZE = std::size_t{64} << 20;
    // Largest sum of the chosen images of one update: they are read whole
    // into memory, on the protocol thread, before anything is written, and a
    // manifest may name any number of wireless-module files.
    static constexpr std::size_t MAX_CHOSEN_IMAGES_SIZE = std::size_t{256} << 20;

    // The entries read from a package, by name.
    struct PackageEntries {
        // The content for one of the files naming the entry: a copy while a
        // later file still names it, the content itself for the last. None
        // when the entry was not read.
        std::optional<std::vector<char>> take(const std::string &name);

        struct Read {
            std::vector<char> content;
            // How many of the names asked for name this entry.
            std::size_t namings = 1;
        };
        std::unordered_map<std::string, Read> read;
        // The sum of the contents' sizes.
        std::size_t total = 0;
        // The pass stopped at an entry that would have taken the sum beyond
        // the budget; the names not met by then are not read.
        bool overBudget = false;
        // Entries not read because they declare more than an entry may hold.
        std::unordered_set<std::string> oversized;
    };

    // Content of the entry whose stored name equals entryName, read from the
    // package as a plain zip, from its first byte. Empty when the package
    // cannot be read, the entry is missing, empty, larger than its limit or
    // damaged.
    static std::vector<char> readZipFileContent(const PackageFile &package, const std::string &entryName);
    // The same for every name given, in one pass over the package: each
    // entry is read once, however often it is named, and the names are
    // looked up in constant time, so the pass costs the package's size. A
    // name whose entry cannot be read has no content. The contents together
    // stay within budget bytes.
    static PackageEntries readZipFileContents(const PackageFile &package, const std::vector<std::string> &entryNames,
                                              std::size_t budget);

    // Error::None, Error::CannotOpenFile (empty content) or Error::CrcMismatch.
    static FwUpdate::Error checkUpdateFileValidity(const FwUpdate::UpdateFile &file);

    // The standard CRC-32 (as zip and zlib compute it).
    static std::uint32_t getCrc32(const std::vector<char> &content);

    using Versions = report::request::Versions::VersionsResult;
    using RunPtr = std::shared_ptr<FlashRun>;
    using PackagePtr = std::shared_ptr<const PackageFile>;

    // The images chosen for one update; an empty member: nothing to write.
    struct Selection {
        std::optional<FwUpdate::STMUpdate> stm;
        std::optional<FwUpdate::STMUpdate> stmAb;
        std::optional<FwUpdate::ESPUpdate> esp;
        // The package's wireless-module images were matched against the
        // reader's module (the package has some, and the device names its
        // module's chip).
        bool moduleMatched = false;
    };

    template <typename Update>
    struct Extraction {
        FwUpdate::Error error = FwUpdate::Error::None;
        std::optional<Update> update;
    };

    FwUpdatePrivate(FwUpdate *owner, FwUpdate::RequestRegistry &registry, std::uint16_t stmRevisionFieldId,
                    std::optional<std::uint16_t> espRevisionFieldId, const FwUpdate::Timings &timings);
    ~FwUpdatePrivate();
    FwUpdatePrivate(const FwUpdatePrivate &) = delete;
    FwUpdatePrivate &operator=(const FwUpdatePrivate &) = delete;

    // The done callback of one update, re-runs included: called once, after
    // the success pause for Error::None, with the running flag cleared first.
    FlashDoneCallback reportingOnce(std::optional<FlashDoneCallback> &&done);

    // Steps of the entry. `flash` reports every failure through done; a
    // re-run passes the package its update opened.
    void flash(PackagePtr package, std::optional<FlashDoneCallback> &&done, bool factoryReset,
               bool allowUnsetReference, bool rerun) noexcept;
    void askVersions(const RunPtr &run, const PackagePtr &package, bool factoryReset, bool allowUnsetReference,
                     bool rerun);
    // reported: none when the device does not list its versions.
    void checkValidityAndStartFlash(const RunPtr &run, const PackagePtr &package,
                                    const std::optional<Versions> &reported, bool factoryReset,
                                    bool allowUnsetReference, bool rerun);
    FwUpdate::Error checkPackage(const PackageFile &package, const Versions &versions, bool abMode,
                                 bool factoryReset, bool allowUnsetReference, bool rerun, Selection &chosen);
    // The image the device needs of those for its main chip, its file not yet
    // read: NoMatchingStmImage (logged) when none is for the chip, nothing
    // when the device's image is current. A device in its bootloader
    // (inBootloader) needs the first image for its chip whatever it reports.
    Extraction<FwUpdate::STMUpdate> chooseSTMUpdate(const std::vector<FwUpdate::STMUpdate> &images,
                                                    const Versions &versions, bool rerun, bool inBootloader,
                                                    const char *typeName) const;
    // The same for the wireless-module set; a missing set is logged when its
    // turn comes, after the main image's checks.
    Extraction<FwUpdate::ESPUpdate> chooseESPUpdate(const FwUpdate::Manifest &manifest, const Versions &versions,
                                                    bool factoryReset) const;
    // What the device runs once the update is over: the images chosen, and
    // for a part none was chosen for, the version the device reported (the
    // one the package's images for it have). The A/B flow never writes the
    // module: its version is left out there. Nothing to check without the
    // versions the device reported.
    static InstalledImages expectedImages(const Selection &chosen, const std::optional<Versions> &reported,
                                          bool abMode);
    // The chosen image with its file's content from the entries read, or
    // the error of its validation.
    static Extraction<FwUpdate::STMUpdate> extractValidSTMUpdate(FwUpdate::STMUpdate chosen, PackageEntries &entries,
                                                                 const char *typeName, std::size_t &budget);
    static Extraction<FwUpdate::ESPUpdate> extractValidESPUpdate(FwUpdate::ESPUpdate chosen, PackageEntries &entries,
                                                                 std::size_t &budget);

    // The device's values, the defaults standing in where it holds no text.
    std::string referenceNumber() const;
    std::string stmChipName() const;
    std::string espChipName() const;
    std::string stmChipNameDefault() const;
    std::string espChipNameDefault() const;
    std::string textField(std::uint16_t fieldId, const std::string &fallback) const;

    FwUpdate *owner;
    FwUpdate::RequestRegistry &registry;
    const std::uint16_t stmRevisionFieldId;
    const std::optional<std::uint16_t> espRevisionFieldId;
    const FwUpdate::Timings timings;
    std::unique_ptr<FwUpdateDirectFlash> direct;
    std::unique_ptr<FwUpdateABFlash> ab;
    report::CallbackList<const FwUpdate::Progress &> progressListeners;
    report::CallbackList<const FwUpdate::UpdateStepStatus &> stepListeners;
    mutable std::mutex defaultsMutex;
    std::string defaultReferenceNumber;
    std::string defaultStmRevision;
    std::string defaultEspRevision;
    std::atomic<bool> running{false};
};

} // namespace tvx::devices::tevrix::hid::feature
