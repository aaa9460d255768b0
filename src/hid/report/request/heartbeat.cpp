/*
 * Sends the report that switches the heartbeat on or off and hands the caller's callback on with
 * it.
 */
#include "hid/report/request/heartbeat.h"

#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {
constexpr std::size_t kEnabledPos = 2;
} // namespace

Heartbeat::Heartbeat(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_HEARTBEAT}) {}

void Heartbeat::trigger(bool enabled, OptionalResultCallback &&callback)
{
    hid_report_t report = makeReport(REPORT_ID_HEARTBEAT);
    writeLe<uint8_t>(report, kEnabledPos, enabled ? 1 : 0);
    protocolHandler().sendReport(std::move(report), {}, std::move(callback));
}

// The result is empty for every report, even one with this class's own id.
Heartbeat::ProcessingResult Heartbeat::processIncomingReply(const hid_report_t &) { return {}; }

} // namespace tvx::devices::tevrix::hid::report::request
