#pragma once

#include <string_view>

#include "hid/report/response/responsereport.h"

namespace tvx::devices::tevrix::hid::report::response {

// Sends the library's ACK and NACK for reports the device started; it never
// takes a report itself, the device's own ACKs go the request side.
class Acknowledge : public ResponseReport {
public:
    static constexpr char INTERFACE[] = "Acknowledge";
    static constexpr std::size_t kMaxTextLength = 55;

    explicit Acknowledge(ProtocolHandler &handler);

    int processIncomingRequest(const hid_report_t &report) override;

    void ack(const hid_report_t &report);
    void nack(const hid_report_t &report, uint16_t code, std::string_view text);
    void sendReport(const hid_report_t &report, uint16_t code, std::string_view text);

    static hid_report_t build(const hid_report_t &report, uint16_t code, std::string_view text);
};

} // namespace tvx::devices::tevrix::hid::report::response
