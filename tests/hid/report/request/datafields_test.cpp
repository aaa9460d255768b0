#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "callbackrecorder.h"
#include "hid/report/request/commandtestsupport.h"
#include "devicemessages.h"
#include "enginerig.h"
#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/bulkchunk.h"
#include "hid/report/request/datafields.h"
#include "logcapture.h"
#include "virtualdatafields.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::devices::tevrix::hid::report::request;
using namespace std::chrono_literals;
using tvx::test::CallbackRecorder;
using tvx::test::EngineRig;
using tvx::test::LogCapture;
using tvx::test::VirtualDataFields;
using ReturnCode = Report::ReturnCode;
using Field = DataFields::Field;

namespace {

const std::vector<uint16_t> kIds = {REPORT_ID_SUPPORTED_REPORTS, REPORT_ID_BULK_DATA, REPORT_ID_DATA_READ,
                                    REPORT_ID_DATA_WRITE, REPORT_ID_DATA_FIELDS};

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The bytes of a text or byte-vector value as they travel.
std::vector<uint8_t> longValueBytes(const DataFieldValue &value)
{
    if (const auto *text = std::get_if<std::string>(&value)) {
        return bytes(*text);
    }
    return std::get<std::vector<uint8_t>>(value);
}

std::vector<uint8_t> floatBytes(float value)
{
    std::vector<uint8_t> raw(4);
    std::memcpy(raw.data(), &value, 4);
    return raw;
}

class DataFieldsTest : public ::testing::Test {
protected:
    // `depth` answers the queue-depth read; none leaves it unknown (stop-and-wait).
    void start(std::optional<uint32_t> depth = std::nullopt)
    {
        rig.reader().setSupportedReports(ids);
        if (depth) {
            device.setNumber(DATA_FIELD_QUEUE_DEPTH, *depth);
        }
        ASSERT_EQ(rig.initialize(), 0);
        rig.pump();
        rig.reader().clearReceived();
        log.clear();
    }

    DataFields &dataFields() { return rig.handler().requestHandler().report<DataFields>(); }

    // Reads one field and answers its record; the read must succeed.
    Field read(uint16_t id)
    {
        CallbackRecorder done;
        dataFields().readDataFieldValue(id, done.callback());
        EXPECT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
        EXPECT_EQ(done.calls().at(0).code, ReturnCode::Success);
        return std::any_cast<Field>(done.calls().at(0).data);
    }

    std::vector<hid_report_t> sent(uint16_t id) { return rig.reader().received(id); }

    LogCapture log;
    EngineRig rig;
    VirtualDataFields device{rig.reader()};
    std::vector<uint16_t> ids = kIds; // what the reader lists
};

// ---------------------------------------------------------------------------
// Enumeration

struct FlagsCase {
    uint8_t flags;
    uint8_t rawType;
    DataFieldType type;
    uint8_t access;
};

class EnumerationFlags : public DataFieldsTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(EnumerationFlags, GiveTypeAndAccess)
{
    const auto c = GetParam();
    device.set(0x21, {"some field", c.flags, {}});
    start();
    CallbackRecorder done;
    dataFields().readDataFieldIds(done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Success);
    EXPECT_TRUE(dataFields().enumerated());
    const Field field = dataFields().dataField(0x21);
    EXPECT_EQ(field.name, "some field");
    EXPECT_EQ(field.rawType, c.rawType);
    EXPECT_EQ(field.type, c.type);
    EXPECT_EQ(field.access, c.access);
}

INSTANTIATE_TEST_SUITE_P(Table, EnumerationFlags,
                         ::testing::Values(FlagsCase{0x85, 5, DataFieldType::String, 1},
                                           FlagsCase{0x43, 3, DataFieldType::Bool, 2},
                                           FlagsCase{0xC1, 1, DataFieldType::UInt32, 3},
                                           FlagsCase{0x34, 4, DataFieldType::Float, 0},
                                           FlagsCase{0x80, 0, DataFieldType::Bytes, 1}));

TEST_F(DataFieldsTest, EnumerationOfSeveralFieldsFinishesAtTheLastAndCallsObserversPerField)
{
    device.set(1, {"one", 0x81, {}});
    device.set(2, {"two", 0x82, {}});
    device.set(3, {"three", 0x43, {}});
    start();
    std::vector<uint16_t> changed;
    dataFields().addDataFieldChangedCallback([&](uint16_t id, const Field &) { changed.push_back(id); });
    CallbackRecorder done;
    dataFields().readDataFieldIds(done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(std::any_cast<Field>(done.calls()[0].data).name, "three");
    EXPECT_THAT(changed, ::testing::ElementsAre(1, 2, 3));

    // Write-only: refused at once, nothing sent.
    rig.reader().clearReceived();
    CallbackRecorder refused;
    dataFields().readDataFieldValue(3, refused.callback());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused.calls()[0].code, ReturnCode::Failed);
    EXPECT_FALSE(refused.calls()[0].data.has_value());
    EXPECT_EQ(refused.calls()[0].requestId, 0u);
    rig.pump();
    EXPECT_EQ(rig.reader().count(REPORT_ID_DATA_READ), 0u);
}

// ---------------------------------------------------------------------------
// Reads

struct ReadCase {
    const char *name;
    uint8_t code;
    std::vector<uint8_t> wire;
    DataFieldValue expected;
    DataFieldType type;
};

class ReadDecoding : public DataFieldsTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadDecoding, ByTypeCode)
{
    const auto &c = GetParam();
    device.set(0x30, {"", static_cast<uint8_t>(0x80 | c.code), c.wire});
    start();
    const Field field = read(0x30);
    ASSERT_TRUE(field.value);
    EXPECT_EQ(*field.value, c.expected);
    EXPECT_EQ(field.type, c.type);
    EXPECT_EQ(field.rawType, c.code);
    EXPECT_EQ(field.access, 1) << "a field that answered a read can be read again";
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Unknown data field type: 0x7"), c.code == 7 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadDecoding,
    ::testing::Values(
        ReadCase{"bytes", 0, {1, 2, 3}, [] {
                     std::vector<uint8_t> v(52);
                     v[0] = 1, v[1] = 2, v[2] = 3;
                     return v;
                 }(), DataFieldType::Bytes},
        ReadCase{"uint", 1, {0x02, 0x01, 0, 0}, uint32_t{258}, DataFieldType::UInt32},
        ReadCase{"textWithoutNul", 2, bytes(std::string(52, 'x')), std::string(52, 'x'), DataFieldType::String},
        ReadCase{"textEndsAtNul", 2, {'a', 'b', 0, 'c'}, std::string("ab"), DataFieldType::String},
        ReadCase{"bool", 3, {1}, true, DataFieldType::Bool},
        ReadCase{"float", 4, floatBytes(1.5f), 1.5f, DataFieldType::Float},
        ReadCase{"unknownCode", 7, {9, 9, 9, 9}, uint32_t{0}, DataFieldType::String}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST_F(DataFieldsTest, ContinuedReadOf120BytesJoinsTheChunks)
{
    std::string text;
    for (int i = 0; i < 120; ++i) {
        text.push_back(static_cast<char>('a' + i % 26));
    }
    device.setText(9, text);
    start();
    EXPECT_EQ(read(9).value, DataFieldValue(text));
    EXPECT_EQ(log.count("set to"), 1u);
    EXPECT_EQ(log.count(HidLogLevel::Debug, "Device data field 0x9 "), 1u);
}

// On a device that matches by report id, a chunk of the device's own log
// (no requester) that arrives amid a continued read must not join the value.
TEST_F(DataFieldsTest, DeviceLogChunkAmidAContinuedReadGoesToTheLog)
{
    start();
    const std::string value(100, 'v');
    rig.reader().setHandler(REPORT_ID_DATA_READ, [&](tvx::test::VirtualReader &r, const hid_report_t &q) {
        hid_report_t reply = makeReport(REPORT_ID_DATA_READ);
        writeLe<uint16_t>(reply, 2, 9);
        writeLe<uint8_t>(reply, 4, 0x12);
        writeBytes(reply, 5, std::span(reinterpret_cast<const uint8_t *>(value.data()), 52));
        r.sendReply(q, reply);
        hid_report_t unnumbered = q;
        unnumbered.request_info = 0;
        r.sendReply(unnumbered, tvx::test::device::logChunks("device says hello")[0]);
        r.sendReply(q, bulk::makeChunk(std::span(reinterpret_cast<const uint8_t *>(value.data()) + 52, 48), 52, 0));
    });
    EXPECT_EQ(read(9).value, DataFieldValue(value));
    EXPECT_EQ(log.count(HidLogLevel::Info, "device says hello"), 1u);
}

struct AnnouncedCase {
    uint32_t announced;
    ReturnCode code;
    std::size_t size;
};

class ContinuedReadLength : public DataFieldsTest, public ::testing::WithParamInterface<AnnouncedCase> {};

// Chunks that announce another length than the value has: the value never
// grows beyond the length announced, and one beyond the limit fails the read.
TEST_P(ContinuedReadLength, NeverGrowsBeyondTheAnnouncedLength)
{
    const auto c = GetParam();
    device.set(9, {"", 0x80, std::vector<uint8_t>(150, 7)});
    device.announceLength(c.announced);
    start();
    CallbackRecorder done;
    dataFields().readDataFieldValue(9, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(done.calls()[0].code, c.code);
    const Field field = dataFields().dataField(9);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(*field.value).size(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Table, ContinuedReadLength,
                         ::testing::Values(AnnouncedCase{100, ReturnCode::Success, 100},
                                           AnnouncedCase{150, ReturnCode::Success, 150},
                                           AnnouncedCase{DataFields::kMaxContinuedLength + 1, ReturnCode::Failed,
                                                         52}));

TEST_F(DataFieldsTest, ContinuationOfANumberEndsTheReadFailed)
{
    // A device that continues a value whose type cannot hold more bytes.
    device.set(9, {"", 0x81, std::vector<uint8_t>(60, 1)});
    start();
    CallbackRecorder done;
    dataFields().readDataFieldValue(9, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Failed);
}

struct ChunkOrderCase {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> chunks; // offset, whole length
};

class ContinuedReadChunks : public DataFieldsTest, public ::testing::WithParamInterface<ChunkOrderCase> {};

// Every byte of a continued value must arrive exactly once and in place. The
// chunks that come after the failure answer no request: none of them reaches
// the device log, where it would join the device's next text.
TEST_P(ContinuedReadChunks, LostRepeatedMisplacedOrForeignLengthFailTheRead)
{
    std::string value;
    for (int i = 0; i < 120; ++i) {
        value.push_back(static_cast<char>('a' + i % 26));
    }
    const auto *raw = reinterpret_cast<const uint8_t *>(value.data());
    start();
    rig.reader().setHandler(REPORT_ID_DATA_READ, [&](tvx::test::VirtualReader &r, const hid_report_t &q) {
        hid_report_t reply = makeReport(REPORT_ID_DATA_READ);
        writeLe<uint16_t>(reply, 2, 9);
        writeLe<uint8_t>(reply, 4, 0x12);
        writeBytes(reply, 5, std::span(raw, 52));
        r.sendReply(q, reply);
        for (const auto &[offset, length] : GetParam().chunks) {
            hid_report_t chunk = makeReport(REPORT_ID_BULK_DATA);
            writeLe<uint32_t>(chunk, bulk::kOffsetPos, offset);
            writeLe<uint32_t>(chunk, bulk::kLengthPos, length);
            const uint32_t from = std::min<uint32_t>(offset, 120);
            writeBytes(chunk, bulk::kDataPos, std::span(raw + from, std::min<uint32_t>(120 - from, 52)));
            r.sendReply(q, chunk);
        }
    });
    CallbackRecorder done;
    dataFields().readDataFieldValue(9, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    rig.pump();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Failed);
    EXPECT_EQ(dataFields().dataField(9).value, DataFieldValue(value.substr(0, 52))) << "only the reply's own part";
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Continued read of data field 0x9 failed"), 1u);
    for (const auto &chunk : tvx::test::device::logChunks("device says hello")) {
        rig.reader().sendDeviceReport(chunk);
    }
    rig.pump();
    EXPECT_EQ(log.messages(LOG_C_HID_DEVICE_LOG), std::vector<std::string>{"device says hello"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContinuedReadChunks,
    ::testing::Values(ChunkOrderCase{"middleLost", {{104, 120}}}, ChunkOrderCase{"middleLast", {{104, 120}, {52, 120}}},
                      ChunkOrderCase{"repeated", {{52, 120}, {52, 120}, {104, 120}}},
                      ChunkOrderCase{"overlapping", {{52, 120}, {100, 120}}},
                      ChunkOrderCase{"otherLength", {{52, 120}, {104, 200}}},
                      ChunkOrderCase{"beyondTheLength", {{52, 120}, {130, 120}}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(DataFieldsDecode, AContinuationLeftByAnEndedReadTakesNoOtherRequestsChunk)
{
    tvx::test::DecodeBench<DataFields> bench;
    constexpr uint16_t kInfo = 0x4000 | (5 << 7);
    const int read = bench.awaitRequest(REPORT_ID_DATA_READ, {REPORT_ID_DATA_READ}, kInfo);
    hid_report_t reply = makeReport(REPORT_ID_DATA_READ); // field 0, as the awaiting read asks
    writeLe<uint8_t>(reply, 4, 0x12);
    writeBytes(reply, 5, bytes(std::string(52, 'v')));
    reply.request_info = kInfo;
    ASSERT_EQ(bench.offer(reply).status, ProcessingStatus::Waiting);
    // The read timed out; its request number now carries another request
    // that waits for bulk data of its own.
    bench.handler().awaitingReplyQueue().take(read);
    bench.awaitRequest(0x777, {REPORT_ID_BULK_DATA}, kInfo);
    const auto content = bytes("0123456789");
    hid_report_t chunk = bulk::makeChunk(content, 0, 0);
    chunk.request_info = kInfo;
    EXPECT_EQ(bench.offer(chunk).status, ProcessingStatus::Unhandled) << "left to the class that awaits it";
    EXPECT_EQ(bench.command().dataField(0).value, DataFieldValue(std::string(52, 'v')));
}

TEST_F(DataFieldsTest, AThrowingObserverCostsTheReadNothing)
{
    device.setNumber(0x21, 7);
    start();
    // A read whose reply were lost would be sent again at once.
    rig.handler().setDataTimeout(REPORT_ID_DATA_READ, 5ms);
    std::vector<int> errors;
    rig.handler().registerErrorCallback([&](int code, const std::string &) { errors.push_back(code); });
    int later = 0;
    dataFields().addDataFieldChangedCallback([](uint16_t, const Field &) { throw std::runtime_error("observer broke"); });
    dataFields().addDataFieldChangedCallback([&](uint16_t, const Field &) { ++later; });
    const Field field = read(0x21);
    ASSERT_TRUE(field.value.has_value());
    EXPECT_EQ(std::get<uint32_t>(*field.value), 7u);
    EXPECT_EQ(rig.reader().count(REPORT_ID_DATA_READ), 1u) << "not sent again";
    EXPECT_EQ(later, 1);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(log.count(HidLogLevel::Error, "observer broke"), 1u);
}

TEST_F(DataFieldsTest, ReadOfUnknownIdWarnsSendsAndCreatesTheEntry)
{
    device.setNumber(0x40, 5);
    start();
    const Field field = read(0x40);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Read request for an unknown data field."), 1u);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "data_fields_in_t(0) and data_read_in_t(1) differ"), 1u);
    EXPECT_EQ(field.access, 1);
    EXPECT_TRUE(dataFields().has_field(0x40));
}

TEST_F(DataFieldsTest, ListReadSendsEachAndOnlyTheLastReportsBack)
{
    device.setText(4, "v4");
    device.setText(8, "v8");
    start();
    CallbackRecorder done;
    dataFields().readDataFieldValues({4, 8}, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    const auto reads = sent(REPORT_ID_DATA_READ);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(readLe<uint16_t>(reads[0], 2), 4);
    EXPECT_EQ(readLe<uint16_t>(reads[1], 2), 8);
    EXPECT_EQ(std::any_cast<Field>(done.calls()[0].data).value, DataFieldValue(std::string("v8")));
    EXPECT_EQ(dataFields().dataField(4).value, DataFieldValue(std::string("v4")));

    CallbackRecorder empty;
    dataFields().readDataFieldValues({}, empty.callback());
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty.calls()[0].code, ReturnCode::Failed);
}

// An old-API device matches replies by report id only: a reply for field 8
// first matches the acknowledged read of 4, is handed to the read of 8 with
// its record, and the read of 4 is made to time out and goes out again.
TEST_F(DataFieldsTest, OldApiReplyIsReattributedAndCompletedWithItsRecord)
{
    device.setText(4, "four");
    device.setText(8, "eight");
    start(3); // a window of two
    rig.handler().setDataTimeout(REPORT_ID_DATA_READ, 50ms);
    // The read of 4 is only acknowledged; the read of 8 answers before its ACK.
    rig.reader().dropReplies(REPORT_ID_DATA_READ, 1);
    rig.reader().replyBeforeAck(REPORT_ID_DATA_READ, 2);
    CallbackRecorder read4;
    CallbackRecorder read8;
    dataFields().readDataFieldValue(4, read4.callback());
    dataFields().readDataFieldValue(8, read8.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return read4.size() == 1 && read8.size() == 1; }));

    EXPECT_EQ(read8.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(std::any_cast<Field>(read8.calls()[0].data).value, DataFieldValue(std::string("eight")));
    EXPECT_EQ(read4.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(std::any_cast<Field>(read4.calls()[0].data).value, DataFieldValue(std::string("four")));
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Something weird happend"), 1u);
    std::size_t readsOf4 = 0;
    for (const auto &r : sent(REPORT_ID_DATA_READ)) {
        readsOf4 += readLe<uint16_t>(r, 2) == 4 ? 1 : 0;
    }
    EXPECT_GE(readsOf4, 2u);
}

// From API 3 on replies are matched by request number, so a reply that names
// another field is the device's mistake: the table takes the value, the read
// does not end with it.
TEST_F(DataFieldsTest, MismatchedReplyOnNewApiUpdatesTheTableOnly)
{
    rig.reader().setApiVersion(3);
    rig.reader().setSupportedReports({REPORT_ID_SUPPORTED_REPORTS, REPORT_ID_API_VERSION, REPORT_ID_DATA_READ});
    ASSERT_EQ(rig.initialize(), 0);
    rig.pump();
    rig.handler().setDataTimeout(REPORT_ID_DATA_READ, 1ms);
    rig.reader().setHandler(REPORT_ID_DATA_READ, [](tvx::test::VirtualReader &r, const hid_report_t &q) {
        if (readLe<uint16_t>(q, 2) == DATA_FIELD_QUEUE_DEPTH) {
            r.sendAck(q, 3, "no depth");
            return;
        }
        hid_report_t reply = makeReport(REPORT_ID_DATA_READ);
        writeLe<uint16_t>(reply, 2, 8);
        writeLe<uint8_t>(reply, 4, 2);
        writeLe<uint8_t>(reply, 5, 'x');
        r.sendReply(q, reply);
    });
    CallbackRecorder done;
    dataFields().readDataFieldValue(4, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Timeout);
    EXPECT_EQ(dataFields().dataField(8).value, DataFieldValue(std::string("x")));
    EXPECT_GE(log.count(HidLogLevel::Warning, "Something weird happend"), 1u);
}

// ---------------------------------------------------------------------------
// Writes

struct WriteCase {
    const char *name;
    DataFieldType type;
    DataFieldValue value;
    std::vector<uint8_t> area; // expected start of the value area
    uint8_t flags;
    std::size_t chunks;
};

class WriteEncoding : public DataFieldsTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteEncoding, ThenReadsBack)
{
    const auto &c = GetParam();
    device.set(0x50, {"", static_cast<uint8_t>(0x80 | static_cast<uint8_t>(c.type)), {}});
    start();
    Field record;
    record.type = c.type;
    record.value = c.value;
    CallbackRecorder done;
    dataFields().writeDataField(0x50, record, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1 && rig.reader().count(REPORT_ID_DATA_READ) == 1; }));
    rig.pump();
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Success);

    const auto writes = sent(REPORT_ID_DATA_WRITE);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(readLe<uint16_t>(writes[0], 2), 0x50);
    EXPECT_EQ(readLe<uint8_t>(writes[0], 4), c.flags);
    std::vector<uint8_t> area(52);
    readBytes(writes[0], 5, area);
    EXPECT_TRUE(std::equal(c.area.begin(), c.area.end(), area.begin()));
    EXPECT_TRUE(std::all_of(area.begin() + static_cast<std::ptrdiff_t>(c.area.size()), area.end(),
                            [](uint8_t b) { return b == 0; }));

    // The chunks continue the value at its own positions from 52 on.
    const auto chunks = sent(REPORT_ID_BULK_DATA);
    ASSERT_EQ(chunks.size(), c.chunks);
    if (c.chunks == 1) {
        const auto whole = longValueBytes(c.value);
        std::vector<uint8_t> carried(whole.size() - 52);
        readBytes(chunks[0], 10, carried);
        EXPECT_EQ(readLe<uint32_t>(chunks[0], 2), 52u);
        EXPECT_EQ(readLe<uint32_t>(chunks[0], 6), whole.size());
        EXPECT_TRUE(std::equal(carried.begin(), carried.end(), whole.begin() + 52));
        EXPECT_EQ(readLe<uint8_t>(chunks[0], 10 + carried.size()), 0);
    }
    // The read-back went out behind the write and holds what the device assembled.
    EXPECT_EQ(readLe<uint16_t>(sent(REPORT_ID_DATA_READ)[0], 2), 0x50);
    if (c.chunks == 1) {
        EXPECT_EQ(dataFields().dataField(0x50).value, c.value);
    }
}

std::vector<uint8_t> counting(std::size_t n)
{
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i + 1);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteEncoding,
    ::testing::Values(WriteCase{"shortText", DataFieldType::String, std::string("abc"), {'a', 'b', 'c'}, 0, 0},
                      WriteCase{"uint32", DataFieldType::UInt32, uint32_t{258}, {0x02, 0x01}, 0, 0},
                      WriteCase{"bool", DataFieldType::Bool, true, {1}, 0, 0},
                      WriteCase{"bytes52", DataFieldType::Bytes, counting(52), counting(52), 0, 0},
                      WriteCase{"bytes53", DataFieldType::Bytes, counting(53), counting(52), 0x10, 1},
                      WriteCase{"text60", DataFieldType::String, std::string(60, '5'), bytes(std::string(52, '5')),
                                0x10, 1}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

struct RefusedWrite {
    const char *name;
    Field record;
    const char *line;
};

class WriteRefused : public DataFieldsTest, public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(WriteRefused, SendsNothingAndFails)
{
    start();
    CallbackRecorder done;
    dataFields().writeDataField(0x50, GetParam().record, done.callback());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Failed);
    rig.pump();
    EXPECT_TRUE(rig.reader().received().empty());
    EXPECT_EQ(log.count(GetParam().line), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteRefused,
    ::testing::Values(RefusedWrite{"emptyValue", Field{"", std::nullopt, DataFieldType::UInt32, 1, 1},
                                   "Write request for 0x50 with empty value."},
                      RefusedWrite{"otherAlternative", Field{"", std::string("5"), DataFieldType::UInt32, 1, 1},
                                   "Write request for 0x50 with incompatible value type."},
                      RefusedWrite{"typeOutOfRange", Field{"", uint32_t{5}, static_cast<DataFieldType>(9), 1, 1},
                                   "Unknown data field type: 9"}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

class LongWriteRefused : public DataFieldsTest, public ::testing::WithParamInterface<bool> {};

// With a window several reports are on the wire at once; the rest of a long
// value must still wait until the device took the write report.
TEST_P(LongWriteRefused, SendsNoneOfTheRestAndReportsTheRefusal)
{
    const bool listed = GetParam();
    if (!listed) {
        std::erase(ids, REPORT_ID_DATA_WRITE);
    }
    start(8);
    rig.reader().nack(REPORT_ID_DATA_WRITE, 2, "read only");
    Field record;
    record.type = DataFieldType::Bytes;
    record.value = counting(400 * 52);
    CallbackRecorder done;
    dataFields().writeDataField(0x50, record, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    rig.pump();
    EXPECT_EQ(done.size(), 1u);
    EXPECT_EQ(done.calls()[0].code, listed ? ReturnCode::Nack2 : ReturnCode::NotSupported);
    EXPECT_EQ(rig.reader().count(REPORT_ID_BULK_DATA), 0u);
    EXPECT_EQ(rig.reader().count(REPORT_ID_DATA_READ), 1u) << "the read-back";
}

INSTANTIATE_TEST_SUITE_P(NackedOrUnlisted, LongWriteRefused, ::testing::Bool());

// ---------------------------------------------------------------------------
// Notifications and clearing

TEST_F(DataFieldsTest, NotificationSetsKnownNumbersAndSkipsTheRest)
{
    device.setText(4, "text");
    start();
    read(4);
    std::vector<uint16_t> changed;
    dataFields().addDataFieldChangedCallback([&](uint16_t id, const Field &) { changed.push_back(id); });
    log.clear();
    rig.reader().sendDeviceReport(tvx::test::device::dataFieldsNotification({{7, 5}, {4, 1}, {0x99, 1}}));
    rig.pump();
    EXPECT_EQ(dataFields().dataField(7).value, DataFieldValue(uint32_t{5}));
    EXPECT_THAT(changed, ::testing::ElementsAre(7));
    EXPECT_EQ(log.count("set to"), 1u);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Multi-field notification for unsupported data field type on 0x4"), 1u);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Multi-field notification for unknown data field 0x99"), 1u);
    EXPECT_FALSE(dataFields().has_field(0x99));
    EXPECT_EQ(log.count("Unhandled report"), 0u);
}

TEST_F(DataFieldsTest, ClearingLeavesOnlyTheQueueDepthField)
{
    device.setText(4, "text");
    start();
    read(4);
    std::size_t seenDuringClear = 99;
    dataFields().addDataFieldsClearedCallback([&] { seenDuringClear = dataFields().dataFields().size(); });
    dataFields().clearState();
    EXPECT_EQ(seenDuringClear, 0u);
    EXPECT_FALSE(dataFields().enumerated());
    const auto table = dataFields().dataFields();
    ASSERT_EQ(table.size(), 1u);
    const Field &depth = table.at(DATA_FIELD_QUEUE_DEPTH);
    EXPECT_EQ(depth.name, "");
    EXPECT_FALSE(depth.value);
    EXPECT_EQ(depth.type, DataFieldType::UInt32);
    EXPECT_EQ(depth.rawType, 1);
    EXPECT_EQ(depth.access, 1);

    const Field unknown = dataFields().dataField(0x1234);
    EXPECT_EQ(log.count(HidLogLevel::Error, "Data field data requested unkown field 0x1234."), 1u);
    EXPECT_FALSE(unknown.value);
}

} // namespace
