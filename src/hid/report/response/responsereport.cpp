#include "hid/report/response/responsereport.h"

namespace tvx::devices::tevrix::hid::report::response {

ResponseReport::ResponseReport(ProtocolHandler &handler, std::vector<uint16_t> &&involvedReportIds)
    : Report(handler), m_involvedReportIds(std::move(involvedReportIds))
{
}

uint16_t ResponseReport::nextResponseRequesterInfo(uint16_t info)
{
    if (request_info::messageNo(info) < 127) {
        return static_cast<uint16_t>(info + 1);
    }
    return static_cast<uint16_t>(info & ~request_info::kMessageNoMask);
}

} // namespace tvx::devices::tevrix::hid::report::response
