#pragma once

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// The heartbeat switch (report 0x40); the device answers with its ACK only.
class Heartbeat : public RequestReport {
public:
    static constexpr char INTERFACE[] = "Heartbeat";

    explicit Heartbeat(ProtocolHandler &handler);

    void trigger(bool enabled, OptionalResultCallback &&callback);
    ProcessingResult processIncomingReply(const hid_report_t &report) override;
};

} // namespace tvx::devices::tevrix::hid::report::request
