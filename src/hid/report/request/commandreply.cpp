#include "hid/report/request/commandreply.h"

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

void sendPlainRequest(ProtocolHandler &handler, report_id id, OptionalResultCallback &&callback,
                      std::chrono::milliseconds delay)
{
    handler.sendReport(makeReport(id), {id}, std::move(callback), delay);
}

RequestReport::ProcessingResult matchedReply(const RequestReport &command, const hid_report_t &report)
{
    RequestReport::ProcessingResult result;
    result.replyId =
        command.awaitingReplyQueue().replyIdForRequestInfoId(report, AwaitingReplyQueue::AckStatus::Acknowledged);
    return result;
}

} // namespace tvx::devices::tevrix::hid::report::request
