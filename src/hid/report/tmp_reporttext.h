#pragma once
// Stand-in until the report text rendering is merged; removed then.
#include <string>
#include <fmt/format.h>
#include "hid/report/report.h"
namespace tvx::devices::tevrix::hid {
inline std::string reportText(const hid_report_t &report)
{
    return fmt::format("id=0x{:X} request_info=0x{:X}", report.id, report.request_info);
}
} // namespace tvx::devices::tevrix::hid
