/*
 * Checks the arithmetic behind firmware transfers without a device: how an image is laid out in
 * blocks with fill and trailer, how a slot's checksum is formed, and how ESP image sizes are
 * rounded. Most cases sit on either side of a block, word or KiB boundary. A replaced operator new
 * records the largest allocation while g_probing is set, which lets one test show that a 64 MiB
 * slot is handled without a buffer of that size.
 */
#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hid/report/request/bootloaderespflash.h"
#include "hid/report/request/firmwareblob.h"
#include "hid/report/request/slotchecksum.h"
#include "logcapture.h"
#include "threadsanitizer.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report::request;

// The largest single allocation while a probe is armed: shows that a slot's
// erased rest enters its checksum without being held in memory. The
// ThreadSanitizer runtime defines operator new itself; there the probe is off.
#if TVX_UNDER_THREAD_SANITIZER
#define TVX_NO_ALLOCATION_PROBE
#endif

namespace {
// Both values are atomic because operator new may be called from any thread of the program.
std::atomic<bool> g_probing{false};
std::atomic<std::size_t> g_largest{0};
} // namespace

#ifndef TVX_NO_ALLOCATION_PROBE
#if defined(__GNUC__) && !defined(__clang__)
// The replacement pairs malloc with free; GCC cannot see that through new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(std::size_t size)
{
    if (g_probing.load(std::memory_order_relaxed)) {
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop tries
        // again, or ends if another thread has stored a size at least as large.
        std::size_t seen = g_largest.load();
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, but operator new must give a valid pointer for size 0, so one
    // byte is requested instead.
    if (void *p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// The memory comes from malloc, so the plain and the sized form both have to hand it back to free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

std::optional<FirmwareBlob> blobOf(const std::string &image)
{
    std::istringstream stream(image);
    return FirmwareBlob::read(stream, image.size());
}

// A view without ownership: the string must outlive the span.
std::span<const uint8_t> bytesOf(const std::string &text)
{
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

uint32_t wordAt(std::span<const uint8_t> bytes, std::size_t at)
{
    // Little-endian. The last byte is cast first because it would otherwise be promoted to int,
    // where 0x80 << 24 does not fit.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

struct BlobCase {
    std::size_t imageSize;
    uint32_t blocks;
};

class BlobLayout : public ::testing::TestWithParam<BlobCase> {};

// The block count is (size + 8) / 48 rounded up, the 8 being the trailer. For 41 bytes that is 49
// / 48, so 2 blocks or 96 bytes: 41 of image, 47 of fill and 8 of trailer.
TEST_P(BlobLayout, ImageThenFillThenTrailerWithAWordSumOfZero)
{
    const auto [size, blocks] = GetParam();
    std::string image(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<char>(i * 13 + 5);
    }
    tvx::test::LogCapture log;
    EXPECT_EQ(FirmwareBlob::loggedBlockCount(size), static_cast<int>(blocks));
    const auto blob = blobOf(image);
    ASSERT_TRUE(blob);
    const auto bytes = blob->bytes();
    ASSERT_EQ(blob->blocks(), blocks);
    ASSERT_EQ(bytes.size(), blocks * 48u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), image.begin(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
    // With 40 bytes image and trailer fill the block exactly, and this range is empty.
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(size), bytes.end() - 8,
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(wordAt(bytes, bytes.size() - 8), 0xBABABABAu);
    // The last word is chosen so that all words of the blob add up to 0 modulo 2^32.
    EXPECT_EQ(FirmwareBlob::wordSum(bytes), 0u);
    EXPECT_EQ(blob->checksum(), 0u);
    EXPECT_TRUE(log.contains("Blockcount: " + std::to_string(blocks)));
}

// 40 and 88 are the largest images for one and two blocks; 41 and 89 each need one more.
INSTANTIATE_TEST_SUITE_P(Sizes, BlobLayout,
                         ::testing::Values(BlobCase{0, 1}, BlobCase{40, 1}, BlobCase{41, 2}, BlobCase{48, 2},
                                           BlobCase{88, 2}, BlobCase{89, 3}, BlobCase{1001, 22}));

TEST(FirmwareBlob, EmptyImageGivesTheKnownChecksumWord)
{
    const auto blob = blobOf("");
    ASSERT_TRUE(blob);
    // Forty fill bytes are ten words of 0xFFFFFFFF, together -10. The final word is then 10 -
    // 0xBABABABA, which is 0x45454550 modulo 2^32; its low byte 0x50 comes first.
    EXPECT_EQ(wordAt(blob->bytes(), 44), 0x45454550u);
    EXPECT_EQ(blob->bytes()[44], 0x50);
}

TEST(FirmwareBlob, BlockReportCarriesOffsetTotalAndFortyEightBytes)
{
    // 100 bytes and the trailer take 3 blocks, 144 bytes in all. Block 1 starts at offset 48 and
    // ends at byte 95, so it holds image bytes alone. They fill report offsets 10 to 57, and the
    // word after them stays 0.
    const auto blob = blobOf(std::string(100, 'x'));
    ASSERT_TRUE(blob);
    const hid_report_t block = blob->blockReport(1);
    EXPECT_EQ(block.id, REPORT_ID_BULK_DATA);
    EXPECT_EQ(readLe<uint32_t>(block, 2), 48u);
    EXPECT_EQ(readLe<uint32_t>(block, 6), 144u);
    EXPECT_EQ(readLe<uint8_t>(block, 10), 'x');
    EXPECT_EQ(readLe<uint8_t>(block, 57), 'x');
    EXPECT_EQ(readLe<uint32_t>(block, 58), 0u);
}

TEST(FirmwareBlob, AStreamThatEndsEarlyGivesNoBlob)
{
    std::istringstream stream("short");
    EXPECT_FALSE(FirmwareBlob::read(stream, 100));
}

TEST(FirmwareBlob, OnlyBlobsWithinTheThirtyTwoBitTotalFit)
{
    // 48 n must stay below 2^32: n = 89478485 is the last that does.
    const uint64_t largest = uint64_t{89478485} * 48 - 8;
    EXPECT_TRUE(FirmwareBlob::fitsWire(largest));
    EXPECT_FALSE(FirmwareBlob::fitsWire(largest + 1));
    // Adding the trailer to this size would wrap around to 7, so the limit has to hold without
    // such a sum passing for a small image.
    EXPECT_FALSE(FirmwareBlob::fitsWire(UINT64_MAX));
}

struct CrcCase {
    std::string bytes;
    uint32_t crc;
};

class SlotChecksumVectors : public ::testing::TestWithParam<CrcCase> {};

TEST_P(SlotChecksumVectors, MatchTheDevice)
{
    // A slot size of 0 adds no fill, so the checksum covers the given bytes alone.
    EXPECT_EQ(SlotChecksum::ofSlot(bytesOf(GetParam().bytes), 0), GetParam().crc);
}

INSTANTIATE_TEST_SUITE_P(Known, SlotChecksumVectors,
                         ::testing::Values(CrcCase{"abcd", 0xA62F1C36}, CrcCase{"abc", 0x9B73448C},
                                           CrcCase{"", 0xFFFFFFFF}));

TEST(SlotChecksum, StreamedFillEqualsAMaterialisedSlot)
{
    // An image length that is not a whole number of words, so the fill
    // completes a word before it runs on its own.
    const std::string image = "firmware image!";
    // The image has 15 bytes: a slot of 15 has no fill, 16 completes the open word, 17 begins
    // another, 1000 ends on a word boundary and 1003 leaves three bytes over.
    for (const uint64_t slot : {15u, 16u, 17u, 1000u, 1003u}) {
        std::string whole = image;
        whole.resize(slot, static_cast<char>(0xFF));
        EXPECT_EQ(SlotChecksum::ofSlot(bytesOf(image), slot), SlotChecksum::ofSlot(bytesOf(whole), 0)) << slot;
    }
}

TEST(SlotChecksum, SixtyFourMebibyteSlotWithoutSuchAnAllocation)
{
    // The values of the same slots fed byte by byte, whole in memory.
    constexpr uint64_t kSlot = uint64_t{64} << 20;
    const std::string image(4096, 'a');
    // The image already exists at this point, so the probe sees just the two checksum calls.
    g_largest = 0;
    g_probing = true;
    const uint32_t aligned = SlotChecksum::ofSlot(bytesOf(image), kSlot);
    // Three more bytes make the fill end inside a word.
    const uint32_t unaligned = SlotChecksum::ofSlot(bytesOf(image), kSlot + 3);
    g_probing = false;
    EXPECT_EQ(aligned, 0xA4706812u);
    EXPECT_EQ(unaligned, 0x715CF62Au);
#ifndef TVX_NO_ALLOCATION_PROBE
    // The limit of 1 MiB leaves room for small buffers but is far below the 64 MiB of the slot.
    EXPECT_LT(g_largest.load(), std::size_t{1} << 20);
#endif
}

struct EspSizeCase {
    uint64_t imageSize;
    int target;
    int blocks;
};

class EspSizes : public ::testing::TestWithParam<EspSizeCase> {};

// Blocks are counted from the rounded target, not from the image: 1040 bytes would fit 20 blocks
// of 52 exactly, but the target is 2048, which takes 40. 13312 is both 13 KiB and 256 whole
// blocks, so nothing is rounded there.
TEST_P(EspSizes, TargetIsWholeKibAndBlocksAreFiftyTwoBytes)
{
    tvx::test::LogCapture log;
    EXPECT_EQ(BootloaderEspFlash::flashTargetSize(GetParam().imageSize), GetParam().target);
    EXPECT_EQ(BootloaderEspFlash::flashBlockCount(GetParam().imageSize), GetParam().blocks);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EspSizes,
                         ::testing::Values(EspSizeCase{0, 0, 0}, EspSizeCase{1, 1024, 20}, EspSizeCase{1024, 1024, 20},
                                           EspSizeCase{1025, 2048, 40}, EspSizeCase{1040, 2048, 40},
                                           EspSizeCase{13312, 13312, 256}));

} // namespace
