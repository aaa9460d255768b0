#include "hid/report/request/commandreply.h"

#include <algorithm>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

std::string readTextField(const hid_report_t &report, std::size_t offset, std::size_t width)
{
    const auto bytes = reportBytes(report);
    if (offset >= bytes.size()) {
        return {};
    }
    const auto field = bytes.subspan(offset, std::min(width, bytes.size() - offset));
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string(field.begin(), end);
}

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
