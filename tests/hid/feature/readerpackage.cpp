/*
 * Turns a PackageContents description into a zip archive for the update tests. readerPackage()
 * fills the description with defaults, a test may then alter it, and write() asks entries() for
 * the files, which puts the text from manifest() first. Nothing is cached, so a change shows in
 * the next write; the exception is a file's crc32, a stored value that checksumFiles() sets and
 * later edits leave stale. writeBeyondChosenImagesLimit() goes round write() and swaps entries
 * itself, because its manifest names one file several times.
 */
#include "readerpackage.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "flashslotfirmware.h"
#include "hid/feature/fwupdateprivate.h"
#include "virtualdevice.h"

namespace tvx::test {

namespace {

// Bytes that differ from block to block, so a misplaced block shows.
Bytes imageBytes(std::size_t size, std::uint32_t seed)
{
    Bytes bytes(size);
    std::uint32_t state = seed;
    for (auto &byte : bytes) {
        // The unsigned arithmetic wraps at 2^32 by definition, so a seed gives the same bytes on
        // every platform. Only the top byte of the state is used, as the low bits of such a
        // generator repeat after short periods.
        state = state * 1664525U + 1013904223U;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

} // namespace

// The match is exact and case-sensitive; an empty or unknown name gives nullopt.
std::optional<UpdateFlow> updateFlowFromName(std::string_view name)
{
    if (name == "direct") {
        return UpdateFlow::Direct;
    }
    if (name == "ab") {
        return UpdateFlow::AB;
    }
    return std::nullopt;
}

// The pointer leads into the images vector, so adding or removing an image can invalidate it.
PackageImage *PackageContents::image(std::string_view type)
{
    const auto it = std::find_if(images.begin(), images.end(), [&](const PackageImage &i) { return i.type == type; });
    return it == images.end() ? nullptr : &*it;
}

// Takes out every image of the type, not just the first that image() would find, and does nothing
// if there is none.
void PackageContents::remove(std::string_view type)
{
    std::erase_if(images, [&](const PackageImage &i) { return i.type == type; });
}

// Call this after the last change to a file's content, since the sums are not kept up to date.
void PackageContents::checksumFiles()
{
    for (auto &image : images) {
        for (auto &file : image.files) {
            file.crc32 = crc32Of(file.content);
        }
    }
}

std::string PackageContents::manifest() const
{
    using Json = nlohmann::ordered_json;
    Json imageList = Json::array();
    for (const auto &image : images) {
        Json element{{"type", image.type}, {"revision", image.revision}, {"version", image.version}};
        if (!image.releaseDate.empty()) {
            element["releaseDate"] = image.releaseDate;
        }
        auto fileObject = [](const PackageImage::File &file) {
            Json object{{"file", file.name}};
            // Tests for presence, not value, so a CRC of 0 is still written.
            if (file.crc32) {
                object["crc32"] = *file.crc32;
            }
            return object;
        };
        // An ESP image lists all its files with addresses, even as an empty array. Any other type
        // writes its first file only, as a single object, and leaves the key out when it has none.
        if (image.type == "ESP") {
            if (image.maxFlashSize) {
                element["maxFlashSize"] = *image.maxFlashSize;
            }
            Json files = Json::array();
            for (const auto &file : image.files) {
                Json object = fileObject(file);
                object["address"] = file.address;
                files.push_back(object);
            }
            element["files"] = files;
        } else if (!image.files.empty()) {
            element["file"] = fileObject(image.files.front());
        }
        imageList.push_back(element);
    }
    const Json document{{"productName", "Tevrix reader"},
                        {"supportedRefNumbers", refNumbers},
                        {"version", 1},
                        {"releaseDate", "2026-11-02"},
                        {"images", imageList}};
    return document.dump(2);
}

std::vector<ZipEntry> PackageContents::entries() const
{
    std::vector<ZipEntry> entries{{"manifest.json", bytesOf(manifest())}};
    std::set<std::string> written;
    for (const auto &image : images) {
        for (const auto &file : image.files) {
            // Names are compared across all images; when two files share one, the first content is
            // kept and the later one is dropped.
            if (written.insert(file.name).second) {
                entries.push_back({file.name, file.content});
            }
        }
    }
    return entries;
}

void PackageContents::write(const std::filesystem::path &path) const { writeZip(path, entries()); }

// The package is taken by value, so the caller's stays as it was. It must hold an ESP image, as
// the pointer from image() is used unchecked.
void writeBeyondChosenImagesLimit(PackageContents package, const std::filesystem::path &path)
{
    using tvx::devices::tevrix::hid::feature::FwUpdatePrivate;
    static_assert(4 * FwUpdatePrivate::MAX_IMAGE_ENTRY_SIZE == FwUpdatePrivate::MAX_CHOSEN_IMAGES_SIZE);
    const PackageImage::File large{"esp/large.bin", {}, 0, std::nullopt};
    package.image("ESP")->files = {large, large, large, large, {"esp/one.bin", {}, 0, std::nullopt}};
    auto entries = package.entries();
    // Drops the empty placeholders that entries() made from the file list; the real contents
    // follow under the same names.
    std::erase_if(entries, [](const ZipEntry &e) { return e.name.rfind("esp/", 0) == 0; });
    entries.push_back({"esp/large.bin", Bytes(FwUpdatePrivate::MAX_IMAGE_ENTRY_SIZE, 'x'), true});
    entries.push_back({"esp/one.bin", Bytes(1, 'y')});
    writeZip(path, entries);
}

std::uint32_t readerPackageStmVersion() { return VirtualDevice::updatedVersions()[1]; }

std::uint32_t readerPackageEspVersion() { return VirtualDevice::updatedVersions()[3]; }

PackageContents readerPackage(ReaderKind kind, UpdateFlow flow)
{
    PackageContents package;
    package.refNumbers = {VirtualDevice::referenceNumber(kind)};
    PackageImage main;
    main.revision = VirtualDevice::kStmRevision;
    main.version = readerPackageStmVersion();
    main.releaseDate = "2026-10-30";
    if (flow == UpdateFlow::Direct) {
        main.type = "STM";
        main.files = {{"stm/app.bin", imageBytes(1000, 11), 0, std::nullopt}};
    } else {
        // Linked for the first application slot, movable to the second.
        const auto slots = VirtualFlashSlots::defaultSlots();
        // Each site gives its offset, its kind and the place it points to, counted from the
        // image's base: the word at 16 refers to byte 64 of whichever slot the image is linked
        // for.
        const ImageLayout layout{2048, {{16, 0, 64}, {128, 1, 1024}, {1500, 0, 2000}}, 5};
        main.type = "STM_AB";
        main.files = {{"stm/app.tvxr", packImage(layout, slots[1].address, slots[2].address).serialize(), 0,
                       std::nullopt}};
    }
    PackageImage module;
    module.type = "ESP";
    module.revision = VirtualDevice::kEspRevision;
    module.version = readerPackageEspVersion();
    module.maxFlashSize = 0x100000;
    // The files do not overlap: 300 bytes from 0x0 end at 0x12C, well below 0x10000. Separate
    // seeds keep their contents distinct, so a mix-up shows.
    module.files = {{"esp/boot.bin", imageBytes(300, 21), 0x0, std::nullopt},
                    {"esp/app.bin", imageBytes(700, 31), 0x10000, std::nullopt}};
    package.images = {main, module};
    return package;
}

} // namespace tvx::test
