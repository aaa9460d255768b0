#pragma once

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Takes the device's request for more time on an awaiting request.
class ExtendTimeout : public RequestReport {
public:
    static constexpr char INTERFACE[] = "ExtendTimeout";

    explicit ExtendTimeout(ProtocolHandler &handler);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;
};

} // namespace tvx::devices::tevrix::hid::report::request
