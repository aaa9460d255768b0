/*
 * Exercises the queue that holds sent requests until their ACK and their data replies have
 * arrived. Each test appends hand-built items, moves them through the waiting states by calling
 * the queue directly, and then checks which entry a report is matched to, which entries are taken
 * out and what is logged. No device or transport is involved. Deadlines are not waited for: a test
 * backdates a start time, extends by zero or calls timeoutEntry, so that takeTimeoutedReports
 * finds the entry due at once. LogCapture has to exist before the calls whose messages a test
 * counts.
 */
#include <thread>

#include <gtest/gtest.h>

#include "hid/report/awaitingreplyqueue.h"
#include "logcapture.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace std::chrono_literals;
using Item = AwaitingReplyQueue::ReportQueueItem;
using AckStatus = AwaitingReplyQueue::AckStatus;
using tvx::test::LogCapture;

namespace {

// The request info is given by hand, so a test picks the numbering bits that the matching looks
// at. Items share requestId 0 unless a test needs to tell them apart.
Item makeItem(uint16_t id, uint16_t info, std::vector<uint16_t> expected = {}, uint32_t requestId = 0)
{
    Item item;
    item.report = makeReport(id);
    item.report.request_info = info;
    item.expectedReplyIds = std::move(expected);
    item.requestId = requestId;
    return item;
}

// An ACK carries its own report id, so the id of the request it answers travels in the payload,
// little-endian at offset 2. The request info is what tells two requests with the same id apart.
hid_report_t makeAck(uint16_t ackedId, uint16_t info)
{
    hid_report_t ack = makeReport(REPORT_ID_ACK);
    writeLe<uint16_t>(ack, 2, ackedId);
    ack.request_info = info;
    return ack;
}

hid_report_t makeReply(uint16_t id, uint16_t info)
{
    hid_report_t reply = makeReport(id);
    reply.request_info = info;
    return reply;
}

} // namespace

// Taking entry 0 frees its place but not its number: the next append gets 2, so a late call that
// still holds 0 cannot hit a newer request.
TEST(AwaitingReplyQueue, ReplyIdsCountUpAndAreNeverReused)
{
    AwaitingReplyQueue queue;
    EXPECT_EQ(queue.append(makeItem(0x300, 0x4000)), 0);
    EXPECT_EQ(queue.append(makeItem(0x300, 0x4080)), 1);
    ASSERT_TRUE(queue.take(0).has_value());
    EXPECT_EQ(queue.append(makeItem(0x300, 0x4000)), 2);
    EXPECT_EQ(queue.size(), 2);
}

// Two 0x300 requests await (0x4000 first, then 0x4080); which one does an ACK name?
struct AckCase {
    unsigned api;
    uint16_t ackInfo;
    // The replyId from append, 0 for the first request and 1 for the second; nullopt when no entry
    // may match.
    std::optional<int> expected;
};

class AckMatching : public testing::TestWithParam<AckCase> {};

TEST_P(AckMatching, ById_OrByExactRequestInfoFromApi3)
{
    const auto &c = GetParam();
    AwaitingReplyQueue queue;
    queue.setApiVersion(c.api);
    queue.append(makeItem(0x300, 0x4000, {0x300}));
    queue.append(makeItem(0x300, 0x4080, {0x300}));
    EXPECT_EQ(queue.replyIdForRequestInfo(makeAck(0x300, c.ackInfo)), c.expected);
    // Nothing with id 0x310 waits, so the request info alone must not produce a match, whatever
    // the API version.
    EXPECT_EQ(queue.replyIdForRequestInfo(makeAck(0x310, c.ackInfo)), std::nullopt);
}

// Below API 3 the oldest entry with the acked id wins, even for 0x1234, which neither request
// carries. From API 3 the whole info must be equal: 0x4080 finds entry 1, while 0x4081 and 0x0080
// each differ in one bit and find nothing.
INSTANTIATE_TEST_SUITE_P(Table, AckMatching,
                         testing::Values(AckCase{1, 0x4080, 0}, AckCase{2, 0x1234, 0}, AckCase{3, 0x4080, 1},
                                         AckCase{3, 0x4000, 0}, AckCase{3, 0x4081, std::nullopt},
                                         AckCase{4, 0x0080, std::nullopt}));

// One 0x320 request numbered 0x4080 expects 0x400; its ACK is pending or not.
struct ReplyCase {
    unsigned api;
    bool ackPending;
    // The state the search is limited to; an entry in the other state is passed over even when its
    // ids fit.
    AckStatus asked;
    uint16_t replyId;
    uint16_t replyInfo;
    bool matches;
};

class ReplyMatching : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyMatching, ByAckStateExpectedIdAndRequestNo)
{
    const auto &c = GetParam();
    AwaitingReplyQueue queue;
    queue.setApiVersion(c.api);
    const int id = queue.append(makeItem(0x320, 0x4080, {0x400}));
    // An appended item counts as acknowledged until an ACK deadline is started, so the rows
    // without a pending ACK need no further call.
    if (c.ackPending) {
        queue.setAcknowledgeTimeoutStart(id, AwaitingReplyQueue::Clock::now());
    }
    const auto found = queue.replyIdForRequestInfoId(makeReply(c.replyId, c.replyInfo), c.asked);
    EXPECT_EQ(found.has_value(), c.matches);
}

// The API 2 rows ignore the request info: 0x0000 still matches. At API 3 the request number and
// bit 0x4000 count. 0x4085 differs only in the low seven message bits and 0xC080 only in the top
// bit, so both match 0x4080. 0x4100 has another request number, and 0x0080 has the right number
// but lacks bit 0x4000, so both fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyMatching,
    testing::Values(ReplyCase{2, false, AckStatus::Acknowledged, 0x400, 0x0000, true},
                    ReplyCase{2, false, AckStatus::Acknowledged, 0x300, 0x4080, false},
                    ReplyCase{2, true, AckStatus::Acknowledged, 0x400, 0x4080, false},
                    ReplyCase{2, true, AckStatus::Unacknowledged, 0x400, 0x4080, true},
                    ReplyCase{2, false, AckStatus::Unacknowledged, 0x400, 0x4080, false},
                    ReplyCase{3, false, AckStatus::Acknowledged, 0x400, 0x4085, true},
                    ReplyCase{3, false, AckStatus::Acknowledged, 0x400, 0xC080, true},
                    ReplyCase{3, false, AckStatus::Acknowledged, 0x400, 0x4100, false},
                    ReplyCase{3, false, AckStatus::Acknowledged, 0x400, 0x3FFF, false},
                    ReplyCase{3, false, AckStatus::Acknowledged, 0x400, 0x0080, false}));

TEST(AwaitingReplyQueue, DataTimeoutIsTheLargestOverTheRequestAndItsReplyIds)
{
    AwaitingReplyQueue queue;
    queue.setDataTimeout(REPORT_ID_OVRASOLO_MEASUREMENT, 110s);
    queue.setDataTimeout(REPORT_ID_STATUS, 10ms);
    LogCapture log;
    queue.startDataTimeout(queue.append(makeItem(0x320, 0x4000, {0x400, 0x300})));
    queue.startDataTimeout(queue.append(makeItem(0x80, 0x4080, {0x300})));
    // The ids are logged without a separator, so 0x400 and 0x300 read as 0x4000x300. The 110 s of
    // 0x400 outweigh the other two.
    EXPECT_EQ(log.count(HidLogLevel::Debug, "now waiting for 0x4000x300 to arrive within 110000ms"), 1u);
    // The 10 ms set for 0x300 lose against 0x80, which has no entry of its own and so counts with
    // the default of 5000 ms.
    EXPECT_EQ(log.count(HidLogLevel::Debug, "now waiting for 0x300 to arrive within 5000ms"), 1u);
    EXPECT_EQ(queue.ackTimeout(0x320), AwaitingReplyQueue::kDefaultTimeout);
}

TEST(AwaitingReplyQueue, NextTimeoutIntervalIsTheEarliestFutureDeadlinePlusOne)
{
    AwaitingReplyQueue queue;
    EXPECT_EQ(queue.nextTimeoutInterval(), std::nullopt);
    queue.setAckTimeout(REPORT_ID_STATUS, 1h);
    const auto start = AwaitingReplyQueue::Clock::now();
    queue.setAcknowledgeTimeoutStart(queue.append(makeItem(0x300, 0x4000)), start);
    // This entry is already overdue. If it were counted, the interval would be zero or negative
    // instead of pointing at the one-hour ACK deadline.
    queue.timeoutEntry(queue.append(makeItem(0x310, 0x4080)));
    const auto next = queue.nextTimeoutInterval();
    ASSERT_TRUE(next.has_value());
    // One hour is 3600000 ms, plus one. Only an upper bound can be checked, since time passes
    // between the start and the question.
    EXPECT_LE(*next, 3600001ms);
    EXPECT_GT(*next, 0ms);
}

TEST(AwaitingReplyQueue, AnEntryPastBothDeadlinesTimesOutOnceAsMissingAck)
{
    AwaitingReplyQueue queue;
    queue.setAckTimeout(REPORT_ID_STATUS, 1234ms);
    LogCapture log;
    // A bystander that is not due; it must still be queued after the timed-out entry is taken.
    queue.append(makeItem(0x310, 0x4000));
    queue.timeoutEntry(queue.append(makeItem(0x300, 0x4080, {0x300}, 7)));
    const auto timedOut = queue.takeTimeoutedReports();
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(timedOut[0].requestId, 7u);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "No acknowledgment of"), 1u);
    EXPECT_EQ(log.count("after 1234ms."), 1u);
    // Taking an expired entry removes it, so the same request is not reported a second time for
    // its data deadline.
    EXPECT_TRUE(queue.takeTimeoutedReports().empty());
    EXPECT_EQ(queue.size(), 1);
}

TEST(AwaitingReplyQueue, SupportedReportsTimeoutsAreLoggedAsDetail)
{
    AwaitingReplyQueue queue;
    LogCapture log;
    // The same missing ACK that is a warning for other reports is logged at debug level for this
    // id.
    queue.timeoutEntry(queue.append(makeItem(REPORT_ID_SUPPORTED_REPORTS, 0x4000)));
    EXPECT_EQ(queue.takeTimeoutedReports().size(), 1u);
    EXPECT_EQ(log.count(HidLogLevel::Debug, "No acknowledgment of"), 1u);
}

TEST(AwaitingReplyQueue, ExtendTimeoutMovesTheRunningDeadlineOfTheExactRequest)
{
    AwaitingReplyQueue queue;
    const int pending = queue.append(makeItem(0x500, 0x4000, {0x500}));
    const int acked = queue.append(makeItem(0x500, 0x4080, {0x500}));
    // Started an hour ago, this ACK deadline is long past, so without the extension below the
    // entry would be taken as timed out.
    queue.setAcknowledgeTimeoutStart(pending, AwaitingReplyQueue::Clock::now() - 1h);

    EXPECT_TRUE(queue.extendTimeout(0x500, 0x4000, 3600s)); // ACK deadline moves off the past
    EXPECT_TRUE(queue.extendTimeout(0x500, 0x4080, 0s));    // a data deadline starts, already due
    // Both the info and the id must fit exactly: 0x4081 differs from a queued request in its
    // message bits alone, and 0x501 in its id.
    EXPECT_FALSE(queue.extendTimeout(0x500, 0x4081, 10s));
    EXPECT_FALSE(queue.extendTimeout(0x501, 0x4000, 10s));
    const auto timedOut = queue.takeTimeoutedReports();
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(timedOut[0].replyId, acked);
    EXPECT_TRUE(queue.contains(pending));
}

TEST(AwaitingReplyQueue, RepeatedAckIsReportedOnceAcknowledged)
{
    AwaitingReplyQueue queue;
    const int id = queue.append(makeItem(0x300, 0x4000, {0x300}));
    queue.setAcknowledgeTimeoutStart(id, AwaitingReplyQueue::Clock::now());
    LogCapture log;
    // The first question comes while the ACK is pending and must log nothing; the warning belongs
    // to the second one, after the acknowledgment.
    EXPECT_FALSE(queue.isReplyAcknowledged(id));
    queue.acknowledgeReply(id);
    EXPECT_TRUE(queue.isReplyAcknowledged(id));
    EXPECT_EQ(log.count(HidLogLevel::Warning, "is already acked and doesn't have a data timeout"), 1u);
}

TEST(AwaitingReplyQueue, ReceivedMessagesCountUpToTheExpectation)
{
    AwaitingReplyQueue queue;
    const int id = queue.append(makeItem(0x220, 0x4000, {0x220}));
    EXPECT_FALSE(queue.incReceivedMessagesAndCheckExpectation(id, 3));
    EXPECT_FALSE(queue.incReceivedMessagesAndCheckExpectation(id, 3));
    EXPECT_TRUE(queue.incReceivedMessagesAndCheckExpectation(id, 3));
    // Without a replyId there is nothing to count, and the expectation is taken as met. An unknown
    // id, in contrast, gives false.
    EXPECT_TRUE(queue.incReceivedMessagesAndCheckExpectation(std::nullopt, 3));
}

TEST(AwaitingReplyQueue, TakeAllForRequestIdKeepsBothOrders)
{
    AwaitingReplyQueue queue;
    for (uint16_t i = 0; i < 5; ++i) {
        // Request ids alternate 0, 1, 0, 1, 0, so the entries to take lie between those that stay.
        queue.append(makeItem(static_cast<uint16_t>(0x300 + i), i, {}, i % 2));
    }
    const auto taken = queue.takeAllForRequestId(1);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].report.id, 0x301);
    EXPECT_EQ(taken[1].report.id, 0x303);
    EXPECT_EQ(queue.reportIds(), (std::vector<uint16_t>{0x300, 0x302, 0x304}));
    // The argument is a request id, not a replyId: this one call drops all three entries that are
    // left.
    queue.remove(0);
    EXPECT_TRUE(queue.empty());
}

TEST(AwaitingReplyQueue, NumberingQuestionsLookAtTheRequestInfoBits)
{
    AwaitingReplyQueue queue;
    // 0x4081 splits into request number 1 (0x0080) and message number 1 (the low seven bits). The
    // first pair of questions looks at the request number alone, the second at both together.
    queue.append(makeItem(0x300, 0x4081));
    EXPECT_TRUE(queue.containsRequestInfoId(0x0080));
    EXPECT_FALSE(queue.containsRequestInfoId(0x0000));
    EXPECT_TRUE(queue.containsRequestInfoMessageId(0x0081));
    EXPECT_FALSE(queue.containsRequestInfoMessageId(0x0080));

    queue.append(makeItem(0x310, 0x4083));
    queue.append(makeItem(0x320, 0x4102));
    const auto requests = queue.requestNumbersInUse();
    EXPECT_EQ(requests.count(), 2u);
    EXPECT_TRUE(requests.test(1) && requests.test(2));
    // 0x4081 and 0x4083 share request number 1 and use messages 1 and 3. 0x4102 belongs to request
    // 2 and must not add its message 2.
    const auto messages = queue.messageNumbersInUse(0x0080);
    EXPECT_EQ(messages.count(), 2u);
    EXPECT_TRUE(messages.test(1) && messages.test(3));
    EXPECT_TRUE(queue.messageNumbersInUse(0x0180).none());
}

TEST(AwaitingReplyQueue, AnUnknownReplyIdIsLoggedAsAnErrorAndChangesNothing)
{
    AwaitingReplyQueue queue;
    queue.append(makeItem(0x300, 0x4000));
    LogCapture log;
    EXPECT_FALSE(queue.take(42).has_value());
    EXPECT_EQ(queue.report(42).id, 0);
    queue.acknowledgeReply(42);
    queue.startDataTimeout(42);
    queue.timeoutEntry(42);
    queue.addExpectedReplyIds(42, {0x300});
    queue.updateReport(42, makeReport(0x310));
    EXPECT_FALSE(queue.isAcknowledgmentOnly(42));
    EXPECT_FALSE(queue.isReplyAcknowledged(42));
    EXPECT_FALSE(queue.incReceivedMessagesAndCheckExpectation(42, 1));
    queue.setAcknowledgeTimeoutStart(42, AwaitingReplyQueue::Clock::now()); // the transport's race: silent
    // One error for each of the ten calls from take to incReceivedMessagesAndCheckExpectation; an
    // eleventh would mean that the silent call logged too.
    EXPECT_EQ(log.count(HidLogLevel::Error, "The replyId 42 is no longer known."), 10u);
    EXPECT_EQ(queue.size(), 1);
}
