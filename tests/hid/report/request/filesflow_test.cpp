/*
 * Drives the table, read and write requests for files against a simulated reader. A typical test
 * puts files or faults into the bench's model, starts the bench, issues one request and runs the
 * bench until the recorder has been called. It then compares the recorded result with the model,
 * and often also the reports that reached the reader or the log lines. Reads and writes both move
 * content in chunks of up to 52 bytes, which is where the chunk counts in the expectations come
 * from.
 */
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commandrig.h"
#include "devicemessages.h"
#include "hid/report/request/files.h"

using namespace tvx::test;

namespace {

// Counts up from 1, so bytes(3) is 1, 2, 3. The largest content here has 150 bytes, below the wrap
// after 255, so no value repeats within a file and a swapped or missing chunk shows in a
// comparison.
std::vector<uint8_t> bytes(std::size_t n)
{
    std::vector<uint8_t> data(n);
    std::iota(data.begin(), data.end(), uint8_t{1});
    return data;
}

class FilesFlow : public testing::Test {
protected:
    FilesFlow() : bench(ReaderKind::Dorv96) {}

    Files &files() { return bench.command<Files>(); }

    CommandRig bench;
    CallbackRecorder recorder;
};

} // namespace

TEST_F(FilesFlow, TableCompletesOnTheCountthReply)
{
    const std::string fullName(51, 'n');
    // The middle value holds access bits: 0x80 makes a file readable and 0x40 shows up as
    // secondAccessBit, so 0xC0 sets both and 0x00 neither. The ids leave a gap between 2 and 7,
    // and an entry without a name still counts towards the three replies.
    bench.model->files = {{1, {"log.txt", 0xC0, bytes(3)}}, {2, {fullName, 0x40, {}}}, {7, {"", 0x00, bytes(9)}}};
    bench.start();
    files().readFilenames(recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    EXPECT_EQ(recorder.calls()[0].code, ReturnCode::Success);
    EXPECT_FALSE(recorder.calls()[0].data.has_value()) << "the entries are in the table";
    // One request brings in the whole table, however many replies follow it.
    EXPECT_EQ(bench.rig.reader().count(REPORT_ID_FILES), 1U);
    EXPECT_TRUE(files().enumerated());
    EXPECT_EQ(files().fileInfos().size(), 3U);

    const auto log = files().fileInfo(1);
    EXPECT_EQ(log.name, "log.txt");
    EXPECT_EQ(log.size, 3U);
    EXPECT_TRUE(log.readable);
    EXPECT_TRUE(log.secondAccessBit);
    const auto full = files().fileInfo(2);
    EXPECT_EQ(full.name, fullName);
    EXPECT_FALSE(full.readable);
    EXPECT_TRUE(full.secondAccessBit);
    EXPECT_EQ(files().fileInfo(99).name, "");
    EXPECT_EQ(files().fileInfos().size(), 3U) << "asking for an unknown id adds nothing";
}

TEST_F(FilesFlow, NotReadableFileIsRefusedOnTheCallingThreadWithNothingSent)
{
    bench.model->files = {{2, {"secret", 0x40, bytes(10)}}};
    bench.start();
    // The refusal depends on the access bits from the table, so the table is read first. Without
    // it the file would be unknown, and a read of an unknown file is sent after a warning.
    files().readFilenames({});
    bench.rig.pump();
    // Drops the table request from the record, so the check for an empty list at the end covers
    // readFile alone.
    bench.rig.reader().clearReceived();

    files().readFile(2, recorder.callback());
    ASSERT_EQ(recorder.size(), 1U) << "called before readFile returned";
    EXPECT_EQ(recorder.calls()[0].code, ReturnCode::Failed);
    // No request was made, so the callback carries id 0.
    EXPECT_EQ(recorder.calls()[0].requestId, 0U);
    EXPECT_EQ(bench.log.count(HidLogLevel::Debug, "Skipping read of write-only file 0x2"), 1U);
    // Anything queued in spite of the refusal would reach the reader here.
    bench.rig.pump();
    EXPECT_TRUE(bench.rig.reader().received().empty());
}

TEST_F(FilesFlow, ReadAssemblesChunksOfFiftyTwoAndFortyEight)
{
    // 100 bytes travel as 52 and 48. The table is not read beforehand, which is why the read logs
    // the warning about an unknown file and still goes through.
    bench.model->files = {{5, {"data.bin", 0x80, bytes(100)}}};
    bench.start();
    files().readFile(5, recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    EXPECT_EQ(resultOf<std::vector<uint8_t>>(recorder), bytes(100));
    EXPECT_EQ(bench.log.count(HidLogLevel::Warning, "Read request for an unknown file."), 1U);
    EXPECT_EQ(bench.log.count(HidLogLevel::Debug, "Reading data file 5"), 1U);
    EXPECT_TRUE(files().fileInfo(5).readable) << "the read reply marks the file readable";
}

// With a size of 0 no chunk will follow, so the size reply itself has to finish the read; waiting
// for content would leave the request open.
TEST_F(FilesFlow, EmptyFileCompletesAtTheSizeReply)
{
    bench.model->files = {{5, {"empty", 0x80, {}}}};
    bench.start();
    files().readFile(5, recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    EXPECT_TRUE(resultOf<std::vector<uint8_t>>(recorder).empty());
}

namespace {

// What goes wrong in a read of 150 bytes, sent as chunks of 52, 52 and 46. Chunk indices count
// from 0, so {1} means the middle one. Without an announcedSize the size reply is left as it is.
struct ReadFault {
    std::string name;
    std::vector<std::size_t> lost;
    std::vector<std::size_t> repeated;
    std::optional<uint32_t> announcedSize;
};

class FilesReadFault : public testing::TestWithParam<ReadFault> {};

} // namespace

TEST_P(FilesReadFault, FailsTheRead)
{
    CommandRig bench(ReaderKind::Sivo96);
    bench.model->files = {{3, {"three-chunks", 0x80, bytes(150)}}};
    bench.model->lostChunks = GetParam().lost;
    bench.model->repeatedChunks = GetParam().repeated;
    bench.model->announcedSize = GetParam().announcedSize;
    bench.start();
    CallbackRecorder recorder;
    bench.command<Files>().readFile(3, recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    // Lets replies still under way arrive after the failure; the size check then shows that they
    // did not call the callback a second time.
    bench.rig.pump();
    ASSERT_EQ(recorder.size(), 1U);
    EXPECT_EQ(recorder.calls()[0].code, ReturnCode::Failed);
    EXPECT_FALSE(recorder.calls()[0].data.has_value());
    EXPECT_TRUE(bench.errors.empty()) << "the engine gave nothing up";
}

// An announced 200 does not match the 150 bytes that follow. kMaxReadSize + 1 is the first size
// beyond the limit, and 0xFFFFFFFF is the largest that 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Faults, FilesReadFault,
    testing::Values(ReadFault{"LostFirstChunk", {0}, {}, {}}, ReadFault{"LostMiddleChunk", {1}, {}, {}},
                    ReadFault{"RepeatedChunk", {}, {0}, {}}, ReadFault{"RepeatedMiddleChunk", {}, {1}, {}},
                    ReadFault{"ChunksOfAnotherLength", {}, {}, 200},
                    ReadFault{"SizeAboveTheCap", {}, {}, Files::kMaxReadSize + 1},
                    ReadFault{"HugeSize", {}, {}, 0xFFFFFFFF}),
    [](const testing::TestParamInfo<ReadFault> &param) { return param.param.name; });

// The chunks the device still sends after a read failed belong to no
// request: passed on, they would reach the device log and join its next text.
TEST(FilesLateChunks, NeverReachTheDeviceLog)
{
    CommandRig bench(ReaderKind::Sivo96);
    bench.model->files = {{3, {"three-chunks", 0x80, bytes(150)}}};
    bench.model->repeatedChunks = {0}; // the read fails at the repeat; the second and third chunk come late
    bench.start();
    CallbackRecorder recorder;
    bench.command<Files>().readFile(3, recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    EXPECT_EQ(recorder.calls()[0].code, ReturnCode::Failed);
    for (const auto &chunk : device::logChunks("device says hello")) {
        bench.rig.reader().sendDeviceReport(chunk);
    }
    bench.rig.pump();

    EXPECT_EQ(bench.log.messages(LOG_C_HID_DEVICE_LOG), std::vector<std::string>{"device says hello"});
    EXPECT_EQ(bench.log.count(HidLogLevel::Debug, "Dropping a chunk of a bulk read that has ended"), 2U);
}

namespace {

// The flags are the value expected in the announcement: 1 when the existing content is kept, 2
// when it is replaced.
struct WriteCase {
    std::string name;
    std::size_t size;
    bool keep;
    uint8_t flags;
};

class FilesWrite : public testing::TestWithParam<WriteCase> {};

} // namespace

TEST_P(FilesWrite, SendsTheContentAsBulkDataUnderTheSameRequest)
{
    CommandRig bench(ReaderKind::Ovra96);
    bench.start();
    CallbackRecorder recorder;
    bench.command<Files>().writeFile(9, bytes(GetParam().size), GetParam().keep, recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    EXPECT_EQ(recorder.calls()[0].code, ReturnCode::Success);
    const auto written = fileWrites(bench.rig.reader());
    ASSERT_EQ(written.count(9), 1U);
    EXPECT_EQ(written.at(9).flags, GetParam().flags);
    EXPECT_EQ(written.at(9).content, bytes(GetParam().size));

    // A single announcement precedes the content and carries its full size as a little-endian word
    // at offset 5.
    const auto announce = bench.rig.reader().received(REPORT_ID_FILE_WRITE);
    ASSERT_EQ(announce.size(), 1U);
    EXPECT_EQ(readLe<uint32_t>(announce[0], 5), GetParam().size);
    const auto chunks = bench.rig.reader().received(REPORT_ID_BULK_DATA);
    // Rounds up to whole chunks: 120 bytes give 171 / 52 = 3, 52 bytes give 103 / 52 = 1, and an
    // empty file gives 51 / 52 = 0, so it is complete with the announcement alone.
    EXPECT_EQ(chunks.size(), (GetParam().size + 51) / 52);
    for (const auto &chunk : chunks) {
        // The shared request number is what ties a chunk to its announcement.
        EXPECT_EQ(request_info::requestNo(chunk.request_info), request_info::requestNo(announce[0].request_info));
    }
}

INSTANTIATE_TEST_SUITE_P(Contents, FilesWrite,
                         testing::Values(WriteCase{"Keep", 120, true, 1}, WriteCase{"Replace", 52, false, 2},
                                         WriteCase{"Empty", 0, true, 1}),
                         [](const testing::TestParamInfo<WriteCase> &param) { return param.param.name; });

TEST_F(FilesFlow, RefusedAnnouncementSendsNoContent)
{
    bench.start();
    // The content has to wait for the answer to the announcement. Code 2 comes back to the caller
    // as Nack2, and no chunk may have left by then.
    bench.rig.reader().nack(REPORT_ID_FILE_WRITE, 2, "full");
    files().writeFile(9, bytes(80), true, recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    EXPECT_EQ(recorder.calls()[0].code, ReturnCode::Nack2);
    EXPECT_EQ(bench.rig.reader().count(REPORT_ID_BULK_DATA), 0U);
}

TEST_F(FilesFlow, ClearStateForgetsTheTable)
{
    bench.model->files = {{1, {"a", 0x80, {}}}};
    bench.start();
    files().readFilenames(recorder.callback());
    ASSERT_TRUE(bench.runUntilCalled(recorder));
    // The flag and the entries must go together: an empty table still marked as enumerated would
    // look like a device without files.
    files().clearState();
    EXPECT_FALSE(files().enumerated());
    EXPECT_TRUE(files().ids().empty());
}
