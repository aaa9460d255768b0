#include "hid/report/request/bulkdatalog.h"

#include "hid/report/bulkchunk.h"
#include "hid/report/logging.h"

namespace tvx::devices::tevrix::hid::report {

BulkDataLog::BulkDataLog(ProtocolHandler &handler) : RequestReport(handler, {}) {}

void BulkDataLog::clearState()
{
    std::lock_guard lock(m_mutex);
    m_buffer.clear();
}

BulkDataLog::ProcessingResult BulkDataLog::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    if (report.id != REPORT_ID_BULK_DATA) {
        return result;
    }
    const auto header = bulk::readHeader(report);
    const std::size_t n = bulk::significantBytes(header.offset, header.length, bulk::kChunkDataSize);
    const auto bytes = reportBytes(report).subspan(bulk::kDataPos, n);

    std::string text;
    bool dropped = false;
    {
        std::lock_guard lock(m_mutex);
        dropped = m_buffer.append(bytes);
        if (!bulk::reachesEnd(header.offset, n, header.length)) {
            result.status = ProcessingStatus::Waiting;
        } else {
            text = m_buffer.take();
            result.status = ProcessingStatus::Finished;
        }
    }
    if (dropped) {
        hidLog(HidLogLevel::Warning, "Device log text longer than {} bytes; dropping the rest.",
               MessageBuffer::kDefaultCapacity);
    }
    if (result.status == ProcessingStatus::Finished) {
        hidDeviceLog(HidLogLevel::Info, "{}", text);
        m_callbacks.call(text);
    }
    return result;
}

void BulkDataLog::addLogReceivedCallback(const void *owner, LogReceivedCallback &&callback)
{
    m_callbacks.add(owner, std::move(callback));
}

void BulkDataLog::removeLogReceivedCallback(const void *owner) { m_callbacks.remove(owner); }

} // namespace tvx::devices::tevrix::hid::report
