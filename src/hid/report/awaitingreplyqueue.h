#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "hid/report/report.h"

namespace tvx::devices::tevrix::hid::report {

class AwaitingReplyQueuePrivate;

// The requests of one device that are on the wire and not finished yet, one
// entry per transmission. Every operation is guarded: the protocol thread,
// the transport thread and the threads that configure timeouts all reach it.
class AwaitingReplyQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct ReportQueueItem {
        hid_report_t report{};
        uint32_t requestId = 0;
        std::vector<uint16_t> expectedReplyIds;
        OptionalResultCallback callback;
        std::function<void()> onSent;
        bool dropOnTimeout = false;
        // Sent through the priority queue (the update's own reports, the
        // queue-depth read), also when sent again after a timeout.
        bool priority = false;
        std::optional<Clock::time_point> ackDeadline;
        std::optional<Clock::time_point> dataDeadline;
        int attempts = 0;
        uint64_t receivedMessages = 0;
        int replyId = -1;
    };

    enum class AckStatus : int {
        Unacknowledged = 0,
        Acknowledged = 1,
    };

    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    AwaitingReplyQueue();
    ~AwaitingReplyQueue();
    AwaitingReplyQueue(const AwaitingReplyQueue &) = delete;
    AwaitingReplyQueue &operator=(const AwaitingReplyQueue &) = delete;

    void setApiVersion(unsigned version);
    unsigned apiVersion() const;
    void setAckTimeout(report_id id, const std::chrono::milliseconds &timeout);
    void setDataTimeout(report_id id, const std::chrono::milliseconds &timeout);
    std::chrono::milliseconds ackTimeout(uint16_t id) const;
    std::chrono::milliseconds dataTimeout(uint16_t id) const;

    int append(const ReportQueueItem &item);
    // The same without copying the callback and the expected ids.
    int append(ReportQueueItem &&item);
    // Empty when no entry has the replyId (it was taken meanwhile).
    std::optional<ReportQueueItem> take(int replyId);
    std::vector<ReportQueueItem> takeAll();
    std::vector<ReportQueueItem> takeAllForRequestId(uint32_t requestId);
    std::vector<ReportQueueItem> takeTimeoutedReports();
    void remove(uint32_t requestId);
    void clear();

    std::optional<int> replyIdForRequestInfo(const hid_report_t &ack) const;
    std::optional<int> replyIdForRequestInfoId(const hid_report_t &reply, AckStatus status) const;

    int size() const;
    bool empty() const;
    bool contains(int replyId) const;
    bool containsRequestId(uint32_t requestId) const;
    bool containsRequestInfoId(uint16_t requestNoBits) const;
    bool containsRequestInfoMessageId(uint16_t requestAndMessageBits) const;
    // In one pass: the request numbers the entries carry, and the message
    // numbers of the entries that carry the request number bits given.
    std::bitset<128> requestNumbersInUse() const;
    std::bitset<128> messageNumbersInUse(uint16_t requestNoBits) const;
    std::vector<uint16_t> reportIds() const;
    std::vector<int> unacknowledgedReplyIds(uint16_t reportId) const;
    std::optional<std::chrono::milliseconds> nextTimeoutInterval() const;

    // The request an entry is a transmission of; empty when no entry has the replyId.
    std::optional<uint32_t> requestIdForReplyId(int replyId) const;
    // Empty when the entry is gone.
    std::optional<bool> isPriority(int replyId) const;
    hid_report_t report(int replyId) const;
    void updateReport(int replyId, hid_report_t &&report);
    void addExpectedReplyIds(int replyId, const std::vector<uint16_t> &ids);
    bool isAcknowledgmentOnly(int replyId) const;
    void acknowledgeReply(int replyId);
    bool isReplyAcknowledged(int replyId) const;
    bool incReceivedMessagesAndCheckExpectation(std::optional<int> replyId, uint16_t expected);

    void setAcknowledgeTimeoutStart(int replyId, Clock::time_point start);
    void startDataTimeout(int replyId);
    bool extendTimeout(uint16_t reportId, uint16_t requestInfo, const std::chrono::seconds &duration);
    void timeoutEntry(int replyId);

private:
    std::unique_ptr<AwaitingReplyQueuePrivate> d;
};

} // namespace tvx::devices::tevrix::hid::report
