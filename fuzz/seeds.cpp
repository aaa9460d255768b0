// Writes the seed corpus of the fuzzers: generated packages, manifests and
// packed images, one directory per fuzzer under the directory given.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "updatefixtures.h"

using namespace tvx::test;

namespace {

void writeSeeds(const std::filesystem::path &dir, const std::vector<Bytes> &seeds)
{
    std::filesystem::create_directories(dir);
    for (std::size_t index = 0; index < seeds.size(); ++index) {
        writeFile(dir / fmt::format("seed-{}", index), seeds[index]);
    }
}

void appendLe(Bytes &out, std::uint32_t value, int bytes)
{
    for (int index = 0; index < bytes; ++index) {
        out.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
    }
}

// The uncompressed parts of a packed image, in the layout the retarget
// fuzzer compresses and wraps itself.
Bytes packedImageParts(const ImageLayout &layout, std::uint32_t baseA, std::uint32_t baseB)
{
    Bytes parts;
    appendLe(parts, baseA, 4);
    appendLe(parts, baseB, 4);
    appendLe(parts, crc32Of(linkImage(layout, baseB)), 4);
    appendLe(parts, static_cast<std::uint32_t>(layout.sites.size()), 2);
    appendLe(parts, layout.size, 2);
    const Bytes image = linkImage(layout, baseA);
    const Bytes table = siteTable(layout.sites);
    parts.insert(parts.end(), image.begin(), image.end());
    parts.insert(parts.end(), table.begin(), table.end());
    return parts;
}

std::vector<Bytes> packedImages()
{
    const ImageLayout small{64, {{0, 0, 4}, {8, 1, 60}}, 2};
    const ImageLayout mixed{512, {{0, 0, 0}, {4, 1, 0}, {200, 0, 511}, {300, 1, 511}, {508, 0, 100}}, 3};
    return {packImage(small, 0x08020000, 0x08120000).serialize(),
            packImage(mixed, 0x08120000, 0x08020000).serialize(),
            packImage(mixed, 0x08020000, 0x08020000).serialize(),
            packImage({4, {{0, 0, 0}}, 4}, 0x1000, 0x2000).serialize(),
            packedImageParts(small, 0x08020000, 0x08120000),
            packedImageParts(mixed, 0xFFFFF000, 0x7FFFF000)};
}

std::vector<Bytes> packages(const std::filesystem::path &scratch)
{
    std::vector<ZipEntry> stored = examplePackageEntries();
    for (auto &entry : stored) {
        entry.stored = true;
    }
    const std::vector<std::vector<ZipEntry>> packageEntries = {
        examplePackageEntries(),
        stored,
        {{"manifest.json", bytesOf(R"({"images": [{"type": "STM", "file": {"file": "fw/\u00fc.bin"}}]})"), true},
         {"fw/\xC3\xBC.bin", bytesOf("image"), true}},
    };
    std::vector<Bytes> seeds;
    for (const auto &entries : packageEntries) {
        const auto path = scratch / "package.zip";
        writeZip(path, entries);
        seeds.push_back(readFile(path));
    }
    std::filesystem::remove(scratch / "package.zip");
    return seeds;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    writeSeeds(out / "retarget", packedImages());
    writeSeeds(out / "manifest", {bytesOf(exampleManifest()), bytesOf("{}"),
                                  bytesOf(R"({"version": 4294967295, "images": [{"type": "ESP", "files": [{}]}]})")});
    writeSeeds(out / "package", packages(out));
    return 0;
}
