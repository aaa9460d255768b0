/*
 * Unpacks a firmware image that can run at either of two base addresses. applyRetarget checks the
 * slot and the header first, then inflates the image and checks it against CRC A. For base A that
 * image is the result; for base B relocateToB inflates the site table, walks it once to check it
 * and once more to let Relocator patch the image, and then checks CRC B. Each step relies on the
 * ones before it, and a failure returns a result without an image.
 */
#include "hid/feature/retarget.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#define ZLIB_CONST
#include <zlib.h>

#include "hid/feature/checksum.h"
#include "hid/report/logging.h"

namespace tvx::devices::tevrix::hid::feature {

namespace {

constexpr std::string_view MAGIC = "TVXRETGT";
constexpr std::uint32_t HEADER_SIZE = 52;
// Everything before the stored CRC, which takes the last four bytes: 48 + 4 = 52.
constexpr std::size_t HEADER_CRC_COVERS = 48;
constexpr std::uint16_t FORMAT_VERSION = 1;
constexpr std::size_t INFLATE_FIRST_OUTPUT = 64;
// Five groups of 7 bits give 35 bits, enough for any 32-bit number. The 64-bit type also keeps the
// product with the site count in relocateToB from wrapping.
constexpr std::uint64_t MAX_LEB128_BYTES = 5;
constexpr std::uint64_t MAX_OFFSET = std::numeric_limits<std::uint32_t>::max();

// Example: the bytes 34 12 give 0x1234. The cast through uint8_t keeps a char of 0x80 or more from
// being sign-extended over the upper byte. There is no range check; the caller must have made sure
// that at + 1 lies inside the span.
std::uint16_t readLe16(std::span<const char> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

std::uint32_t readLe32(std::span<const char> bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(readLe16(bytes, at)) | static_cast<std::uint32_t>(readLe16(bytes, at + 2)) << 16;
}

void writeLe16(std::span<char> bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void writeLe32(std::span<char> bytes, std::size_t at, std::uint32_t value)
{
    writeLe16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
    writeLe16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

struct PackedHeader {
    std::uint16_t formatVersion = 0;
    std::uint16_t reserved = 0;
    std::uint32_t headerSize = 0;
    std::uint32_t baseA = 0;
    std::uint32_t imageSize = 0;
    std::uint32_t imageCrcA = 0;
    std::uint32_t packedImageSize = 0;
    std::uint32_t baseB = 0;
    std::uint32_t imageCrcB = 0;
    std::uint32_t siteCount = 0;
    std::uint32_t packedSiteTableSize = 0;
    std::uint32_t headerCrc = 0;

    // bytes holds at least HEADER_SIZE bytes.
    static PackedHeader read(std::span<const char> bytes)
    {
        // The values go to the members by position, so the order here must stay that of the
        // declarations. Reading starts at offset 8, behind the eight magic bytes.
        return {readLe16(bytes, 8),  readLe16(bytes, 10), readLe32(bytes, 12), readLe32(bytes, 16),
                readLe32(bytes, 20), readLe32(bytes, 24), readLe32(bytes, 28), readLe32(bytes, 32),
                readLe32(bytes, 36), readLe32(bytes, 40), readLe32(bytes, 44), readLe32(bytes, 48)};
    }
};

// A zlib inflate stream that is ended with its owner.
class InflateStream {
public:
    InflateStream() { m_ready = inflateInit_(&m_stream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) == Z_OK; }
    ~InflateStream()
    {
        if (m_ready) {
            inflateEnd(&m_stream);
        }
    }
    // A copy would share zlib's internal state, and both owners would end it.
    InflateStream(const InflateStream &) = delete;
    InflateStream &operator=(const InflateStream &) = delete;

    bool ready() const { return m_ready; }
    z_stream &stream() { return m_stream; }

private:
    z_stream m_stream{};
    bool m_ready = false;
};

// zlib counts its buffers in uInt, which can be narrower than size_t; a larger buffer is handed
// over in several pieces.
uInt clampToUInt(std::size_t count)
{
    return static_cast<uInt>(std::min<std::size_t>(count, std::numeric_limits<uInt>::max()));
}

// Inflates one zlib stream into out, never producing more than limit bytes:
// the buffer grows by doubling only as far as real output needs, so a stream
// cannot claim more memory than the limit. 0, or InflateFailed on any fault.
int inflateZlib(std::span<const char> data, std::vector<char> &out, std::uint64_t limit)
{
    // A limit of 0 comes from a header with image size 0 or site count 0 and leaves no room for
    // output.
    if (limit == 0) {
        return RetargetResult::InflateFailed;
    }
    InflateStream inflater;
    if (!inflater.ready()) {
        return RetargetResult::InflateFailed;
    }
    z_stream &stream = inflater.stream();
    out.assign(static_cast<std::size_t>(std::min<std::uint64_t>(limit, INFLATE_FIRST_OUTPUT)), 0);
    std::size_t produced = 0;
    for (;;) {
        // New input is handed over only once the last piece is used up, because setting next_in
        // earlier would drop the bytes zlib has not read yet.
        if (stream.avail_in == 0 && !data.empty()) {
            const uInt chunk = clampToUInt(data.size());
            stream.next_in = reinterpret_cast<const Bytef *>(data.data());
            stream.avail_in = chunk;
            data = data.subspan(chunk);
        }
        // Never 0: the buffer starts with at least one byte and is enlarged below as soon as it is
        // full. The output pointer is set anew each round because a resize may move the buffer.
        const uInt room = clampToUInt(out.size() - produced);
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
        stream.avail_out = room;
        const int status = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (status == Z_STREAM_END) {
            out.resize(produced);
            return RetargetResult::Success;
        }
        // Z_BUF_ERROR here means the input ran out before the stream ended.
        if (status != Z_OK) {
            return RetargetResult::InflateFailed;
        }
        // The buffer is full and the stream has not ended. With a limit of 200 the sizes run 64,
        // 128, 200; a stream that still goes on after that fails.
        if (produced == out.size()) {
            if (out.size() >= limit) {
                return RetargetResult::InflateFailed;
            }
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{out.size()} * 2, limit)));
        }
    }
}

// A site is a byte offset into the image and what to patch there: kind 0 is a whole 32-bit
// address, kind 1 the upper half held in an instruction.
struct Site {
    std::uint64_t offset = 0;
    std::uint32_t kind = 0;
};

// The inflated site table: exactly siteCount unsigned LEB128 numbers, each a
// kind bit and the distance from the previous site.
class SiteTable {
public:
    // Only a view is kept, so the inflated table must outlive this object.
    SiteTable(std::span<const char> table, std::uint32_t siteCount) : m_table(table), m_siteCount(siteCount) {}

    // Hands every site to visit in table order; false at the first fault of
    // the table or the first site that visit refuses.
    template <typename Visit>
    bool forEach(Visit &&visit) const
    {
        std::size_t position = 0;
        std::uint64_t offset = 0;
        for (std::uint32_t index = 0; index < m_siteCount; ++index) {
            std::uint32_t number = 0;
            if (!readNumber(position, number)) {
                return false;
            }
            // Bit 0 is the kind and the rest the distance. The bytes 08 11 give the numbers 8 and
            // 17: a site at offset 4 of kind 0, then one at 4 + 8 = 12 of kind 1.
            offset += number >> 1;
            if (offset > MAX_OFFSET || !visit(Site{offset, number & 1U})) {
                return false;
            }
        }
        // Bytes left over mean that the table and the site count of the header disagree, which is
        // a fault too.
        return position == m_table.size();
    }

private:
    // Low groups come first, and the top bit says that another byte follows: 88 01 gives 8 + (1 <<
    // 7) = 136. Fails when the table ends inside a number or a fifth byte still announces another.
    bool readNumber(std::size_t &position, std::uint32_t &number) const
    {
        number = 0;
        for (std::uint64_t index = 0; index < MAX_LEB128_BYTES; ++index) {
            if (position >= m_table.size()) {
                return false;
            }
            const auto byte = static_cast<std::uint8_t>(m_table[position++]);
            // In the fifth byte the bits above bit 31 fall away.
            number |= static_cast<std::uint32_t>(byte & 0x7FU) << (7 * index);
            if ((byte & 0x80U) == 0) {
                return true;
            }
        }
        return false;
    }

    std::span<const char> m_table;
    std::uint32_t m_siteCount;
};

// Moves the sites of an image linked for base A to base B, in place.
class Relocator {
public:
    Relocator(std::span<char> image, std::uint32_t baseA, std::uint32_t baseB)
        : m_image(image), m_baseA(baseA), m_baseB(baseB)
    {
    }

    bool apply(const Site &site) const
    {
        // All four bytes of the site must lie in the image. The offset is 64 bits wide, so adding
        // 4 cannot wrap.
        if (site.offset + 4 > m_image.size()) {
            return false;
        }
        const auto at = static_cast<std::size_t>(site.offset);
        return site.kind == 0 ? moveAddress(at) : moveImmediate(at);
    }

private:
    // A 32-bit absolute address that must point into the image.
    bool moveAddress(std::size_t at) const
    {
        const std::uint32_t word = readLe32(m_image, at);
        // The end is computed in 64 bits, since an image near the top of the address space would
        // wrap it. With base A 0x08010000 and 0x1000 bytes, 0x08010FFF is accepted and 0x08011000
        // refused.
        if (word < m_baseA || std::uint64_t{word} >= std::uint64_t{m_baseA} + m_image.size()) {
            return false;
        }
        // Unsigned arithmetic wraps, so this also holds when base B lies below base A. Moving from
        // 0x08010000 to 0x08040000 turns 0x08010124 into 0x08040124.
        writeLe32(m_image, at, word + m_baseB - m_baseA);
        return true;
    }

    // The upper half of an address in a Thumb-2 MOVW/MOVT immediate
    // (imm4:i:imm3:imm8), which must lie in the range the image covers.
    bool moveImmediate(std::size_t at) const
    {
        const std::uint16_t hw1 = readLe16(m_image, at);
        const std::uint16_t hw2 = readLe16(m_image, at + 2);
        // Gathers the 16 bits from four fields. The halfwords 0xF6C0 and 0x0101 have i = 1 and
        // imm8 = 1 with the other fields 0, which gives 0x0801.
        const std::uint32_t immediate = (hw1 & 0x000FU) << 12 | ((hw1 >> 10) & 1U) << 11 | ((hw2 >> 12) & 7U) << 8 |
                                        (hw2 & 0x00FFU);
        const std::uint64_t lowest = m_baseA >> 16;
        // Rounded up to the next 64 KiB, so the upper half of the image's last byte still counts.
        // Base A 0x08010000 with 0x1000 bytes gives an end of 0x0802, which leaves 0x0801 as the
        // one value accepted.
        const std::uint64_t end = (std::uint64_t{m_baseA} + m_image.size() + 0xFFFF) >> 16;
        if (immediate < lowest || immediate >= end) {
            return false;
        }
        // Shifting the upper half alone is exact only because relocateToB has checked that both
        // bases share their low 16 bits; otherwise a carry from the lower half, which is not
        // visible here, could be lost.
        const auto moved = static_cast<std::uint16_t>(immediate + (m_baseB >> 16) - (m_baseA >> 16));
        // The masks clear just the immediate's fields and keep the opcode and register bits. Going
        // on with the example, 0x0804 leaves 0xF6C0 as it is and turns 0x0101 into 0x0104.
        writeLe16(m_image, at,
                  static_cast<std::uint16_t>((hw1 & 0xFBF0U) | (moved >> 12) | ((moved >> 11) & 1U) << 10));
        writeLe16(m_image, at + 2,
                  static_cast<std::uint16_t>((hw2 & 0x8F00U) | ((moved >> 8) & 7U) << 12 | (moved & 0xFFU)));
        return true;
    }

    std::span<char> m_image;
    std::uint32_t m_baseA;
    std::uint32_t m_baseB;
};

RetargetResult failure(std::int32_t code)
{
    RetargetResult result;
    result.error = code;
    return result;
}

// Expects an image that already matched CRC A. It is taken by value and patched in place, and is
// dropped on every failure, so no half-moved image gets out.
RetargetResult relocateToB(const PackedHeader &header, std::span<const char> packedSites, std::vector<char> image)
{
    // Each site patches four bytes, so an image of 4096 bytes has at most 1024 sites. This also
    // bounds the memory for the table, here to 5 * 1024 bytes. Dividing avoids the overflow that
    // siteCount * 4 could have.
    if (header.imageSize < 4 || header.imageSize / 4 < header.siteCount) {
        return failure(RetargetResult::BadSiteTable);
    }
    std::vector<char> table;
    if (inflateZlib(packedSites, table, MAX_LEB128_BYTES * header.siteCount) != RetargetResult::Success) {
        return failure(RetargetResult::InflateFailed);
    }
    const SiteTable sites(table, header.siteCount);
    // A dry run over the whole table, so a malformed one is found before the image is touched.
    // Whether the sites fit the image shows only in the second walk.
    if (!sites.forEach([](const Site &) { return true; })) {
        return failure(RetargetResult::BadSiteTable);
    }
    if ((header.baseA & 0xFFFFU) != (header.baseB & 0xFFFFU)) {
        return failure(RetargetResult::BaseMismatch);
    }
    const Relocator relocator(image, header.baseA, header.baseB);
    if (!sites.forEach([&relocator](const Site &site) { return relocator.apply(site); })) {
        return failure(RetargetResult::BadSiteTable);
    }
    // Covers what the range checks cannot see, such as a wrong site whose contents happen to look
    // like an address in the image.
    if (standardCrc32(image) != header.imageCrcB) {
        return failure(RetargetResult::CrcBMismatch);
    }
    hidLog(HidLogLevel::Debug, "retargeted 0x{:08X} -> 0x{:08X}: {} bytes, {} sites shifted, CRC verified",
           header.baseA, header.baseB, header.imageSize, header.siteCount);
    return {RetargetResult::Success, std::move(image), header.baseA, header.baseB, header.siteCount};
}

} // namespace

RetargetResult applyRetarget(const std::vector<char> &packedImage, std::uint32_t targetAddress,
                             std::uint32_t targetSize)
{
    if (targetSize == 0) {
        return failure(RetargetResult::TargetSizeZero);
    }
    const std::span<const char> bytes(packedImage);
    // The length test must come first: both the magic and the header read below rely on those 52
    // bytes being there.
    if (bytes.size() < HEADER_SIZE || !std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin())) {
        return failure(RetargetResult::BadMagic);
    }
    const PackedHeader header = PackedHeader::read(bytes);
    if (header.formatVersion != FORMAT_VERSION) {
        return failure(RetargetResult::BadFormat);
    }
    if (header.headerSize != HEADER_SIZE) {
        return failure(RetargetResult::BadHeader);
    }
    if (header.reserved != 0) {
        return failure(RetargetResult::BadFormat);
    }
    // Checked after the version and the header size, since where the CRC lies and what it covers
    // holds only for this format.
    if (header.headerCrc != standardCrc32(bytes.first(HEADER_CRC_COVERS))) {
        return failure(RetargetResult::BadHeader);
    }
    // Summed in 64 bits: two sizes near 4 GiB must not wrap to the real length.
    const std::uint64_t totalSize =
        std::uint64_t{HEADER_SIZE} + header.packedImageSize + header.packedSiteTableSize;
    if (totalSize != bytes.size()) {
        return failure(RetargetResult::BadHeader);
    }
    if (targetSize < header.imageSize) {
        return failure(RetargetResult::TargetTooSmall);
    }

    const auto packedImagePart = bytes.subspan(HEADER_SIZE, header.packedImageSize);
    // Takes all the rest, which the total checked above makes exactly packedImageSiteTable-sized;
    // the subspans cannot run past the end.
    const auto packedSitesPart = bytes.subspan(HEADER_SIZE + std::size_t{header.packedImageSize});
    std::vector<char> image;
    // The size limit keeps a header that announces gigabytes from claiming
    // them; such an image ends short of its size or overruns the limit.
    const std::uint64_t imageLimit = std::min<std::uint64_t>(header.imageSize, MAX_RETARGET_IMAGE_SIZE);
    if (inflateZlib(packedImagePart, image, imageLimit) != RetargetResult::Success) {
        return failure(RetargetResult::InflateFailed);
    }
    // Checked for either target, so that relocation starts from the exact image the sites were
    // recorded for.
    if (image.size() != header.imageSize || standardCrc32(image) != header.imageCrcA) {
        return failure(RetargetResult::BadImage);
    }

    // The site table is neither inflated nor checked on this path. It also wins when both bases
    // are equal.
    if (targetAddress == header.baseA) {
        hidLog(HidLogLevel::Debug, "retarget image as packed: {} bytes at 0x{:08X}", header.imageSize, header.baseA);
        return {RetargetResult::Success, std::move(image), header.baseA, header.baseA, 0};
    }
    if (targetAddress == header.baseB) {
        return relocateToB(header, packedSitesPart, std::move(image));
    }
    // Reached only after the image was inflated and checked, so a damaged image is reported ahead
    // of an unknown address.
    return failure(RetargetResult::UnknownTarget);
}

} // namespace tvx::devices::tevrix::hid::feature
