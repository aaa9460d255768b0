/*
 * Keeps one bit per requester and request number, set when a bulk read ends and cleared when the
 * number is in use again, so that late chunks can be told from live ones.
 */
#include "hid/report/request/endedbulkreads.h"

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/logging.h"
#include "hid/report/reporthelperfunctions.h"

namespace tvx::devices::tevrix::hid::report::request {

void EndedBulkReads::add(uint16_t requestInfo)
{
    if (request_info::requester(requestInfo) != 0) {
        m_ended.set(keyOf(requestInfo));
    }
}

void EndedBulkReads::forget(uint16_t requestInfo) { m_ended.reset(keyOf(requestInfo)); }

bool EndedBulkReads::dropsLateChunk(const hid_report_t &chunk, const AwaitingReplyQueue &awaiting)
{
    const std::size_t key = keyOf(chunk.request_info);
    if (request_info::requester(chunk.request_info) == 0 || !m_ended.test(key)) {
        return false;
    }
    // Asks by request number alone, so an awaiting request of any requester clears the mark and
    // lets the chunk through.
    if (awaiting.containsRequestInfoId(chunk.request_info & request_info::kRequestNoMask)) {
        m_ended.reset(key);
        return false;
    }
    hidLog(HidLogLevel::Debug, "Dropping a chunk of a bulk read that has ended: {}", ReportText{chunk});
    return true;
}

} // namespace tvx::devices::tevrix::hid::report::request
