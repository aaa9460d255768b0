#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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

private:
    bool allClaimedSupported(const std::vector<uint16_t> &ids) const;

    std::atomic<bool> m_supported{false};
    // Changes of the flag and their callbacks are serialised; readers use the atomic.
    std::recursive_mutex m_supportedMutex;
    std::vector<SupportedChangedCallback> m_supportedChangedCallbacks;
    std::optional<uint64_t> m_subscription;
};

} // namespace tvx::devices::tevrix::hid::report::request
