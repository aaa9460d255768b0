#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hid/report/callbacklist.h"
#include "hid/report/report.h"

namespace tvx::devices::tevrix::hid::report {
class AwaitingReplyQueue;
}

namespace tvx::devices::tevrix::hid::report::request {

// Base of every class that sends requests to the device and takes the replies.
class RequestReport : public Report {
public:
    struct ProcessingResult {
        ProcessingStatus status = ProcessingStatus::Unhandled;
        std::optional<int> replyId;
        std::optional<std::vector<uint16_t>> expectedReplyIds;
        std::any data;
        ReturnCode returnCode = ReturnCode::Success;
    };

    using SupportedChangedCallback = std::function<void(bool)>;

    RequestReport(ProtocolHandler &handler, const std::vector<uint16_t> &claimedReportIds);
    ~RequestReport() override;

    virtual ProcessingResult processIncomingReply(const hid_report_t &report) = 0;
    virtual bool supported() const;
    // The report ids the class claims: the device lists them all when the
    // class is supported.
    const std::vector<uint16_t> &claimedReportIds() const { return m_claimedReportIds; }

    void addSupportedChangedCallback(SupportedChangedCallback &&callback);
    void setSupported(bool value);

    AwaitingReplyQueue &awaitingReplyQueue() const;
    void acknowledgeReply(int replyId);
    bool incReceivedMessagesAndCheckExpectation(std::optional<int> replyId, uint16_t expected);

    // Whole seconds, stored by the handler in milliseconds.
    void setAckTimeout(report_id id, std::chrono::seconds timeout);
    void setDataTimeout(report_id id, std::chrono::seconds timeout);

    static void callIfValid(const OptionalResultCallback &callback, ReturnCode code, const std::any &data,
                            unsigned requestId);
    // The caller's callback, preceded by `onSuccess` when the request succeeds.
    static ResultCallback afterSuccess(std::function<void()> onSuccess, OptionalResultCallback &&callback);

    // Sends data longer than one report as acknowledged chunks under the
    // caller's request, in batches of at most 1000; the callback is called
    // once for the whole transfer. baseOffset is where the data starts within
    // the whole; the expected ids go with the chunk that holds the last byte.
    void sendBulkData(unsigned requestId, const std::vector<uint8_t> &data, OptionalResultCallback &&callback,
                      const std::optional<uint64_t> &baseOffset, std::vector<uint16_t> &&expectedReplyIds) const;
    void sendBulkData(unsigned requestId, std::vector<uint8_t> &&data, OptionalResultCallback &&callback,
                      const std::optional<uint64_t> &baseOffset, std::vector<uint16_t> &&expectedReplyIds) const;
    void sendBulkData(unsigned requestId, std::shared_ptr<const std::vector<uint8_t>> data,
                      OptionalResultCallback &&callback, const std::optional<uint64_t> &baseOffset,
                      std::vector<uint16_t> &&expectedReplyIds) const;
    void sendBulkData(unsigned requestId, std::string &&data, OptionalResultCallback &&callback,
                      const std::optional<uint64_t> &baseOffset, std::vector<uint16_t> &&expectedReplyIds) const;
    void sendBulkData(unsigned requestId, std::shared_ptr<const std::string> data, OptionalResultCallback &&callback,
                      const std::optional<uint64_t> &baseOffset, std::vector<uint16_t> &&expectedReplyIds) const;

    // State shared by every chunk of one transfer (BulkTransfer) and of one batch (BulkBatch).
    struct BulkTransfer;
    struct BulkBatch;

    // Sends the batch that starts at data position `position`. A transfer
    // that shares its first-error slot with another party (null: a new one)
    // reports whichever error was recorded first.
    template <typename Data>
    void sendBulkDataOwned(std::shared_ptr<const Data> data, unsigned requestId, uint64_t position,
                           const std::optional<uint64_t> &baseOffset, OptionalResultCallback &&callback,
                           std::shared_ptr<const std::vector<uint16_t>> expectedReplyIds,
                           std::shared_ptr<std::optional<ReturnCode>> firstError) const
    {
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(data->data()), data->size());
        startBulkTransfer(std::move(data), bytes, requestId, position, baseOffset, std::move(callback),
                          std::move(expectedReplyIds), std::move(firstError));
    }

private:
    void startBulkTransfer(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes, unsigned requestId,
                           uint64_t position, const std::optional<uint64_t> &baseOffset,
                           OptionalResultCallback &&callback,
                           std::shared_ptr<const std::vector<uint16_t>> expectedReplyIds,
                           std::shared_ptr<std::optional<ReturnCode>> firstError) const;
    void sendBulkBatch(const std::shared_ptr<BulkTransfer> &transfer, uint64_t position,
                       OptionalResultCallback &&callback) const;
    ResultCallback makeBulkDataChunkHandler(const std::shared_ptr<BulkBatch> &batch) const;
    void handleBulkDataChunkReply(ReturnCode code, const std::any &data, const std::shared_ptr<BulkBatch> &batch) const;

    bool allClaimedSupported(const std::vector<uint16_t> &ids) const;

    const std::vector<uint16_t> m_claimedReportIds;
    std::atomic<bool> m_supported{false};
    // Changes of the flag and their callbacks are serialised; readers use the atomic.
    std::recursive_mutex m_supportedMutex;
    std::vector<SupportedChangedCallback> m_supportedChangedCallbacks;
    std::optional<uint64_t> m_subscription;
};

} // namespace tvx::devices::tevrix::hid::report::request
