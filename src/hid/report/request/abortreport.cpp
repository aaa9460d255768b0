/*
 * Tells the device to drop one pending report id; no reply report is expected, so the outcome
 * reaches the caller through the callback alone.
 */
#include "hid/report/request/abortreport.h"

#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

AbortReport::AbortReport(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_ABORT}) {}

void AbortReport::abort(uint16_t reportId, OptionalResultCallback &&callback)
{
    hid_report_t report = makeReport(REPORT_ID_ABORT);
    // The id is little-endian: 0x0371 goes out as 71 03.
    writeLe<uint16_t>(report, 2, reportId);
    protocolHandler().sendReport(std::move(report), {}, std::move(callback));
}

RequestReport::ProcessingResult AbortReport::processIncomingReply(const hid_report_t & /*report*/) { return {}; }

} // namespace tvx::devices::tevrix::hid::report::request
