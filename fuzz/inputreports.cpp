/*
 * Hands a reply to the current report objects in list order and stops at the first whose status is
 * not Unhandled.
 */
#include "inputreports.h"

#include "hid/report/guarded.h"

namespace tvx::fuzz {

using tvx::devices::tevrix::hid::guarded;
using tvx::devices::tevrix::hid::report::ProcessingStatus;

InputReports::InputReports(ProtocolHandler &handler) : RequestReport(handler, {}) {}

void InputReports::setReports(std::vector<std::shared_ptr<RequestReport>> reports) { m_reports = std::move(reports); }

InputReports::ProcessingResult InputReports::processIncomingReply(const hid_report_t &report)
{
    // Each under a guard of its own, as the engine calls registered ones.
    for (const auto &object : m_reports) {
        // Fresh for each object, so a parser that throws before the assignment cannot leave an
        // earlier object's result here.
        ProcessingResult result;
        guarded("A reply parser", [&] { result = object->processIncomingReply(report); });
        if (result.status != ProcessingStatus::Unhandled) {
            return result;
        }
    }
    // An empty list also ends here, with a default result.
    return {};
}

} // namespace tvx::fuzz
