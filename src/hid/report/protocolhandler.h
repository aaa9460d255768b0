#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hid/report/report.h"
#include "hid/report/reporthandler.h"

namespace tvx::devices::tevrix::hid::report {

namespace request {
class RequestReport;
}
namespace response {
class ResponseReport;
}

class AwaitingReplyQueue;
class BulkDataLog;
class ProtocolHandlerPrivate;

// The protocol engine of one open device: numbers, queues, sends, matches,
// times out, retries and aborts its requests.
class ProtocolHandler {
public:
    using RequesterType = uint16_t;
    using SupportedApiVersion = uint32_t;
    using ErrorCallback = std::function<void(int, const std::string &)>;
    using DoneCallback = std::function<void()>;
    using InitializeCallback = std::function<void(int)>;
    using SupportedReportsChangedCallback = std::function<void(const std::vector<uint16_t> &)>;
    using SubscriptionToken = uint64_t;

    ProtocolHandler(std::unique_ptr<ReportHandler<request::RequestReport>> &&requestHandler,
                    std::unique_ptr<ReportHandler<response::ResponseReport>> &&responseHandler,
                    RequesterType requesterType, SupportedApiVersion supportedApiVersion,
                    bool allowUninitializedCommunication);
    ~ProtocolHandler();
    ProtocolHandler(const ProtocolHandler &) = delete;
    ProtocolHandler &operator=(const ProtocolHandler &) = delete;

    // Accessors.
    ReportHandler<request::RequestReport> &requestHandler();
    ReportHandler<response::ResponseReport> &responseHandler();
    AwaitingReplyQueue &awaitingReplyQueue() const;
    BulkDataLog &bulkDataLog();
    bool allowUninitializedCommunication() const;
    uint32_t deviceApiVersion() const;
    bool reportSupported(uint16_t reportId) const;

    // Callback registration.
    void registerErrorCallback(ErrorCallback &&callback);
    void registerBusyCallback(std::function<void(bool)> &&callback);
    void registerProcessingRequestedCallback(std::function<void()> callback);
    void registerSendQueueNewEntryCallback(std::function<void()> callback);
    void registerSendQueueRemoveEntryCallback(std::function<void()> callback);
    // The token withdraws the subscription; a withdrawn callback is never
    // called again, even by an announcement already under way.
    SubscriptionToken addSupportedReportsChangedCallback(SupportedReportsChangedCallback &&callback);
    void removeSupportedReportsChangedCallback(SubscriptionToken token);

    // Submission, from any thread.
    // Draws a requestId for the overloads that take one, so a command class
    // knows its request before the first report of it goes out.
    uint32_t newRequestId();
    uint32_t sendReport(hid_report_t &&report, std::vector<uint16_t> &&expectedReplyIds,
                        OptionalResultCallback &&callback,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    uint32_t sendReport(const hid_report_t &report, std::vector<uint16_t> &&expectedReplyIds,
                        OptionalResultCallback &&callback,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void sendReport(uint32_t requestId, hid_report_t &&report, std::vector<uint16_t> &&expectedReplyIds,
                    OptionalResultCallback &&callback, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void sendReport(uint32_t requestId, const hid_report_t &report, std::vector<uint16_t> &&expectedReplyIds,
                    OptionalResultCallback &&callback, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    uint32_t sendPriorityReport(hid_report_t &&report, std::vector<uint16_t> &&expectedReplyIds,
                                OptionalResultCallback &&callback, bool atFront, bool dropOnTimeout);
    uint32_t sendPriorityReport(const hid_report_t &report, std::vector<uint16_t> &&expectedReplyIds,
                                OptionalResultCallback &&callback, bool atFront, bool dropOnTimeout);
    void sendPriorityReport(uint32_t requestId, hid_report_t &&report, std::vector<uint16_t> &&expectedReplyIds,
                            OptionalResultCallback &&callback, bool atFront, bool dropOnTimeout);
    void sendPriorityReport(uint32_t requestId, const hid_report_t &report, std::vector<uint16_t> &&expectedReplyIds,
                            OptionalResultCallback &&callback, bool atFront, bool dropOnTimeout);
    void sendResponse(hid_report_t &&report, std::function<void()> onSent);
    void sendResponse(const hid_report_t &report, std::function<void()> onSent);

    // Flow control.
    void setQueueSuspended(bool suspended);
    void restartQueue();
    // An update's step that suspends the queue (the opening request of an
    // image transfer) holds it through a QueueHold: the queue stays suspended,
    // and the device's turn taken, until the last copy of the hold goes.
    using QueueHold = std::shared_ptr<const void>;
    // The device's turn for such a step: the callback calls `begin` once
    // nothing that must not be held up is in flight (a measurement awaiting
    // its answer would keep the suspended queue, and every call behind it,
    // waiting until then), with a turn that keeps such (a measurement) from
    // starting until its last copy goes.
    using QueueTurn = std::shared_ptr<const void>;
    using QueueTurnCallback = std::function<void(std::function<void(QueueTurn)> &&begin)>;
    void registerQueueTurnCallback(QueueTurnCallback &&callback);
    // Suspends the queue once the device's turn lets it (at once without a
    // turn callback) and hands `step` the hold. A step that throws lets go of
    // it and calls `failed` instead: the step may run later, on the thread
    // that ends a measurement, where nobody would hear of the exception.
    // Any thread.
    void holdQueue(std::function<void(QueueHold)> &&step, std::function<void()> &&failed);

    // One pass of the protocol thread.
    void processReports();

    // Transport side.
    bool sendQueueEmpty() const;
    hid_report_t takeFromSendQueue();
    void addToRecieveQueue(hid_report_t &&report);

    // Awaiting requests.
    void acknowledgeReply(int replyId);
    void timeoutReply(int replyId);
    bool incReceivedMessagesAndCheckExpectation(std::optional<int> replyId, uint16_t expected);
    void updateReplyQueueReport(int replyId, hid_report_t &&report);

    // Timeouts, retries, abort and errors.
    void setDataTimeout(report_id id, const std::chrono::milliseconds &timeout);
    void setAckTimeout(report_id id, const std::chrono::milliseconds &timeout);
    bool extendTimeout(uint16_t reportId, uint16_t requestInfo, const std::chrono::seconds &timeout);
    std::optional<std::chrono::milliseconds> nextReportTimeout() const;
    void checkForTimeouts();
    void cancelRequest(uint32_t requestId);
    void eraseRequest(uint32_t requestId);
    void abortReport(uint16_t reportId);
    void abortCommunication(bool sendAbort, std::optional<DoneCallback> &&done);
    // A restart begins: from now until its report (0x100) goes to the send
    // queue, nothing else does. Every request queued or waiting to be sent
    // (also one handed to the transport and not yet taken by it), and every
    // one queued meanwhile, ends Cancelled unsent, the engine's own reads and
    // retries too; only what was sent through the priority queue before
    // (the update's LED bar) still goes out ahead of the report. The hold
    // ends by itself when the report goes out; endRestartHold ends it for a
    // restart that ends without sending it. Any thread.
    void holdForRestart();
    void endRestartHold();
    // The device stopped answering and is let go: every request still queued
    // or awaiting an answer ends as the one given up did, with
    // ReturnCode::Timeout, none of them Cancelled. Sends nothing.
    void abandonCommunication();
    void clearState(std::optional<DoneCallback> &&done);
    void setError(int code, const std::string &message);

    // Protocol start-up.
    void initialize(std::optional<InitializeCallback> &&callback);

private:
    friend class ProtocolHandlerPrivate;
    std::unique_ptr<ProtocolHandlerPrivate> d;
};

} // namespace tvx::devices::tevrix::hid::report
