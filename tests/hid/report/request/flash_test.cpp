/*
 * Exercises writing a firmware image into a flash slot, from the start request to the checksum
 * check, and parsing the slot list which that check relies on. A write sends one start report,
 * then the image plus 8 extra bytes in 48-byte blocks, then asks for the slot list and compares
 * the checksum found there. The caller hears once, at the end of this chain or earlier when a step
 * is refused. SlotWrite runs the commands against a scripted device, while SlotList feeds single
 * reports to the decoder. Tests on SlotWrite must call start() before they touch rig or flash.
 */
#include <gtest/gtest.h>

#include "commandtestsupport.h"
#include "firmwarerig.h"
#include "hid/report/request/flash.h"
#include "hid/report/request/flashlocation.h"
#include "hid/report/request/flashpreparepartitionforreboot.h"
#include "hid/report/request/slotchecksum.h"

using namespace tvx::test;
using namespace std::chrono_literals;
using Location = FlashLocations::FlashLocationData;

namespace {

// Roomy for the images used here: the largest, 1000 bytes plus 8, takes 1008 of the 4096. Tests of
// the size limit set their own totalSize.
constexpr uint32_t kSlotSize = 4096;

// Slot 0 is the running one and slot 1 the empty one, which the tests write to. The second slot
// starts as a copy of the first, so a field added to the first also applies to the second unless
// it is overridden.
std::vector<VirtualFlashSlots::Slot> twoSlots()
{
    VirtualFlashSlots::Slot a;
    a.index = 0;
    a.name = "app_a";
    a.address = 0x08020000;
    a.size = kSlotSize;
    a.type = 1;
    a.running = true;
    a.empty = false;
    VirtualFlashSlots::Slot b = a;
    b.index = 1;
    b.name = "app_b";
    b.address = 0x08040000;
    b.type = 2;
    b.running = false;
    b.empty = true;
    return {a, b};
}

// The rig is built in start() and not in the constructor, so that each test can pick its own
// options. Until then rig is empty and flash is null.
class SlotWrite : public ::testing::Test {
protected:
    void start(FirmwareRigOptions options = {})
    {
        rig.emplace(options);
        rig->slots.setSlots(twoSlots());
        rig->start();
        // Flash needs this command to ask for the slot list after the last block. Without it a
        // write ends in Failed, as DeviceWithoutASlotListFails shows.
        rig->command<FlashLocations>();
        flash = &rig->command<Flash>();
        flash->addFlashProgressChangedCallback([this](int done, int total) { progress.emplace_back(done, total); });
    }

    // Leaves offset and isDangerousToFlash at their defaults; a test that checks those bytes sets
    // them itself.
    Flash::FlashConfig slotB() const
    {
        Flash::FlashConfig config;
        config.slotIndex = 1;
        config.totalSize = kSlotSize;
        config.eraseFirst = true;
        return config;
    }

    std::optional<FirmwareRig> rig;
    Flash *flash = nullptr;
    std::vector<std::pair<int, int>> progress;
    CallbackRecorder result;
};

TEST_F(SlotWrite, WritesTheSlotAndConfirmsItsChecksum)
{
    start();
    const auto bytes = image(1000);
    Flash::FlashConfig config = slotB();
    config.offset = 0;
    config.isDangerousToFlash = true;
    // The command gets a copy, because the original bytes are compared with the slot content
    // below.
    flash->flash(std::vector<char>(bytes), config, result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();

    const auto calls = result.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, ReturnCode::Success);
    const auto *list = std::any_cast<std::vector<Location>>(&calls[0].data);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 2u);
    // The result comes with the list request, the last id drawn.
    EXPECT_EQ(calls[0].requestId, rig->nextRequestId() - 1);

    const auto start = rig->rig.reader().received(REPORT_ID_FLASH);
    ASSERT_EQ(start.size(), 1u);
    const auto bytesOut = reportBytes(start[0]);
    // Bytes 2 to 19 of the start report: the slot index 1 at byte 2, four zero bytes for offset 0,
    // then a one each at bytes 7 and 8 for the two flags set in the config, and zeros for the
    // rest.
    EXPECT_EQ(std::vector<uint8_t>(bytesOut.begin() + 2, bytesOut.begin() + 20),
              (std::vector<uint8_t>{1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rig->slots.writes().size(), 1u);
    const auto slot = rig->slots.slots()[1];
    // 1000 image bytes and the 8 added ones make 1008, which is exactly 21 blocks of 48.
    EXPECT_EQ(slot.content.size(), 21u * 48);
    // Only the first 1000 bytes are compared, since the slot holds 8 more than the image.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), slot.content.begin(),
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
    // One call with 0 done before the first block and one for each of the 21 blocks give 22.
    ASSERT_EQ(progress.size(), 22u);
    EXPECT_EQ(progress.front(), std::make_pair(0, 21));
    EXPECT_EQ(progress.back(), std::make_pair(21, 21));
    EXPECT_TRUE(rig->log.contains("Flash blob successfully transferred."));
}

// Whatever way the start request ends, the send queue is not left suspended.
struct StartOutcome {
    const char *name;
    // Runs after the rig has started and before the write, so it can prepare how the device treats
    // the start request.
    std::function<void(FirmwareRig &)> script;
    ReturnCode expected;
    // Report ids taken off the device's supported list, which has to be decided before the rig
    // starts.
    std::vector<uint16_t> unlisted;
};

class SlotWriteStart : public SlotWrite, public ::testing::WithParamInterface<StartOutcome> {};

// The result alone would not reveal a stuck queue, as it may arrive while later requests wait
// forever. Hence the further request at the end, which has to get through too.
TEST_P(SlotWriteStart, LeavesTheQueueRunning)
{
    start(FirmwareRigOptions::queued(2, 4).without(GetParam().unlisted));
    GetParam().script(*rig);
    flash->flash(image(100), slotB(), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, GetParam().expected);
    EXPECT_TRUE(rig->passesSecondRequest());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SlotWriteStart,
    ::testing::Values(StartOutcome{"Acknowledged", [](FirmwareRig &) {}, ReturnCode::Success, {}},
                      StartOutcome{"Refused",
                                   [](FirmwareRig &r) { r.rig.reader().nack(REPORT_ID_FLASH, 2, "no"); },
                                   ReturnCode::Nack2,
                                   {}},
                      StartOutcome{"TimedOut",
                                   [](FirmwareRig &r) {
                                       // With the acknowledgement dropped, only the timeout can
                                       // end the request. It is cut to 2 ms to keep the test
                                       // short.
                                       r.rig.reader().dropAcks(REPORT_ID_FLASH);
                                       r.rig.handler().setAckTimeout(REPORT_ID_FLASH, 2ms);
                                   },
                                   ReturnCode::Timeout,
                                   {}},
                      StartOutcome{"NotListed", [](FirmwareRig &) {}, ReturnCode::NotSupported, {REPORT_ID_FLASH}}),
    [](const auto &test) { return std::string(test.param.name); });

// The upper edge of the size check: 136 image bytes plus 8 are 144, equal to totalSize and to the
// slot's own size, which is shrunk to match.
TEST_F(SlotWrite, BlockImageFillingTheSlotExactlyIsWritten)
{
    start();
    Flash::FlashConfig config = slotB();
    config.totalSize = 3 * 48;
    rig->slots.setSlots([&] {
        auto slots = twoSlots();
        slots[1].size = config.totalSize;
        return slots;
    }());
    flash->flash(image(3 * 48 - 8), config, result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
}

TEST_F(SlotWrite, ImagesThatDoNotFitAreRefusedBeforeAnythingIsSent)
{
    start();
    struct Case {
        std::size_t imageSize;
        uint32_t totalSize;
        const char *log;
    };
    // The first case misses by one byte, 136 + 8 = 144 against 143. In the second the image would
    // fit easily, so only the limit on totalSize itself can refuse it.
    for (const Case c : {Case{3 * 48 - 8, 3 * 48 - 1, "Input size(144) exceeds totalSize(143)"},
                         Case{16, Flash::kMaxSlotSize + 1, "exceeds the limit of 67108864 bytes"}}) {
        CallbackRecorder refused;
        Flash::FlashConfig config = slotB();
        config.totalSize = c.totalSize;
        flash->flash(image(c.imageSize), config, refused.callback());
        // Nothing has been pumped since the call, so the refusal must have been reported from
        // inside flash().
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused.calls()[0].code, ReturnCode::Failed);
        EXPECT_EQ(refused.calls()[0].requestId, 0u);
        EXPECT_TRUE(rig->log.contains(c.log)) << c.log;
    }
    // Gives a wrongly queued report the chance to go out; without it the empty list below would
    // prove little.
    rig->rig.pump();
    EXPECT_TRUE(rig->rig.reader().received().empty());
}

TEST_F(SlotWrite, ChecksumIsLookedUpBySlotIndexNotListPosition)
{
    start();
    // Slot 1 is now listed first. Taking the entry at position 1 would compare against the
    // checksum of slot 0 and fail.
    rig->slots.listSlots(std::vector<uint8_t>{1, 0});
    flash->flash(image(500), slotB(), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
}

TEST_F(SlotWrite, WrittenSlotMissingFromTheListFails)
{
    start();
    rig->slots.listSlots(std::vector<uint8_t>{0});
    flash->flash(image(500), slotB(), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Failed);
    EXPECT_TRUE(rig->log.contains("Failed to check the checksum after flashing. Error: slot 1 is not listed"));
    // A missing entry only fails the write. A checksum that differs raises a device error as well,
    // as ChecksumMismatchRaisesTheErrorThenFailsWithTheListRequestsId shows.
    EXPECT_TRUE(rig->errors.empty());
}

// Does without the SlotWrite fixture because its start() adds the FlashLocations command. Here
// only Flash is added, so the blocks are written but no list request ever goes out.
TEST(SlotWriteCheck, DeviceWithoutASlotListFails)
{
    FirmwareRig rig;
    rig.slots.setSlots(twoSlots());
    rig.start();
    CallbackRecorder result;
    Flash::FlashConfig config;
    config.slotIndex = 1;
    config.totalSize = kSlotSize;
    rig.command<Flash>().flash(image(100), config, result.callback());
    ASSERT_TRUE(rig.runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Failed);
    EXPECT_TRUE(rig.log.contains("Failed to check the checksum after flashing. Error: "));
    EXPECT_EQ(rig.rig.reader().count(REPORT_ID_FLASH_LOCATIONS), 0u);
}

TEST_F(SlotWrite, ChecksumMismatchRaisesTheErrorThenFailsWithTheListRequestsId)
{
    start();
    rig->slots.corruptChecksums(true);
    // The wrapped callback notes the result in rig->events next to the errors, which makes their
    // order comparable: the error has to come before the result.
    flash->flash(image(500), slotB(), rig->noting(result));
    ASSERT_TRUE(rig->runUntilCalled(result));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Failed);
    EXPECT_EQ(result.calls()[0].requestId, rig->nextRequestId() - 1);
    const std::vector<std::string> order{"error 32774", "result 6"};
    EXPECT_EQ(rig->events, order);
}

TEST_F(SlotWrite, RefusedBlockEndsTheWriteOnce)
{
    start();
    // 500 bytes plus 8 need 11 blocks, so the refusal falls in the middle of the transfer. The
    // second argument returns as the result code, Nack3.
    rig->slots.nackBlock(4, 3);
    flash->flash(image(500), slotB(), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    // Lets replies to blocks already under way arrive, so that a second result would show up in
    // the count.
    rig->settle();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Nack3);
    EXPECT_EQ(rig->rig.reader().count(REPORT_ID_FLASH_LOCATIONS), 0u);
}

TEST_F(SlotWrite, CheckWaitsForEveryBlock)
{
    // Several requests can be open at once here, so later blocks may be acknowledged while block 1
    // is still missing. The last block's acknowledgement must not start the check by itself.
    start(FirmwareRigOptions::queued(3, 4));
    rig->slots.dropBlockAck(1);
    rig->rig.handler().setAckTimeout(REPORT_ID_BULK_DATA, 20ms);
    flash->flash(image(500), slotB(), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    rig->settle();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
    // The list was asked for once, after block 1 came again.
    const auto received = rig->rig.reader().received();
    std::vector<std::size_t> block1At;
    std::vector<std::size_t> listAt;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const auto &report = received[i].report;
        // The four bytes from offset 2 give a block's position in the data. Blocks count from 0,
        // so block 1 starts at 48.
        if (report.id == REPORT_ID_BULK_DATA && readLe<uint32_t>(report, 2) == 48) {
            block1At.push_back(i);
        } else if (report.id == REPORT_ID_FLASH_LOCATIONS) {
            listAt.push_back(i);
        }
    }
    ASSERT_EQ(block1At.size(), 2u);
    ASSERT_EQ(listAt.size(), 1u);
    EXPECT_GT(listAt[0], block1At[1]);
}

TEST_F(SlotWrite, PreparedSlotRunsAfterTheReboot)
{
    start();
    flash->flash(image(500), slotB(), result.callback());
    ASSERT_TRUE(rig->runUntilCalled(result));
    CallbackRecorder prepared;
    rig->command<FlashPreparePartitionForReboot>().preparePartitionForReboot(flash_target_id{0}, 8,
                                                                             prepared.callback());
    ASSERT_TRUE(rig->runUntilCalled(prepared));
    const auto calls = prepared.calls();
    EXPECT_EQ(calls[0].code, ReturnCode::Success);
    // The result carries the request as it was sent, which lets the test check its layout: the
    // target at byte 2, the 8 in bytes 3 to 6 and zero in bytes 7 to 10.
    const auto *sent = std::any_cast<hid_report_t>(&calls[0].data);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->id, REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT);
    EXPECT_EQ(readLe<uint8_t>(*sent, 2), 0);
    EXPECT_EQ(readLe<uint32_t>(*sent, 3), 8u);
    EXPECT_EQ(readLe<uint32_t>(*sent, 7), 0u);

    rig->slots.reboot();
    EXPECT_TRUE(rig->slots.slots()[1].running);
    EXPECT_FALSE(rig->slots.slots()[0].running);
    // The 8 passed to preparePartitionForReboot, as four bytes with the lowest first.
    EXPECT_EQ(rig->fields.value(13), (std::vector<uint8_t>{8, 0, 0, 0}));
}

// The slot list, parsed from the device's parts.
class SlotList : public ::testing::Test {
protected:
    static constexpr uint16_t kInfo = 0x4000 | (5 << 7);

    void SetUp() override { bench.awaitRequest(REPORT_ID_FLASH_LOCATIONS, {REPORT_ID_FLASH_LOCATIONS}, kInfo); }

    // Builds one part of the list, holding one slot. The name has the 30 bytes from 5 to 34, and
    // numbers are stored lowest byte first: 00 00 02 08 at 35 reads as 0x08020000. The three bytes
    // at 43 are the dangerous, reboot and empty flags in that order.
    hid_report_t part(uint8_t seq, uint8_t seqLen, uint8_t slot, std::vector<uint8_t> name = text("slot"))
    {
        return reportWith(REPORT_ID_FLASH_LOCATIONS,
                          {{2, {seq, seqLen, slot}},
                           {5, name},
                           {35, {0x00, 0x00, 0x02, 0x08}},
                           {39, {0x00, 0x00, 0x01, 0x00}},
                           {43, {0, 7, 0}},
                           {46, {0x36, 0x1C, 0x2F, 0xA6}},
                           {50, {2}}},
                          kInfo);
    }

    LogCapture log;
    DecodeBench<FlashLocations> bench;
};

// Entries keep the order of arrival and are not sorted by slot index, hence 4, 2, 9. Observers
// hear once, with the whole list, and not for each part.
TEST_F(SlotList, PartsFormOneListInTheirOrder)
{
    std::vector<std::vector<Location>> observed;
    bench.command().addFlashLocationDataChangedCallback([&](const auto &list) { observed.push_back(list); });
    EXPECT_EQ(bench.offer(part(0, 3, 4)).status, ProcessingStatus::Waiting);
    EXPECT_EQ(bench.offer(part(1, 3, 2)).status, ProcessingStatus::Waiting);
    const auto list = bench.decode<std::vector<Location>>(part(2, 3, 9));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].slot_index, 4);
    EXPECT_EQ(list[1].slot_index, 2);
    EXPECT_EQ(list[2].slot_index, 9);
    EXPECT_EQ(list[0].location_name, "slot");
    EXPECT_EQ(list[0].flash_address, 0x08020000u);
    EXPECT_EQ(list[0].size_in_bytes, 0x10000u);
    EXPECT_FALSE(list[0].is_dangerous_to_flash);
    EXPECT_TRUE(list[0].needs_reboot_to_bootloader); // any non-zero byte
    EXPECT_FALSE(list[0].is_empty);
    EXPECT_EQ(list[0].crc32, 0xA62F1C36u);
    EXPECT_EQ(list[0].type, 2);
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].size(), 3u);
}

// The answer of three parts is left unfinished after two. The next part 0 drops slots 1 and 2, so
// only 7 and 8 remain.
TEST_F(SlotList, PartZeroRestartsTheList)
{
    bench.offer(part(0, 3, 1));
    bench.offer(part(1, 3, 2));
    bench.offer(part(0, 2, 7));
    const auto list = bench.decode<std::vector<Location>>(part(1, 2, 8));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].slot_index, 7);
}

// A length of 0 is treated like 1; waiting for more parts would leave the request open.
TEST_F(SlotList, AnswerOfNoneOrOnePartIsCompleteAtOnce)
{
    for (const uint8_t seqLen : {0, 1}) {
        bench.awaitRequest(REPORT_ID_FLASH_LOCATIONS, {REPORT_ID_FLASH_LOCATIONS}, kInfo);
        EXPECT_EQ(bench.decode<std::vector<Location>>(part(0, seqLen, 3)).size(), 1u);
    }
}

// A name of full length leaves no room for a closing zero inside its field.
TEST_F(SlotList, NameFillingItsThirtyBytesIsReadWhole)
{
    const std::vector<uint8_t> name(30, 'n');
    EXPECT_EQ(bench.decode<std::vector<Location>>(part(0, 1, 0, name))[0].location_name, std::string(30, 'n'));
}

TEST_F(SlotList, DeviceThatNeverEndsItsAnswerCannotGrowTheListPastTheCap)
{
    for (int i = 0; i < 300; ++i) {
        // The sequence numbers run from 1 to 200 and start over, so they hit neither 0, which
        // would restart the list, nor 254, the last of 255. The list keeps growing until the cap
        // holds it at 256, although 301 parts are offered in all.
        bench.offer(part(static_cast<uint8_t>(1 + i % 200), 255, 0));
    }
    EXPECT_EQ(bench.decode<std::vector<Location>>(part(254, 255, 0)).size(), 256u);
}

TEST(SlotListReplies, OtherReportsAreNotTheListsAndNothingIsAnsweredFor0x92)
{
    DecodeBench<FlashLocations> list;
    EXPECT_EQ(list.offer(makeReport(REPORT_ID_FLASH)).status, ProcessingStatus::Unhandled);
    DecodeBench<Flash> flash;
    EXPECT_EQ(flash.offer(makeReport(REPORT_ID_FLASH)).status, ProcessingStatus::Finished);
    EXPECT_EQ(flash.offer(makeReport(REPORT_ID_FLASH_LOCATIONS)).status, ProcessingStatus::Unhandled);
    DecodeBench<FlashPreparePartitionForReboot> prepare;
    EXPECT_EQ(prepare.offer(makeReport(REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT)).status,
              ProcessingStatus::Unhandled);
}

} // namespace
