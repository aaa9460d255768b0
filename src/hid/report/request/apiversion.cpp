/*
 * Requests the version number and passes the reply on twice: to the registered observers and, as
 * result data, to the caller.
 */
#include "hid/report/request/apiversion.h"

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/guarded.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

ApiVersion::ApiVersion(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_API_VERSION}) {}

void ApiVersion::request(OptionalResultCallback &&callback)
{
    protocolHandler().sendReport(makeReport(REPORT_ID_API_VERSION), {REPORT_ID_API_VERSION}, std::move(callback));
}

RequestReport::ProcessingResult ApiVersion::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    if (report.id != REPORT_ID_API_VERSION) {
        return result;
    }
    // Only a request that has already been acknowledged is matched. Observers are told even if
    // none is found.
    result.replyId = awaitingReplyQueue().replyIdForRequestInfoId(report, AwaitingReplyQueue::AckStatus::Acknowledged);
    const auto version = readLe<uint32_t>(report, 2);
    std::vector<VersionNumberChangedCallback> callbacks;
    {
        std::lock_guard lock(m_mutex);
        // Copied so that observers run without the lock and may register further ones, which are
        // first called at the next reply.
        callbacks = m_callbacks;
    }
    callEachGuarded("A version observer", callbacks, version);
    // Stored as unsigned, the type the observers take, so receivers must read it back as exactly
    // that type.
    result.data = static_cast<unsigned>(version);
    hidLog(HidLogLevel::Info, "Device api version: {}", version);
    result.status = ProcessingStatus::Finished;
    return result;
}

void ApiVersion::addVersionNumberChangedCallback(VersionNumberChangedCallback &&callback)
{
    std::lock_guard lock(m_mutex);
    m_callbacks.push_back(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
