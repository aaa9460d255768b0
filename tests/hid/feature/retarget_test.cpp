/*
 * Tests applyRetarget(), which unpacks an image linked for base A and, when asked for base B,
 * shifts the addresses at its listed sites. The round-trip cases pack a layout and compare the
 * result with the same layout linked directly at each base. The fault cases damage one packed
 * image, either in its fields before serializing or in its bytes afterwards, and expect one
 * particular error code. Those codes also pin the order of the checks, so a damaged field must
 * leave everything checked before it intact.
 */
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hid/feature/retarget.h"
#include "logcapture.h"
#include "updatefixtures.h"

using namespace tvx::devices::tevrix::hid::feature;
using tvx::test::Bytes;
using tvx::test::ImageLayout;
using tvx::test::PackedImage;

namespace {

TVX_PRINT_CASES_BY_NAME

constexpr std::uint32_t A = 0x08020000;
// A and B both have zero low halves, so moving between them changes only the upper 16 bits of an
// address: 0x08020800 becomes 0x08120800.
constexpr std::uint32_t B = 0x08120000;
constexpr std::uint32_t SIZE = 4096;
// The largest 32-bit size, for tests in which the room at the target must not be what fails.
constexpr std::uint32_t ANY_SIZE = 0xFFFFFFFF;

// Both kinds of site at both ends of the range they may point into, a long
// jump (a multi-byte LEB128 number) and two sites four bytes apart.
const ImageLayout kLayout{SIZE,
                          {{0, 0, 0},
                           {8, 1, 0},
                           {12, 0, SIZE - 1},
                           {16, 1, SIZE - 1},
                           {3000, 0, 0x800},
                           {3004, 1, 0x800},
                           {SIZE - 4, 0, 4}},
                          42};

RetargetResult retarget(const Bytes &packed, std::uint32_t target, std::uint32_t size = ANY_SIZE)
{
    return applyRetarget(packed, target, size);
}

// A failure must leave nothing half done: besides the code, every field checked here has to be
// empty or zero.
void expectFailure(const RetargetResult &result, std::int32_t code)
{
    EXPECT_EQ(result.error, code);
    EXPECT_TRUE(result.image.empty());
    EXPECT_EQ(result.from, 0u);
    EXPECT_EQ(result.to, 0u);
    EXPECT_EQ(result.sites, 0u);
}

// ---- round trip -------------------------------------------------------------

struct RoundTripCase {
    const char *name;
    ImageLayout layout;
    std::uint32_t baseA;
    std::uint32_t baseB;
};

// The expected images come from linkImage(), which never sees the packed form, so an error in the
// shifting cannot hide in the expectation.
class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, TargetAKeepsTheImageAndTargetBMovesEverySite)
{
    const auto &c = GetParam();
    const Bytes packed = tvx::test::packImage(c.layout, c.baseA, c.baseB).serialize();
    // The image's own size is passed as the room at the target, so the successes below also prove
    // that an exact fit is accepted.
    const auto size = c.layout.size;
    const auto sites = static_cast<std::uint32_t>(c.layout.sites.size());
    tvx::test::LogCapture log;

    const auto atA = retarget(packed, c.baseA, size);
    EXPECT_EQ(atA.error, RetargetResult::Success);
    EXPECT_EQ(atA.image, tvx::test::linkImage(c.layout, c.baseA));
    EXPECT_EQ(atA.from, c.baseA);
    EXPECT_EQ(atA.to, c.baseA);
    // No site is shifted for target A, even though the layout has some.
    EXPECT_EQ(atA.sites, 0u);

    const auto atB = retarget(packed, c.baseB, size);
    EXPECT_EQ(atB.error, RetargetResult::Success);
    EXPECT_EQ(atB.image, tvx::test::linkImage(c.layout, c.baseB));
    EXPECT_EQ(atB.from, c.baseA);
    EXPECT_EQ(atB.to, c.baseB);
    EXPECT_EQ(atB.sites, sites);

    // Taken before the failing calls further down, so the count covers just the two successes. The
    // assertion has to stop the test on a mismatch, because the entries are indexed next.
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, HidLogLevel::Debug);
    EXPECT_EQ(entries[0].message, fmt::format("retarget image as packed: {} bytes at 0x{:08X}", size, c.baseA));
    EXPECT_EQ(entries[1].level, HidLogLevel::Debug);
    EXPECT_EQ(entries[1].message,
              fmt::format("retargeted 0x{:08X} -> 0x{:08X}: {} bytes, {} sites shifted, CRC verified", c.baseA,
                          c.baseB, size, sites));

    // This address is neither base in any of the cases. The two calls after it use valid bases, so
    // only the size can fail: one byte too few and no room at all have separate codes.
    expectFailure(retarget(packed, c.baseB + 0x10000, size), RetargetResult::UnknownTarget);
    expectFailure(retarget(packed, c.baseB, size - 1), RetargetResult::TargetTooSmall);
    expectFailure(retarget(packed, c.baseA, 0), RetargetResult::TargetSizeZero);
}

// The second case moves to a lower address, so the shift is negative. In the third, the last byte
// moves from 0xFFFFFFFF to 0x7FFFFFFF. The smallest image is a single word whose site points at
// its own last byte, offset 3.
const RoundTripCase kRoundTrips[] = {
    {"Upwards", kLayout, A, B},
    {"Downwards", kLayout, B, A},
    // A + image size is 2^32: the image's end lies just past 32 bits.
    {"ImageEndingAtTopOfAddressSpace", {SIZE, {{0, 0, 0}, {4, 1, 0}, {8, 0, SIZE - 1}, {12, 1, SIZE - 1}}, 3},
     0xFFFFF000, 0x7FFFF000},
    {"SingleSiteSmallestImage", {4, {{0, 0, 3}}, 5}, A, B},
};

INSTANTIATE_TEST_SUITE_P(Table, RoundTrip, testing::ValuesIn(kRoundTrips),
                         tvx::test::CaseName{});

// The target matches both bases here. The site count tells which was taken: base B would report
// the seven sites of the layout, base A reports none.
TEST(ApplyRetarget, EqualBasesAreTakenAsBaseA)
{
    const Bytes packed = tvx::test::packImage(kLayout, A, A).serialize();
    const auto result = retarget(packed, A);
    EXPECT_EQ(result.error, RetargetResult::Success);
    EXPECT_EQ(result.image, tvx::test::linkImage(kLayout, A));
    EXPECT_EQ(result.sites, 0u);
}

TEST(ApplyRetarget, TargetANeverLooksAtTheSiteTable)
{
    auto packed = tvx::test::packImage(kLayout, A, B);
    packed.compressedSites = tvx::test::bytesOf("no zlib stream");
    // The recorded size must follow the replaced stream, or the length check would refuse the
    // package before the site table matters.
    packed.packedSiteTableSize = static_cast<std::uint32_t>(packed.compressedSites.size());
    packed.siteCount = 0xFFFFFFFF;
    EXPECT_EQ(retarget(packed.serialize(), A).image, tvx::test::linkImage(kLayout, A));
    // The same package fails once the table is needed. The code is BadSiteTable and not
    // InflateFailed, which shows that the count is judged before the stream is inflated.
    expectFailure(retarget(packed.serialize(), B), RetargetResult::BadSiteTable);
}

// ---- faults -----------------------------------------------------------------

struct FaultCase {
    const char *name;
    // Builds the input when the case runs, not while the static tables are being initialized.
    std::function<Bytes()> packed;
    std::int32_t expected;
    // Base B by default, since a move to A would never reach the site faults. Cases that alter
    // baseB must name the new value here, or they would end in UnknownTarget.
    std::uint32_t target = B;
};

class RetargetFault : public testing::TestWithParam<FaultCase> {};

TEST_P(RetargetFault, GivesItsCodeAndNothingElse)
{
    tvx::test::LogCapture log;
    const auto result = retarget(GetParam().packed(), GetParam().target);
    // A few entries are odd inputs that have to be accepted; for them it is enough that an image
    // comes back.
    if (GetParam().expected == RetargetResult::Success) {
        EXPECT_EQ(result.error, RetargetResult::Success);
        EXPECT_FALSE(result.image.empty());
    } else {
        expectFailure(result, GetParam().expected);
        EXPECT_TRUE(log.entries().empty()); // the caller logs the code
    }
}

// The packed default layout with one change to its fields.
std::function<Bytes()> changed(std::function<void(PackedImage &)> change, const ImageLayout &layout = kLayout)
{
    // The layout is captured by value because some cases pass a braced temporary, which is gone by
    // the time the function runs.
    return [change, layout] {
        auto packed = tvx::test::packImage(layout, A, B);
        change(packed);
        return packed.serialize();
    };
}

// The packed default layout with one change to its bytes.
std::function<Bytes()> edited(std::function<void(Bytes &)> edit)
{
    return [edit] {
        Bytes bytes = tvx::test::packImage(kLayout, A, B).serialize();
        edit(bytes);
        return bytes;
    };
}

// A site table given as its raw bytes.
std::function<Bytes()> withSites(Bytes table, std::uint32_t count, const ImageLayout &layout = kLayout)
{
    // The count is given apart from the table, so a case can make the two disagree.
    return changed([table, count](PackedImage &p) { p.setSiteTable(table, count); }, layout);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

using tvx::test::leb128;
using tvx::test::siteTable;

// Three bytes cannot hold even one four-byte site, so this image is refused for a move although it
// lists none.
const ImageLayout kTinyImage{3, {}, 9};
// One kind-0 site at offset 0, which the table encodes as the number 0; cases can spell that
// number in unusual ways and still describe a valid site.
const ImageLayout kSiteAtZero{16, {{0, 0, 4}}, 9};

// These faults are found before any site is read, though the target is base B. An announced size
// of 4097 lets the 4096 bytes inflate and then fails as BadImage, while 4095 is overrun during
// inflation and gives InflateFailed. The CRC for base A is checked on the image as packed, ahead
// of any shifting.
const FaultCase kHeaderFaults[] = {
    {"Empty", [] { return Bytes{}; }, RetargetResult::BadMagic},
    {"ShorterThanHeader", edited([](Bytes &b) { b.resize(51); }), RetargetResult::BadMagic},
    {"WrongMagic", changed([](PackedImage &p) { p.magic[7] = 'X'; }), RetargetResult::BadMagic},
    {"FormatVersion2", changed([](PackedImage &p) { p.formatVersion = 2; }), RetargetResult::BadFormat},
    {"ReservedSet", changed([](PackedImage &p) { p.reserved = 1; }), RetargetResult::BadFormat},
    {"HeaderSize51", changed([](PackedImage &p) { p.headerSize = 51; }), RetargetResult::BadHeader},
    {"HeaderCrcWrong", changed([](PackedImage &p) { p.headerCrc = 0x12345678; }), RetargetResult::BadHeader},
    {"OneExtraByte", edited([](Bytes &b) { b.push_back(0); }), RetargetResult::BadHeader},
    {"OneByteMissing", edited([](Bytes &b) { b.pop_back(); }), RetargetResult::BadHeader},
    // Both packed sizes raised by 2^31: a 32-bit sum would wrap to the real length.
    {"PackedSizesWrapIn32Bits",
     changed([](PackedImage &p) {
         p.packedImageSize += 0x80000000;
         p.packedSiteTableSize += 0x80000000;
     }),
     RetargetResult::BadHeader},
    {"ImageSizeOneMore", changed([](PackedImage &p) { ++p.imageSize; }), RetargetResult::BadImage},
    {"ImageSizeOneLess", changed([](PackedImage &p) { --p.imageSize; }), RetargetResult::InflateFailed},
    // Inflating stops at the size limit, long before 4 GiB.
    {"ImageSizeAnnouncesGigabytes", changed([](PackedImage &p) { p.imageSize = 0xFFFFFFF0; }),
     RetargetResult::BadImage},
    {"ImageSizeZero", changed([](PackedImage &p) { p.imageSize = 0; }), RetargetResult::InflateFailed},
    {"ImageCrcAWrong", changed([](PackedImage &p) { p.imageCrcA ^= 1; }), RetargetResult::BadImage},
    {"ImageNotZlib",
     changed([](PackedImage &p) {
         // The text is 11 bytes long and the size says so; otherwise the header's length check
         // would answer first with BadHeader.
         p.compressedImage = tvx::test::bytesOf("plain bytes");
         p.packedImageSize = 11;
     }),
     RetargetResult::InflateFailed},
    {"ImageGzipped",
     changed([](PackedImage &p) {
         // The content is right and the compression sound, but the wrapper is gzip's, and only a
         // zlib stream is accepted.
         p.compressedImage = tvx::test::gzipBytes(tvx::test::linkImage(kLayout, A));
         p.packedImageSize = static_cast<std::uint32_t>(p.compressedImage.size());
     }),
     RetargetResult::InflateFailed},
    {"ImageStreamCut",
     changed([](PackedImage &p) {
         // A zlib stream ends in a four-byte checksum, so cutting six bytes also removes the end
         // of the compressed data.
         p.compressedImage.resize(p.compressedImage.size() - 6);
         p.packedImageSize = static_cast<std::uint32_t>(p.compressedImage.size());
     }),
     RetargetResult::InflateFailed},
    {"BytesAfterImageStreamAreIgnored",
     changed([](PackedImage &p) {
         // Unlike the OneExtraByte case, the added byte is counted in the packed size, so the
         // lengths agree and inflating simply ends where the stream does.
         p.compressedImage.push_back('x');
         ++p.packedImageSize;
     }),
     RetargetResult::Success},
};

INSTANTIATE_TEST_SUITE_P(Header, RetargetFault, testing::ValuesIn(kHeaderFaults),
                         tvx::test::CaseName{});

// A table number is the distance from the previous site shifted left by one, with the kind in the
// lowest bit: a kind-1 site at 16 after one at 12 is 4 << 1 | 1 = 9. The count may be at most one
// per image word, so 1025 is too many for 4096 bytes, and the table may inflate to at most five
// bytes per site. A site at 4093 fails because its four bytes would end at 4097.
const FaultCase kSiteFaults[] = {
    {"ImageBelowFourBytes", withSites({}, 0, kTinyImage), RetargetResult::BadSiteTable},
    {"MoreSitesThanWords", withSites(siteTable(kLayout.sites), SIZE / 4 + 1), RetargetResult::BadSiteTable},
    // 5 x count does not fit in 32 bits.
    {"SiteCountAtMaximum", withSites(siteTable(kLayout.sites), 0xFFFFFFFF), RetargetResult::BadSiteTable},
    {"NoSites", withSites({}, 0), RetargetResult::InflateFailed},
    {"TableNotZlib",
     changed([](PackedImage &p) {
         // The count stays at the layout's valid seven, so the fault is met only when the table is
         // inflated.
         p.compressedSites = tvx::test::bytesOf("plain");
         p.packedSiteTableSize = 5;
     }),
     RetargetResult::InflateFailed},
    {"TableLongerThanFiveBytesPerSite", withSites(Bytes(6, '\0'), 1, kSiteAtZero), RetargetResult::InflateFailed},
    {"NumberRunsPastTheEnd", withSites(Bytes{'\x80'}, 1), RetargetResult::BadSiteTable},
    {"FewerNumbersThanSites", withSites(siteTable(kLayout.sites), 8), RetargetResult::BadSiteTable},
    {"FifthByteContinues", withSites(Bytes{'\x80', '\x80', '\x80', '\x80', '\x80'}, 1, kSiteAtZero),
     RetargetResult::BadSiteTable},
    // Its value bits above bit 31 fall away: the number is 0, a kind-0 site at 0.
    {"FifthByteHighBitsDropped", withSites(Bytes{'\x80', '\x80', '\x80', '\x80', '\x70'}, 1, kSiteAtZero),
     RetargetResult::Success},
    {"SpareByteAfterLastNumber", withSites(concat({siteTable(kLayout.sites), Bytes{'\0'}}), 7),
     RetargetResult::BadSiteTable},
    // The offsets sum to 2^32 + 16, which in 32 bits would be the valid site at 16.
    {"OffsetSumAbove32Bits",
     withSites(concat({leb128(0xFFFFFFFE), leb128(0xFFFFFFFE), leb128(18 << 1 | 1)}), 3),
     RetargetResult::BadSiteTable},
    {"SiteBytesPastImageEnd", withSites(leb128((SIZE - 3) << 1), 1), RetargetResult::BadSiteTable},
    // offset + 4 wraps to 2 in 32 bits.
    {"SiteOffsetWrapsWithItsBytes", withSites(concat({leb128(0xFFFFFFFE), leb128(0xFFFFFFFE)}), 2),
     RetargetResult::BadSiteTable},
    {"AddressAtImageEnd", changed([](PackedImage &) {}, {SIZE, {{40, 0, SIZE}}, 4}), RetargetResult::BadSiteTable},
    {"AddressBelowBaseA", changed([](PackedImage &) {}, {SIZE, {{40, 0, -1}}, 4}), RetargetResult::BadSiteTable},
    {"ImmediateBelowBaseA", changed([](PackedImage &) {}, {SIZE, {{40, 1, -0x10000}}, 4}),
     RetargetResult::BadSiteTable},
    {"ImmediatePastImageEnd", changed([](PackedImage &) {}, {SIZE, {{40, 1, 0x10000}}, 4}),
     RetargetResult::BadSiteTable},
    {"BasesDifferInLow16Bits", changed([](PackedImage &p) { p.baseB = B + 4; }), RetargetResult::BaseMismatch,
     B + 4},
    // The table is decoded before the bases are compared.
    {"TableFaultBeforeBaseMismatch",
     changed([](PackedImage &p) {
         // Two faults at once: the low halves of the bases differ and the table has a spare byte.
         // Getting BadSiteTable proves which check comes first.
         p.baseB = B + 4;
         p.setSiteTable(concat({siteTable(kLayout.sites), Bytes{'\0'}}), 7);
     }),
     RetargetResult::BadSiteTable, B + 4},
    {"ImageCrcBWrong", changed([](PackedImage &p) { p.imageCrcB ^= 1; }), RetargetResult::CrcBMismatch},
};

INSTANTIATE_TEST_SUITE_P(Sites, RetargetFault, testing::ValuesIn(kSiteFaults),
                         tvx::test::CaseName{});

} // namespace
