#pragma once

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Asks the device to stop working on a request of one report id.
class AbortReport : public RequestReport {
public:
    static constexpr char INTERFACE[] = "request:AbortReport";

    explicit AbortReport(ProtocolHandler &handler);

    void abort(uint16_t reportId, OptionalResultCallback &&callback);
    ProcessingResult processIncomingReply(const hid_report_t &report) override;
};

} // namespace tvx::devices::tevrix::hid::report::request
