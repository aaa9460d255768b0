#pragma once

#include <memory>
#include <vector>

#include "hid/report/request/requestreport.h"

namespace tvx::fuzz {

using tvx::devices::tevrix::hid::hid_report_t;
using tvx::devices::tevrix::hid::report::ProtocolHandler;
using tvx::devices::tevrix::hid::report::request::RequestReport;

// Registered once in an engine that outlives its inputs, it stands in the
// request registry for the report objects of the input under way, which are
// built for each input and cannot be registered (a registry keeps what it
// is given): it offers every reply to them in turn, as the registry would.
class InputReports : public RequestReport {
public:
    static constexpr char INTERFACE[] = "InputReports";

    explicit InputReports(ProtocolHandler &handler);

    // The objects of the next input; none between inputs.
    void setReports(std::vector<std::shared_ptr<RequestReport>> reports);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;

private:
    std::vector<std::shared_ptr<RequestReport>> m_reports;
};

} // namespace tvx::fuzz
