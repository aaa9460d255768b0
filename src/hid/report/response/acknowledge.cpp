/*
 * Builds and sends the answer to a report the device started. ack() and nack() both go through
 * sendReport(), an ack being the same report with code 0 and no text, and build() lays out its
 * bytes.
 */
#include "hid/report/response/acknowledge.h"

#include <algorithm>

#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::response {

Acknowledge::Acknowledge(ProtocolHandler &handler) : ResponseReport(handler, {REPORT_ID_ACK}) {}

int Acknowledge::processIncomingRequest(const hid_report_t & /*report*/)
{
    return static_cast<int>(ProcessingStatus::Unhandled);
}

void Acknowledge::ack(const hid_report_t &report) { sendReport(report, 0, {}); }

void Acknowledge::nack(const hid_report_t &report, uint16_t code, std::string_view text)
{
    sendReport(report, code, text);
}

void Acknowledge::sendReport(const hid_report_t &report, uint16_t code, std::string_view text)
{
    protocolHandler().sendResponse(build(report, code, text), {});
}

hid_report_t Acknowledge::build(const hid_report_t &report, uint16_t code, std::string_view text)
{
    hid_report_t ack = makeReport(REPORT_ID_ACK);
    writeLe<uint16_t>(ack, 2, report.id);
    writeLe<uint16_t>(ack, 4, code);
    // The cut counts bytes: a text of 60 keeps its first 55, which fill positions 6 to 60.
    const auto cut = text.substr(0, std::min(text.size(), kMaxTextLength));
    if (!cut.empty()) { // an empty view may carry no storage at all
        writeBytes(ack, 6, std::span(reinterpret_cast<const uint8_t *>(cut.data()), cut.size()));
    }
    // Copied whole, so the answer carries the same request_info as the report it answers.
    ack.request_info = report.request_info;
    return ack;
}

} // namespace tvx::devices::tevrix::hid::report::response
