/*
 * Translates an ACK report into a processing result for the request it answers. The request is
 * looked up in the awaiting queue, marked as acknowledged, and then either finished or left
 * waiting for its data. A non-zero code is a failure, logged with the text the device sent along.
 */
#include "hid/report/request/acknowledge.h"

#include <string>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/logging.h"
#include "hid/report/reporthelperfunctions.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {
constexpr std::size_t kAckedIdOffset = 2;
constexpr std::size_t kCodeOffset = 4;
constexpr std::size_t kTextOffset = 6;
constexpr std::size_t kTextSize = 56;
} // namespace

Acknowledge::Acknowledge(ProtocolHandler &handler) : RequestReport(handler, {}) {}

Report::ReturnCode Acknowledge::returnCodeFor(uint16_t code)
{
    // Codes 0 to 4 carry over by value; a higher one, such as 7, becomes Nack3.
    return code <= 4 ? static_cast<ReturnCode>(code) : ReturnCode::Nack3;
}

RequestReport::ProcessingResult Acknowledge::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    if (report.id != REPORT_ID_ACK) {
        return result;
    }
    result.status = ProcessingStatus::Finished;
    auto &queue = awaitingReplyQueue();
    // With nothing awaiting, the report is consumed here without a reply id, whatever its code.
    if (queue.empty()) {
        hidLog(HidLogLevel::Warning, "Got an ACK but wasn't expecting any. Weird...");
        return result;
    }
    const auto ackedId = readLe<uint16_t>(report, kAckedIdOffset);
    const auto code = readLe<uint16_t>(report, kCodeOffset);
    result.replyId = queue.replyIdForRequestInfo(report);
    if (result.replyId) {
        const int replyId = *result.replyId;
        // A repeated positive ACK is only logged and then handled like the first.
        if (code == 0 && queue.isReplyAcknowledged(replyId)) {
            hidLog(HidLogLevel::Warning, "Weird we acknowlegde a request we already acknowledged. {}",
                   ReportText{report});
        }
        result.data = queue.report(replyId);
        acknowledgeReply(replyId);
        result.returnCode = returnCodeFor(code);
        if (code == 0) {
            // Code 0 ends a request only if it expects nothing more; otherwise it stays in the
            // queue until its data arrives.
            result.status = queue.isAcknowledgmentOnly(replyId) ? ProcessingStatus::Finished : ProcessingStatus::Waiting;
            return result;
        }
    } else {
        hidLog(HidLogLevel::Warning, "Got an ACK but wasn't expecting one {}", ReportText{report});
        // An unmatched NACK falls through, so its code and text still reach the error log.
        if (code == 0) {
            return result;
        }
    }
    hidLog(HidLogLevel::Error, "Report 0x{:X} failed with return code {} ({}).", ackedId, code, report_text::textAt<kTextSize>(report, kTextOffset));
    return result;
}

} // namespace tvx::devices::tevrix::hid::report::request
