#pragma once

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Takes the device's ACK and NACK reports and tells the handler what they mean
// for the awaiting request they answer.
class Acknowledge : public RequestReport {
public:
    static constexpr char INTERFACE[] = "Acknowledge";

    explicit Acknowledge(ProtocolHandler &handler);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;

    static ReturnCode returnCodeFor(uint16_t code);
};

} // namespace tvx::devices::tevrix::hid::report::request
