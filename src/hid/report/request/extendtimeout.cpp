/*
 * Takes the device's reports asking for more time, reads which request is meant and for how many
 * seconds, and leaves the decision to the protocol handler.
 */
#include "hid/report/request/extendtimeout.h"

#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

// Gives the base no report ids; processIncomingReply compares the id itself.
ExtendTimeout::ExtendTimeout(ProtocolHandler &handler) : RequestReport(handler, {}) {}

RequestReport::ProcessingResult ExtendTimeout::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    if (report.id != REPORT_ID_EXTEND_TIMEOUT) {
        return result;
    }
    const auto reportId = readLe<uint16_t>(report, 2);
    const auto info = readLe<uint16_t>(report, 4);
    const auto seconds = readLe<uint32_t>(report, 6);
    if (protocolHandler().extendTimeout(reportId, info, std::chrono::seconds(seconds))) {
        hidLog(HidLogLevel::Info, "Extended timeout for 0x{:X} request_info={} by {}s", reportId, info, seconds);
    } else {
        hidLog(HidLogLevel::Info, "Ignored timeout extension for 0x{:X} request_info={} by {}s", reportId, info,
               seconds);
    }
    // Also set when the handler refused the extension: the refusal is only logged, and the report
    // is done with.
    result.status = ProcessingStatus::Finished;
    return result;
}

} // namespace tvx::devices::tevrix::hid::report::request
