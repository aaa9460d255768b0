/*
 * Runs the main firmware command against a virtual reader and a simulated bootloader, from the
 * data field reads through the start request and the blocks to the checksum. Each fixture test
 * calls start() to build the rig and set the command pointer, scripts a reply, a loss or a
 * refusal, and then compares the recorded result, progress and reports. Success depends on two
 * independent things, a matching checksum and the confirmation of every block, so several tests
 * delay or spoil one of them. The last test hands replies straight to the command instead.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "firmwarerig.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/firmwareblob.h"

using namespace tvx::test;
using namespace std::chrono_literals;

namespace {

class MainImage : public ::testing::Test {
protected:
    // Must come before any use of flash, and a second call would replace the rig that the pointer
    // was taken from. The progress callback is added here, so the pairs include the one reported
    // before the first block.
    void start(FirmwareRigOptions options = {})
    {
        rig.emplace(options);
        rig->start();
        flash = &rig->command<BootloaderFlash>();
        flash->addFlashProgressChangedCallback(
            [this](uint32_t done, uint32_t total) { progress.emplace_back(done, total); });
    }

    // Builds the expected device content with the same FirmwareBlob reader, so a comparison with
    // it shows that the transfer kept the blob whole, not that the blob's own layout is right.
    std::vector<uint8_t> blobOf(const std::vector<char> &bytes)
    {
        std::string text(bytes.begin(), bytes.end());
        std::istringstream stream(text);
        const auto blob = FirmwareBlob::read(stream, bytes.size());
        return {blob->bytes().begin(), blob->bytes().end()};
    }

    std::optional<FirmwareRig> rig;
    BootloaderFlash *flash = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> progress;
    CallbackRecorder result;
};

TEST_F(MainImage, DeviceStoresTheBlobAndReportsItsChecksum)
{
    start();
    const auto bytes = image(500);
    flash->flash(std::vector<char>(bytes), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();

    ASSERT_EQ(result.size(), 1u);
    const auto call = result.calls()[0];
    EXPECT_EQ(call.code, ReturnCode::Success);
    // The pointer form of any_cast gives null on another type, so a wrong payload fails the test
    // here instead of throwing in the next line. The 0 is the checksum value that goes with
    // success.
    ASSERT_NE(std::any_cast<unsigned>(&call.data), nullptr);
    EXPECT_EQ(std::any_cast<unsigned>(call.data), 0u);
    EXPECT_EQ(rig->bootloader.mainImage(), blobOf(bytes));

    const uint32_t n = 11; // (500 + 55) / 48
    // Eleven blocks give twelve pairs, (0, 11) up to (11, 11), because the start is reported too.
    ASSERT_EQ(progress.size(), n + 1);
    for (uint32_t i = 0; i <= n; ++i) {
        EXPECT_EQ(progress[i], std::make_pair(i, n));
    }
    // Data field 7 and then 4 are read first; the blocks' total is the blob's length.
    const auto reads = rig->rig.reader().received(REPORT_ID_DATA_READ);
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(readLe<uint16_t>(reads[0], 2), 7);
    EXPECT_EQ(readLe<uint16_t>(reads[1], 2), 4);
    // 11 * 48 = 528, so the total counts the padded blob and not the 500 bytes of the image.
    EXPECT_EQ(readLe<uint32_t>(rig->rig.reader().received(REPORT_ID_BULK_DATA).back(), 6), n * 48);
    EXPECT_TRUE(rig->log.contains("Firmware update successfully transferred."));
}

// Only "Bootloader v1.1.4" ends the start request at its acknowledgement;
// for every other text the host waits for the 0x110 reply, which this reader
// never sends, so the request times out.
struct VersionCase {
    std::string text;
    ReturnCode expected;
};

class VersionText : public MainImage, public ::testing::WithParamInterface<VersionCase> {};

// The acknowledgement still arrives, and only the reply is dropped, so the version text alone
// decides between Success and Timeout. The short data timeout keeps the waiting cases quick.
TEST_P(VersionText, DecidesWhetherTheStartWaitsForAReply)
{
    start();
    rig->bootloader.setVersionText(GetParam().text);
    rig->rig.reader().dropReplies(REPORT_ID_BOOTLOADER_FLASH);
    rig->rig.handler().setDataTimeout(REPORT_ID_BOOTLOADER_FLASH, 5ms);
    flash->flash(image(100), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, GetParam().expected);
}

// The near misses show that the whole text is compared, case included: another number, a small
// first letter and a trailing suffix each make the host wait.
INSTANTIATE_TEST_SUITE_P(Texts, VersionText,
                         ::testing::Values(VersionCase{"Bootloader v1.1.4", ReturnCode::Success},
                                           VersionCase{"Bootloader v1.1.5", ReturnCode::Timeout},
                                           VersionCase{"bootloader v1.1.4", ReturnCode::Timeout},
                                           VersionCase{"Bootloader v1.1.4 rc", ReturnCode::Timeout}));

TEST_F(MainImage, VersionFieldThatIsNoTextSendsNothing)
{
    start();
    // Turns data field 4, the version text, into a number. The command then cannot tell how to
    // treat the start request and ends with Failed before sending it.
    rig->fields.setNumber(4, 114);
    flash->flash(image(100), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Failed);
    EXPECT_EQ(rig->rig.reader().count(REPORT_ID_BOOTLOADER_FLASH), 0u);
    EXPECT_TRUE(rig->log.contains("DataFields 0x4 has no value or no string value."));
}

// The start request is never answered, so it runs into the 2 ms acknowledgement timeout. No block
// may follow it, and the queue must pass ordinary requests again afterwards.
TEST_F(MainImage, StartRequestThatFailsLiftsTheSuspension)
{
    start(FirmwareRigOptions::queued(2, 4));
    rig->bootloader.answerFlashStart(false);
    rig->rig.handler().setAckTimeout(REPORT_ID_BOOTLOADER_FLASH, 2ms);
    flash->flash(image(100), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Timeout);
    EXPECT_EQ(rig->rig.reader().count(REPORT_ID_BULK_DATA), 0u);
    EXPECT_TRUE(rig->log.contains("Bootloader reported an error."));
    EXPECT_TRUE(rig->passesSecondRequest());
}

TEST_F(MainImage, RefusedBlockEndsTheTransferWithOneResult)
{
    start();
    // Refuses block 3 with code 2, which the caller sees as Nack2.
    rig->bootloader.nackBlock(3, 2);
    flash->flash(image(500), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();

    ASSERT_EQ(result.size(), 1u);
    const auto call = result.calls()[0];
    EXPECT_EQ(call.code, ReturnCode::Nack2);
    EXPECT_FALSE(call.data.has_value());
    // The blocks share the start request's id, drawn after the two data field
    // reads and before the checksum request.
    EXPECT_EQ(call.requestId, rig->nextRequestId() - 2);
    const auto blocksSent = blockOffsets(rig->rig.reader());
    EXPECT_EQ(blocksSent.size(), 11u); // the rest went out all the same
    EXPECT_EQ(rig->rig.reader().count(REPORT_ID_BOOTLOADER_CHECKSUM), 1u);
    // The start and blocks 0 to 2 are counted. Blocks 4 to 10 still go out after the refusal, but
    // they no longer move the progress.
    const std::vector<std::pair<uint32_t, uint32_t>> before{{0, 11}, {1, 11}, {2, 11}, {3, 11}};
    EXPECT_EQ(progress, before);
}

TEST_F(MainImage, ChecksumMismatchRaisesTheErrorBeforeTheResult)
{
    start();
    rig->bootloader.reportChecksum(5);
    // noting() also writes the result into rig->events, next to the errors, which is what makes
    // the order of the two comparable below.
    flash->flash(image(200), rig->noting(result));
    ASSERT_TRUE(rig->runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Failed);
    // The caller gets the checksum the device reported, here the scripted 5, along with the
    // failure.
    EXPECT_EQ(std::any_cast<unsigned>(result.calls()[0].data), 5u);
    ASSERT_EQ(rig->errors.size(), 1u);
    EXPECT_EQ(rig->errors[0], std::make_pair(0x8006, std::string()));
    // The events hold decimal numbers: 32774 is the 0x8006 checked above. The error has to come
    // first, so that a listener knows the cause before the result arrives.
    const std::vector<std::string> order{"error 32774", "result 6"};
    EXPECT_EQ(rig->events, order);
}

// Several blocks in flight, block 2's acknowledgement lost: the checksum
// reply comes while block 2 is unconfirmed, and only its resend completes
// the transfer.
TEST_F(MainImage, SuccessWaitsForEveryBlockEvenAfterTheChecksum)
{
    start(FirmwareRigOptions::queued(3, 4));
    rig->bootloader.dropBlockAck(2);
    rig->rig.handler().setAckTimeout(REPORT_ID_BULK_DATA, 20ms);
    // Filled in when the result arrives. Counting after the test has settled could not tell a
    // resend before the result from one after it.
    std::size_t block2AtResult = 0;
    flash->flash(image(500), ResultCallback([&, inner = result.callback()](ReturnCode code, const std::any &data,
                                                                           unsigned id) {
                     const auto offsets = blockOffsets(rig->rig.reader());
                     // Block 2 starts at 2 * 48 = 96, and the count of 2 stands for the first send
                     // and the resend.
                     block2AtResult = static_cast<std::size_t>(std::count(offsets.begin(), offsets.end(), 96u));
                     (*inner)(code, data, id);
                 }));
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(block2AtResult, 2u);
}

// The counterpart of the test above: no resend is ever confirmed, so the transfer ends with
// Timeout. The single result shows that the checksum, though it matches, was not reported as
// success in the meantime.
TEST_F(MainImage, BlockThatIsNeverConfirmedFailsWithoutAnEarlierSuccess)
{
    start(FirmwareRigOptions::queued(3, 4));
    rig->bootloader.dropBlockAck(2, VirtualReader::kForever);
    rig->rig.handler().setAckTimeout(REPORT_ID_BULK_DATA, 2ms);
    flash->flash(image(500), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Timeout);
}

// A missing file, a directory (whose size the file system does not tell) and
// a sparse file whose blob would not fit the 32-bit total field.
TEST_F(MainImage, ImagesThatCannotBeSentAreRefusedBeforeAnythingIsSent)
{
    start(FirmwareRigOptions::queued(2, 4));
    const auto tooLarge = ::testing::TempDir() + "main_image_4gib.bin";
    {
        std::ofstream create(tooLarge, std::ios::binary);
    }
    // Extends the file to 4 GiB by its size alone, without writing the content.
    std::filesystem::resize_file(tooLarge, uint64_t{1} << 32);
    for (const std::string &path : {std::string("/nonexistent/firmware.bin"), ::testing::TempDir(), tooLarge}) {
        CallbackRecorder refused;
        flash->flash(path, refused.callback());
        // The result is there before anything has been pumped, so the refusal comes from the call
        // itself, and id 0 shows that no request was drawn for it.
        ASSERT_EQ(refused.size(), 1u) << path;
        EXPECT_EQ(refused.calls()[0].code, ReturnCode::Failed);
        EXPECT_EQ(refused.calls()[0].requestId, 0u);
    }
    std::filesystem::remove(tooLarge);
    // The missing file and the directory share this message; the oversized file has the one below.
    EXPECT_EQ(rig->log.count("Could not open firmware binary"), 2u);
    EXPECT_TRUE(rig->log.contains("exceeds the 32-bit block positions"));
    rig->rig.pump();
    EXPECT_TRUE(rig->rig.reader().received().empty());
    EXPECT_TRUE(rig->passesSecondRequest());
}

TEST_F(MainImage, ImageFileIsReadAsRawBytes)
{
    start();
    const auto path = ::testing::TempDir() + "main_image.bin";
    const auto bytes = image(300);
    {
        // Leaving the scope flushes and closes the file before flash() opens it. Binary mode
        // matters on platforms that would otherwise translate line ends.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    flash->flash(path, result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(rig->bootloader.mainImage(), blobOf(bytes));
    std::remove(path.c_str());
}

// No transfer is running here. A checksum reply is still decoded, from byte 2 on, and a start
// reply is accepted, but neither names a request to finish. A status report belongs to another
// command and is left as Unhandled, so that it can be offered elsewhere.
TEST(MainImageReplies, StrayReportsAreTakenAndDropped)
{
    FirmwareRig rig;
    auto &flash = rig.command<BootloaderFlash>();
    hid_report_t checksum = makeReport(REPORT_ID_BOOTLOADER_CHECKSUM);
    writeLe<uint32_t>(checksum, 2, 7);
    const auto result = flash.processIncomingReply(checksum);
    EXPECT_EQ(result.status, ProcessingStatus::Finished);
    EXPECT_FALSE(result.replyId);
    EXPECT_EQ(std::any_cast<unsigned>(result.data), 7u);
    EXPECT_EQ(flash.processIncomingReply(makeReport(REPORT_ID_BOOTLOADER_FLASH)).status, ProcessingStatus::Finished);
    EXPECT_EQ(flash.processIncomingReply(makeReport(REPORT_ID_STATUS)).status, ProcessingStatus::Unhandled);
}

} // namespace
