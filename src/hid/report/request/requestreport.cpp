#include "hid/report/request/requestreport.h"

#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

RequestReport::RequestReport(ProtocolHandler &handler, const std::vector<uint16_t> &claimedReportIds)
    : Report(handler)
{
    if (claimedReportIds.empty()) {
        m_supported = true;
        return;
    }
    // Subscribing before the first evaluation means no announcement can fall
    // between the two. The subscription keeps its own copy of the ids and is
    // withdrawn by the destructor, which waits for a notification under way.
    m_subscription = handler.addSupportedReportsChangedCallback(
        [this, ids = claimedReportIds](const std::vector<uint16_t> &) { setSupported(allClaimedSupported(ids)); });
    setSupported(allClaimedSupported(claimedReportIds));
}

RequestReport::~RequestReport()
{
    if (m_subscription) {
        protocolHandler().removeSupportedReportsChangedCallback(*m_subscription);
    }
}

bool RequestReport::allClaimedSupported(const std::vector<uint16_t> &ids) const
{
    for (const uint16_t id : ids) {
        if (!protocolHandler().reportSupported(id)) {
            return false;
        }
    }
    return true;
}

bool RequestReport::supported() const { return m_supported.load(); }

void RequestReport::addSupportedChangedCallback(SupportedChangedCallback &&callback)
{
    std::lock_guard lock(m_supportedMutex);
    m_supportedChangedCallbacks.push_back(std::move(callback));
}

void RequestReport::setSupported(bool value)
{
    std::lock_guard lock(m_supportedMutex);
    if (m_supported.load() == value) {
        return;
    }
    m_supported = value;
    const auto callbacks = m_supportedChangedCallbacks;
    for (const auto &callback : callbacks) {
        callback(value);
    }
}

AwaitingReplyQueue &RequestReport::awaitingReplyQueue() const { return protocolHandler().awaitingReplyQueue(); }

void RequestReport::acknowledgeReply(int replyId) { protocolHandler().acknowledgeReply(replyId); }

bool RequestReport::incReceivedMessagesAndCheckExpectation(std::optional<int> replyId, uint16_t expected)
{
    return protocolHandler().incReceivedMessagesAndCheckExpectation(replyId, expected);
}

void RequestReport::setAckTimeout(report_id id, std::chrono::seconds timeout)
{
    protocolHandler().setAckTimeout(id, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

void RequestReport::setDataTimeout(report_id id, std::chrono::seconds timeout)
{
    protocolHandler().setDataTimeout(id, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

void RequestReport::callIfValid(const OptionalResultCallback &callback, ReturnCode code, const std::any &data,
                                unsigned requestId)
{
    if (callback) {
        (*callback)(code, data, requestId);
    }
}

} // namespace tvx::devices::tevrix::hid::report::request
