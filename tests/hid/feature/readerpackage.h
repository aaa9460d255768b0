#pragma once

// Update packages for virtual readers: a description a test can change
// before it is written, and the package that updates a reader of a kind with
// its default values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commandfirmware.h"
#include "updatefixtures.h"

namespace tvx::test {

enum class UpdateFlow {
    Direct, // through the bootloader
    AB,     // into the dormant flash slot
};

std::optional<UpdateFlow> updateFlowFromName(std::string_view name);

// One image element of a manifest and the files it brings.
struct PackageImage {
    struct File {
        std::string name;
        Bytes content;
        std::uint32_t address = 0; // wireless-module files only
        std::optional<std::uint32_t> crc32;
    };

    std::string type; // "STM", "STM_AB" or "ESP"
    std::string revision;
    std::uint32_t version = 0;
    std::string releaseDate;
    std::vector<File> files; // a main image has exactly one
    std::optional<std::uint32_t> maxFlashSize;
};

struct PackageContents {
    std::vector<std::string> refNumbers;
    std::vector<PackageImage> images;

    // The first image of the type, or null.
    PackageImage *image(std::string_view type);
    void remove(std::string_view type);

    // Gives every file the CRC-32 of its content, as the library checks it.
    void checksumFiles();

    std::string manifest() const;
    // The manifest, then each file once, in the order first named.
    std::vector<ZipEntry> entries() const;
    void write(const std::filesystem::path &path) const;
};

// The package that updates a virtual reader of the kind, as it reports by
// default, through the flow: a main image ("STM", or for the A/B flow a
// packed "STM_AB" image movable between the default flash slots) and a
// wireless-module set of two files, each one version above the reader's.
PackageContents readerPackage(ReaderKind kind, UpdateFlow flow);

// Writes the package with a wireless-module set whose files add up to one
// byte more than an update reads of the images it chose: one entry of the
// largest size an entry may have, named four times, and a file of one byte.
void writeBeyondChosenImagesLimit(PackageContents package, const std::filesystem::path &path);

// The versions the package brings, as the reader reports them afterwards.
std::uint32_t readerPackageStmVersion();
std::uint32_t readerPackageEspVersion();

} // namespace tvx::test
