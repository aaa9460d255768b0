/*
 * Makes the test data for update packages in memory and writes it to disk as needed. An
 * ImageLayout is linked once per base address by linkImage; packImage compresses the first result,
 * keeps only the CRC of the second, adds the site table and leaves serialize to lay out the
 * header. Those bytes become zip entries that writeZip hands to libarchive. The failures tested
 * for end in check, which throws, so a test stops at a broken fixture instead of running on with
 * it.
 */
#include "updatefixtures.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <zlib.h>

namespace tvx::test {

namespace {

void check(bool ok, std::string_view what)
{
    if (!ok) {
        throw std::runtime_error(std::string(what));
    }
}

// Stores the low byte first whatever the host's byte order, so 0x1234 becomes 34 12. The two bytes
// must already exist in out: operator[] doesn't grow or check it.
void putLe16(Bytes &out, std::size_t at, std::uint16_t value)
{
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>(value >> 8);
}

void putLe32(Bytes &out, std::size_t at, std::uint32_t value)
{
    putLe16(out, at, static_cast<std::uint16_t>(value & 0xFFFF));
    putLe16(out, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Grows the buffer first, since putLe16 only overwrites, then fills the two new bytes at the end.
void appendLe16(Bytes &out, std::uint16_t value)
{
    out.resize(out.size() + 2);
    putLe16(out, out.size() - 2, value);
}

void appendLe32(Bytes &out, std::uint32_t value)
{
    out.resize(out.size() + 4);
    putLe32(out, out.size() - 4, value);
}

// Each char passes through uint8_t because a plain char of 0x80 or more may be negative and would
// sign-extend over the other byte. The bytes F0 01 thus give 0x01F0.
std::uint16_t le16At(const Bytes &in, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(in[at]) | static_cast<std::uint8_t>(in[at + 1]) << 8);
}

// Deleters for unique_ptr, so that a check that throws halfway through writeZip still releases the
// libarchive objects.
struct ArchiveWriteFree {
    void operator()(archive *writer) const noexcept { archive_write_free(writer); }
};
struct EntryFree {
    void operator()(archive_entry *entry) const noexcept { archive_entry_free(entry); }
};

// zlib's deflate with the given window bits (15: zlib format, 31: gzip).
Bytes deflateWith(const Bytes &content, int windowBits)
{
    z_stream stream{};
    // This is the function behind the deflateInit2 macro. The version and struct size let zlib
    // refuse a header that doesn't match the library.
    check(deflateInit2_(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                        static_cast<int>(sizeof(z_stream))) == Z_OK,
          "deflateInit2");
    // deflateBound gives the worst-case size, so the single Z_FINISH call below has room to
    // complete without a loop.
    Bytes out(deflateBound(&stream, content.size()) + 32);
    // zlib's next_in isn't const by default; deflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // The stream is released before the status is checked, so a throw doesn't leak its state.
    // total_out sits in the struct itself and can still be read afterwards.
    deflateEnd(&stream);
    check(status == Z_STREAM_END, "deflate");
    out.resize(stream.total_out);
    return out;
}

} // namespace

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    check(in.good(), "cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path &path, const Bytes &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(out.good(), "cannot write " + path.string());
}

TempDir::TempDir()
{
    // mkdtemp replaces the six X in place, so it needs a writable string, and m_path is taken only
    // once the name is final.
    std::string pattern = (std::filesystem::temp_directory_path() / "tvx-update-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // With an error_code remove_all reports failure without throwing a filesystem error, which
    // must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void putSocketFile(const std::filesystem::path &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // Strictly less than the array size leaves room for the terminating zero. string::copy writes
    // none; it comes from the zero-initialised address.
    check(name.size() < sizeof address.sun_path, "socket path too long");
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    check(socket >= 0, "socket");
    // The result is kept rather than checked at once, so that the descriptor is closed before a
    // failure throws. A path that already exists makes bind fail.
    const bool bound = bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(socket); // the file stays
    check(bound, "bind");
}

void writeZip(const std::filesystem::path &path, const std::vector<ZipEntry> &entries)
{
    const std::unique_ptr<archive, ArchiveWriteFree> writer(archive_write_new());
    check(writer != nullptr, "archive_write_new");
    check(archive_write_set_format_zip(writer.get()) == ARCHIVE_OK, "zip format");
    check(archive_write_set_options(writer.get(), "zip:hdrcharset=UTF-8") == ARCHIVE_OK, "hdrcharset");
    check(archive_write_open_filename(writer.get(), path.c_str()) == ARCHIVE_OK, "open for writing");
    for (const auto &item : entries) {
        // libarchive applies the compression choice to the entries that follow, so it is set anew
        // for each item and before that item's header is written.
        if (item.stored) {
            archive_write_zip_set_compression_store(writer.get());
        } else {
            archive_write_zip_set_compression_deflate(writer.get());
        }
        const std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname_utf8(entry.get(), item.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
        // ARCHIVE_WARN is negative but milder than ARCHIVE_FAILED and ARCHIVE_FATAL, so this
        // accepts warnings and throws on real failures.
        check(archive_write_header(writer.get(), entry.get()) >= ARCHIVE_WARN, "write header");
        if (!item.content.empty()) {
            check(archive_write_data(writer.get(), item.content.data(), item.content.size()) ==
                      static_cast<la_ssize_t>(item.content.size()),
                  "write data");
        }
    }
    // Closing writes the central directory. It is done explicitly because the deleter would
    // discard an error from it.
    check(archive_write_close(writer.get()) == ARCHIVE_OK, "close");
}

void patchDeclaredSize(Bytes &zip, std::string_view entryName, std::uint32_t size)
{
    // Local header: size at 22, name length at 26, name at 30.
    // Central header: size at 24, name length at 28, name at 46.
    struct Layout {
        std::string_view signature;
        std::size_t sizeAt, nameLengthAt, nameAt;
    };
    const Layout layouts[] = {{"PK\3\4", 22, 26, 30}, {"PK\1\2", 24, 28, 46}};
    int patched = 0;
    for (const auto &layout : layouts) {
        // The search goes byte by byte instead of following the headers. The bound keeps the whole
        // fixed part of a header inside the buffer, so the length and size fields can be read; a
        // buffer shorter than that ends the loop at once.
        for (std::size_t at = 0; at + layout.nameAt <= zip.size(); ++at) {
            if (std::memcmp(zip.data() + at, layout.signature.data(), 4) != 0) {
                continue;
            }
            const std::size_t nameLength = le16At(zip, at + layout.nameLengthAt);
            // The end of the name is checked before the view is formed, because a chance signature
            // inside compressed data can bring any length with it. Comparing the name then filters
            // out such matches.
            if (at + layout.nameAt + nameLength <= zip.size() &&
                std::string_view(zip.data() + at + layout.nameAt, nameLength) == entryName) {
                putLe32(zip, at + layout.sizeAt, size);
                ++patched;
            }
        }
    }
    // A complete entry has one local and one central header, so fewer than two patches means the
    // name is absent or the zip incomplete.
    check(patched >= 2, "entry headers not found");
}

std::size_t firstEntryDataOffset(const Bytes &zip)
{
    check(zip.size() >= 30 && std::memcmp(zip.data(), "PK\3\4", 4) == 0, "no local header");
    // The fixed header is 30 bytes, followed by the name and the extra field, whose lengths stand
    // at 26 and 28. A 13-byte name and a 9-byte extra field give 52.
    return 30 + std::size_t{le16At(zip, 26)} + le16At(zip, 28);
}

Bytes gzipBytes(const Bytes &content) { return deflateWith(content, 31); }

std::string exampleManifest()
{
    return R"({
  "productName": "Ovra 96",
  "supportedRefNumbers": ["4010-96", "4010-97"],
  "version": 30201,
  "releaseDate": "2026-11-02",
  "images": [
    {"type": "STM", "revision": "STM32F411CE", "version": 302, "releaseDate": "2026-10-30",
     "file": {"file": "stm/app.bin", "crc32": 0}},
    {"type": "STM_AB", "revision": "STM32H563", "version": 303,
     "file": {"file": "stm/app.tvxr", "crc32": 0}},
    {"type": "ESP", "revision": "ESP32S3", "version": 17, "maxFlashSize": 8388608,
     "files": [{"file": "esp/boot.bin", "crc32": 0, "address": 0},
               {"file": "esp/app.bin", "crc32": 0, "address": 65536}]}
  ]
})";
}

std::vector<ZipEntry> examplePackageEntries()
{
    // Both main images come from this one layout, so they differ only at its two sites. The word
    // at 16 is 0x08000020 in the plain image and 0x08020020 in the packed one as linked for its
    // first base.
    ImageLayout layout{256, {{16, 0, 32}, {64, 1, 128}}, 7};
    return {{"manifest.json", bytesOf(exampleManifest())},
            {"stm/app.bin", linkImage(layout, 0x08000000), true},
            {"stm/app.tvxr", packImage(layout, 0x08020000, 0x08120000).serialize()},
            {"esp/boot.bin", bytesOf("esp boot image")},
            {"esp/app.bin", Bytes(300, 'e')}};
}

Bytes linkImage(const ImageLayout &layout, std::uint32_t base)
{
    Bytes image(layout.size);
    // The filler depends on seed and size alone, never on base. Two links of one layout therefore
    // differ only at the sites, which is what makes an image movable by its site table. The 32-bit
    // state wraps by design of unsigned arithmetic.
    std::uint32_t state = layout.fillSeed;
    for (auto &byte : image) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<char>(state >> 24);
    }
    for (const auto &site : layout.sites) {
        // Both kinds occupy four bytes. The sum is made in 64 bits so that an offset near the
        // 32-bit limit can't wrap and pass.
        check(std::uint64_t{site.offset} + 4 <= image.size(), "site outside the image");
        // target is signed and 64 bits wide, so an address below base works: 0x08020000 with
        // target -4 gives 0x0801FFFC.
        const auto address = static_cast<std::uint32_t>(base + site.target);
        if (site.kind == 0) {
            putLe32(image, site.offset, address);
        } else {
            // MOVT r5, #imm16: imm4 and i in the first halfword, imm3 and imm8 in the second.
            const std::uint32_t imm = address >> 16;
            // For address 0x08120080 the immediate is 0x0812: imm4 is 0 and i is 1, giving 0xF6C0
            // here, while imm3 is 0 and imm8 is 0x12, giving 0x0512 below. Each halfword is
            // little-endian, the first at the lower address.
            putLe16(image, site.offset, static_cast<std::uint16_t>(0xF2C0U | (imm >> 12) | ((imm >> 11) & 1U) << 10));
            putLe16(image, site.offset + 2,
                    static_cast<std::uint16_t>(0x0500U | ((imm >> 8) & 7U) << 12 | (imm & 0xFFU)));
        }
    }
    return image;
}

Bytes zlibCompress(const Bytes &content) { return deflateWith(content, 15); }

// Emits seven bits at a time, lowest first, with the top bit set on every byte but the last: 300
// becomes AC 02. The do loop makes 0 yield one byte, and a 32-bit value takes at most five.
Bytes leb128(std::uint32_t value)
{
    Bytes out;
    do {
        auto byte = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        if (value != 0) {
            byte |= 0x80;
        }
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
    return out;
}

Bytes siteTable(const std::vector<Relocation> &sites)
{
    Bytes table;
    std::uint32_t previous = 0;
    for (const auto &site : sites) {
        // Each number holds the distance from the previous site, shifted left, with the kind in
        // the lowest bit. Sites at 16 (kind 0) and 64 (kind 1) give 32 and 97, so the bytes 20 61.
        // Offsets must ascend or the unsigned difference wraps, and a kind above 1 would spill
        // into the distance.
        const Bytes number = leb128((site.offset - previous) << 1 | site.kind);
        table.insert(table.end(), number.begin(), number.end());
        previous = site.offset;
    }
    return table;
}

void PackedImage::setImage(const Bytes &image)
{
    imageSize = static_cast<std::uint32_t>(image.size());
    // The CRC is taken over the plain image, whereas packedImageSize counts compressed bytes.
    // imageCrcB is not touched, as this method can't know the image for the other base.
    imageCrcA = crc32Of(image);
    compressedImage = zlibCompress(image);
    packedImageSize = static_cast<std::uint32_t>(compressedImage.size());
}

void PackedImage::setSiteTable(const Bytes &table, std::uint32_t count)
{
    compressedSites = zlibCompress(table);
    packedSiteTableSize = static_cast<std::uint32_t>(compressedSites.size());
    // The count comes from the caller and isn't compared with the table, so the two can be made to
    // disagree.
    siteCount = count;
}

Bytes PackedImage::serialize() const
{
    // The order here is the file format: 8 bytes of magic, two 16-bit fields, nine 32-bit fields
    // and the CRC make 52, the default headerSize.
    Bytes out(magic.begin(), magic.end());
    appendLe16(out, formatVersion);
    appendLe16(out, reserved);
    for (const std::uint32_t field : {headerSize, baseA, imageSize, imageCrcA, packedImageSize, baseB, imageCrcB,
                                      siteCount, packedSiteTableSize}) {
        appendLe32(out, field);
    }
    // The argument is computed before appendLe32 grows the buffer, so the CRC covers exactly the
    // 48 bytes before it.
    appendLe32(out, headerCrc.value_or(crc32Of(out)));
    out.insert(out.end(), compressedImage.begin(), compressedImage.end());
    out.insert(out.end(), compressedSites.begin(), compressedSites.end());
    return out;
}

PackedImage packImage(const ImageLayout &layout, std::uint32_t baseA, std::uint32_t baseB)
{
    PackedImage packed;
    packed.baseA = baseA;
    packed.baseB = baseB;
    // The image for baseB is linked only for its CRC. It is what moving the stored image from
    // baseA to baseB has to reproduce.
    packed.imageCrcB = crc32Of(linkImage(layout, baseB));
    packed.setImage(linkImage(layout, baseA));
    packed.setSiteTable(siteTable(layout.sites), static_cast<std::uint32_t>(layout.sites.size()));
    return packed;
}

// Starts from zlib's initial value 0, so empty content gives 0.
std::uint32_t crc32Of(const Bytes &content)
{
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef *>(content.data()), static_cast<uInt>(content.size())));
}

} // namespace tvx::test
