/*
 * Asks the device for its filter sets and collects the answer page by page. request() sends the
 * plain request; processIncomingReply() then decodes each page into one FilterSetResult and passes
 * it to m_filterSets. That same list takes the observers added through
 * addFilterSetChangedCallback().
 */
#include "hid/report/request/flufilterset.h"

#include "hid/report/protocolhandler.h"
#include "hid/report/request/commandreply.h"

namespace tvx::devices::tevrix::hid::report::request {

// The base class is constructed before m_filterSets, so awaitingReplyQueue() can already be called
// in the initialiser.
FluFilterSet::FluFilterSet(ProtocolHandler &handler)
    : RequestReport(handler, {REPORT_ID_FLU_FILTER_SET}), m_filterSets(awaitingReplyQueue())
{
    // Every page may take the device this long.
    setDataTimeout(REPORT_ID_FLU_FILTER_SET, std::chrono::seconds(80));
}

void FluFilterSet::request(OptionalResultCallback &&callback)
{
    sendPlainRequest(protocolHandler(), REPORT_ID_FLU_FILTER_SET, std::move(callback));
}

RequestReport::ProcessingResult FluFilterSet::processIncomingReply(const hid_report_t &report)
{
    if (report.id != REPORT_ID_FLU_FILTER_SET) {
        return {};
    }
    auto result = matchedReply(*this, report);
    FilterSetResult filterSet;
    // Offsets 2 and 3 are read for takePage() below; the set itself runs from its index at 4 to
    // offset 12.
    filterSet.index = readLe<uint8_t>(report, 4);
    filterSet.exc = {readLe<uint16_t>(report, 5), readLe<uint16_t>(report, 7)};
    filterSet.meas = {readLe<uint16_t>(report, 9), readLe<uint16_t>(report, 11)};
    m_filterSets.takePage(readLe<uint8_t>(report, 2), readLe<uint8_t>(report, 3), std::move(filterSet), result);
    return result;
}

void FluFilterSet::addFilterSetChangedCallback(std::function<void(const std::vector<FilterSetResult> &)> &&callback)
{
    m_filterSets.addObserver(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
