#pragma once

// Builds update packages and packed images for the update tests and for the
// fuzzers' seed corpus, so that every package a test reads is generated.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::test {

using Bytes = std::vector<char>;

Bytes bytesOf(std::string_view text);

// Names the cases of a parameterised test after the "name" member of each case.
struct CaseName {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo &param) const
    {
        return std::string(param.param.name);
    }
};

// Lets the cases print as their name too, in test output and in the test names
// CTest shows. Google Test finds PrintTo only beside the case types, so each
// test file expands this in the namespace that holds its cases.
#define TVX_PRINT_CASES_BY_NAME                                                                                        \
    template <typename Case>                                                                                           \
        requires requires(const Case &c) { c.name; }                                                                   \
    void PrintTo(const Case &c, std::ostream *os)                                                                      \
    {                                                                                                                  \
        *os << c.name;                                                                                                 \
    }
Bytes readFile(const std::filesystem::path &path);
void writeFile(const std::filesystem::path &path, const Bytes &content);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Leaves the file of a UNIX socket at path, as binding one does.
void putSocketFile(const std::filesystem::path &path);

// ---- packages ---------------------------------------------------------------

struct ZipEntry {
    std::string name; // written as UTF-8 and flagged so
    Bytes content;
    bool stored = false; // stored as is rather than deflated
};

// Writes a zip with libarchive's writer, entries in the order given.
void writeZip(const std::filesystem::path &path, const std::vector<ZipEntry> &entries);

// Sets the uncompressed size that every local and central header of the named
// entry declares, as a damaged or hostile package would.
void patchDeclaredSize(Bytes &zip, std::string_view entryName, std::uint32_t size);

// Offset of the first data byte of the first entry of a zip.
std::size_t firstEntryDataOffset(const Bytes &zip);

// The bytes wrapped as a gzip file.
Bytes gzipBytes(const Bytes &content);

// A manifest text with one image of each type, naming the files of
// examplePackageEntries().
std::string exampleManifest();
std::vector<ZipEntry> examplePackageEntries();

// ---- packed images ----------------------------------------------------------

// One relocation site of a test image: at offset, kind 0 holds the address
// base + target as a word, kind 1 a Thumb-2 MOVT whose immediate is the upper
// half of that address.
struct Relocation {
    std::uint32_t offset = 0;
    std::uint32_t kind = 0;
    std::int64_t target = 0;
};

struct ImageLayout {
    std::uint32_t size = 0;
    std::vector<Relocation> sites; // in ascending offset order
    std::uint32_t fillSeed = 1;    // pseudo-random filler between the sites
};

// The plain image as linked for base: filler plus every site's bytes.
Bytes linkImage(const ImageLayout &layout, std::uint32_t base);

Bytes zlibCompress(const Bytes &content);
Bytes leb128(std::uint32_t value);
// The uncompressed site table of the layout: one LEB128 number per site.
Bytes siteTable(const std::vector<Relocation> &sites);

// All header fields of a packed image, written as they stand; the header CRC
// is computed unless headerCrc is set.
struct PackedImage {
    std::array<char, 8> magic{'T', 'V', 'X', 'R', 'E', 'T', 'G', 'T'};
    std::uint16_t formatVersion = 1;
    std::uint16_t reserved = 0;
    std::uint32_t headerSize = 52;
    std::uint32_t baseA = 0;
    std::uint32_t imageSize = 0;
    std::uint32_t imageCrcA = 0;
    std::uint32_t packedImageSize = 0;
    std::uint32_t baseB = 0;
    std::uint32_t imageCrcB = 0;
    std::uint32_t siteCount = 0;
    std::uint32_t packedSiteTableSize = 0;
    std::optional<std::uint32_t> headerCrc;
    Bytes compressedImage;
    Bytes compressedSites;

    // Replaces the compressed image and the fields that describe it.
    void setImage(const Bytes &image);
    // Replaces the compressed site table and the two fields that describe it.
    void setSiteTable(const Bytes &table, std::uint32_t count);
    Bytes serialize() const;
};

// A consistent packed image of the layout linked for baseA, movable to baseB.
PackedImage packImage(const ImageLayout &layout, std::uint32_t baseA, std::uint32_t baseB);

std::uint32_t crc32Of(const Bytes &content);

} // namespace tvx::test
