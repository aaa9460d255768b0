/*
 * Runs the ESP image command against a virtual reader and checks four things: the reports that
 * arrive, the region the simulated bootloader writes, the progress calls and the final result.
 * Each test calls start() first, since that builds the rig and sets the command pointer the later
 * lines use. It then scripts the reader, starts a transfer or a clear, and looks at what was
 * recorded. Where a result must come once, settle() runs after the first one, so that a second
 * would be seen.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "firmwarerig.h"
#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/request/bootloaderespflash.h"

using namespace tvx::test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kAddress = 0x10000;

class EspImage : public ::testing::Test {
protected:
    // Has to run before flash is used, which is null until then. The rig sits in an optional
    // because its options are known only in the test body.
    void start(FirmwareRigOptions options = {})
    {
        rig.emplace(options);
        rig->start();
        flash = &rig->command<BootloaderEspFlash>();
        flash->addFlashProgressChangedCallback(
            [this](uint32_t done, uint32_t total) { progress.emplace_back(done, total); });
    }

    std::optional<FirmwareRig> rig;
    BootloaderEspFlash *flash = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> progress;
    CallbackRecorder result;
};

// The region is the image rounded up to a multiple of 1024, and the number of blocks is target /
// 52 + 1.
struct EspTransferCase {
    std::size_t imageSize;
    uint32_t target;
    uint32_t blocksSent;
};

class EspTransfer : public EspImage, public ::testing::WithParamInterface<EspTransferCase> {};

TEST_P(EspTransfer, RegionIsAnnouncedAndFilledBlockByBlock)
{
    const auto [size, target, blocksSent] = GetParam();
    start();
    const auto bytes = image(size);
    flash->flash(bytes, kAddress, result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();

    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
    const auto announce = rig->rig.reader().received(REPORT_ID_BOOTLOADER_ESP_FLASH);
    ASSERT_EQ(announce.size(), 1u);
    EXPECT_EQ(readLe<uint32_t>(announce[0], 2), kAddress);
    EXPECT_EQ(readLe<uint32_t>(announce[0], 6), target);

    const auto blocks = rig->rig.reader().received(REPORT_ID_BULK_DATA);
    ASSERT_EQ(blocks.size(), blocksSent);
    for (uint32_t i = 0; i < blocks.size(); ++i) {
        // Each block carries 52 bytes of the region, so block 3 starts at offset 156; the total
        // beside it is the padded size, not the image's.
        EXPECT_EQ(readLe<uint32_t>(blocks[i], 2), 52 * i);
        EXPECT_EQ(readLe<uint32_t>(blocks[i], 6), target);
    }
    // The region holds the image, then the 0xFF the blocks were filled with.
    std::vector<uint8_t> expected(bytes.begin(), bytes.end());
    expected.resize(target, 0xFF);
    const auto writes = rig->bootloader.espWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, kAddress);
    EXPECT_EQ(writes[0].bytes, expected);
    // One call at the start and one for each block: 20 blocks give 21 pairs, from (0, 20) to (20,
    // 20).
    ASSERT_EQ(progress.size(), blocksSent + 1);
    EXPECT_EQ(progress.front(), std::make_pair(0u, blocksSent));
    EXPECT_EQ(progress.back(), std::make_pair(blocksSent, blocksSent));
}

// 1024 / 52 is 19 with a remainder, hence 20 blocks. 13312 is exactly 256 * 52 and still takes a
// 257th block, just as the empty image takes one. 1024 and 1025 lie on either side of a rounding
// step.
INSTANTIATE_TEST_SUITE_P(Sizes, EspTransfer,
                         ::testing::Values(EspTransferCase{0, 0, 1}, EspTransferCase{1, 1024, 20},
                                           EspTransferCase{1024, 1024, 20}, EspTransferCase{1025, 2048, 40},
                                           EspTransferCase{1040, 2048, 40}, EspTransferCase{13312, 13312, 257}));

TEST_F(EspImage, FailedBlockErasesTheTransferAndReportsOnce)
{
    start(FirmwareRigOptions::queued(3, 8));
    rig->bootloader.nackBlock(5, 1);
    // Starts as true, so the check below fails unless the callback really looked at the queue and
    // found the id gone.
    bool awaitingAtResult = true;
    flash->flash(image(2000), kAddress,
                 ResultCallback([&, inner = result.callback()](ReturnCode code, const std::any &data, unsigned id) {
                     // Looked up inside the callback, because the request must have left the
                     // awaiting queue by the time the caller hears of the failure, not some time
                     // after.
                     awaitingAtResult = rig->rig.handler().awaitingReplyQueue().containsRequestId(id);
                     (*inner)(code, data, id);
                 }));
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Nack1);
    EXPECT_FALSE(awaitingAtResult);
    EXPECT_EQ(rig->log.count(HidLogLevel::Error, "Sending esp bulk data reported an error."), 1u);
    EXPECT_EQ(progress.size(), 6u); // the start and blocks 0 to 4
}

TEST_F(EspImage, LostAcknowledgementDelaysSuccessUntilTheResend)
{
    start(FirmwareRigOptions::queued(3, 4));
    rig->bootloader.dropBlockAck(3);
    rig->rig.handler().setAckTimeout(REPORT_ID_BULK_DATA, 20ms);
    std::size_t block3AtResult = 0;
    flash->flash(image(600), kAddress,
                 ResultCallback([&, inner = result.callback()](ReturnCode code, const std::any &data, unsigned id) {
                     const auto offsets = blockOffsets(rig->rig.reader());
                     // Block 3 starts at 3 * 52 = 156. Two reports with that offset at the time of
                     // the result mean that the resend had gone out before success was told.
                     block3AtResult = static_cast<std::size_t>(std::count(offsets.begin(), offsets.end(), 156u));
                     (*inner)(code, data, id);
                 }));
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(block3AtResult, 2u);
}

TEST_F(EspImage, FailedAnnouncementLiftsTheSuspension)
{
    start(FirmwareRigOptions::queued(2, 4));
    rig->rig.reader().nack(REPORT_ID_BOOTLOADER_ESP_FLASH, 4, "busy");
    // The refusal code of the announcement comes back as the result: a nack of 4 becomes Nack4.
    flash->flash(image(10), kAddress, result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Nack4);
    EXPECT_TRUE(rig->log.contains("Sending esp flash reported an error."));
    EXPECT_TRUE(rig->passesSecondRequest());
}

TEST_F(EspImage, ClearFlashIsOneBareAnnouncement)
{
    start();
    // The size comes first and the address second. In the report the order is the reverse: bytes 2
    // to 5 hold address 0, and bytes 6 to 9 hold 0x1000000, lowest byte first, as 0, 0, 0, 1.
    flash->clearFlash(0x1000000, 0, result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
    const auto announce = rig->rig.reader().received(REPORT_ID_BOOTLOADER_ESP_FLASH);
    ASSERT_EQ(announce.size(), 1u);
    const auto bytes = reportBytes(announce[0]);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 2, bytes.begin() + 10),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(rig->rig.reader().count(REPORT_ID_BULK_DATA), 0u);
}

// A missing file and a sparse one whose region would not fit the 32-bit size.
TEST_F(EspImage, ImagesThatCannotBeSentAreRefusedBeforeAnythingIsSent)
{
    start(FirmwareRigOptions::queued(2, 4));
    const auto tooLarge = ::testing::TempDir() + "esp_image_2gib.bin";
    {
        // The inner scope closes the new file before it is resized by path.
        std::ofstream create(tooLarge, std::ios::binary);
    }
    std::filesystem::resize_file(tooLarge, uint64_t{1} << 31);
    for (const std::string &path : {std::string("/nonexistent/esp.bin"), tooLarge}) {
        CallbackRecorder refused;
        flash->flash(path, kAddress, refused.callback());
        // Checked without pumping: the refusal is reported from within flash() itself, under id 0
        // as no request was made.
        ASSERT_EQ(refused.size(), 1u) << path;
        EXPECT_EQ(refused.calls()[0].code, ReturnCode::Failed);
        EXPECT_EQ(refused.calls()[0].requestId, 0u);
    }
    std::filesystem::remove(tooLarge);
    EXPECT_TRUE(rig->log.contains("Could not open esp binary"));
    EXPECT_TRUE(rig->log.contains("exceeds the 32-bit region size"));
    rig->rig.pump();
    EXPECT_TRUE(rig->rig.reader().received().empty());
    EXPECT_TRUE(rig->passesSecondRequest());
}

} // namespace
