/*
 * Streams bulk data to the device in batches of chunks. Both writeBulkData() overloads put the
 * data into a shared vector and start sendBulkDataBatched() at position 0; the last completed send
 * of a batch then starts the next one. The callbacks share ownership of the data but hold a plain
 * `this`, so the object must outlive the pending sends.
 */
#include "hid/report/response/responsereport.h"

#include <algorithm>
#include <atomic>

#include "hid/report/bulkchunk.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"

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
    // Clearing the number avoids a carry into the request number: 0x01FF becomes 0x0180, where
    // adding 1 would give 0x0200.
    return static_cast<uint16_t>(info & ~request_info::kMessageNoMask);
}

void ResponseReport::writeBulkData(uint16_t requestInfo, const std::vector<uint8_t> &data, uint64_t baseOffset) const
{
    // Copied, because later batches read the data after the caller has got control back.
    sendBulkDataBatched(requestInfo, std::make_shared<const std::vector<uint8_t>>(data), baseOffset, 0);
}

void ResponseReport::writeBulkData(uint16_t requestInfo, std::vector<uint8_t> &&data, uint64_t baseOffset) const
{
    sendBulkDataBatched(requestInfo, std::make_shared<const std::vector<uint8_t>>(std::move(data)), baseOffset, 0);
}

void ResponseReport::sendBulkDataBatched(uint16_t requestInfo, std::shared_ptr<const std::vector<uint8_t>> data,
                                         uint64_t baseOffset, uint64_t position) const
{
    if (!data || data->empty()) {
        return;
    }
    if (!bulk::fitsPositionLimit(baseOffset, data->size())) {
        hidLog(HidLogLevel::Warning, "Bulk data of {} bytes at offset {} exceeds the 32-bit positions; not sent.",
               data->size(), baseOffset);
        return;
    }
    const std::size_t total = bulk::chunkCount(data->size());
    const std::size_t first = static_cast<std::size_t>(position / bulk::kChunkDataSize);
    if (first >= total) {
        return;
    }
    // The last batch may be shorter: 10 chunks with a batch size of 4 would go out as 4, 4 and 2.
    const std::size_t count = std::min(total - first, bulk::kBatchSize);
    const bool more = first + count < total;
    const uint64_t nextPosition = uint64_t{first + count} * bulk::kChunkDataSize;

    // Set to the full count before the first send, so that a send completing while the loop still
    // runs cannot bring it to zero early.
    auto outstanding = std::make_shared<std::atomic<std::size_t>>(count);
    const std::function<void()> onSent = [this, outstanding, more, requestInfo, data, baseOffset, nextPosition] {
        // fetch_sub() returns the value before the subtraction, so just the last callback of the
        // batch sees 1.
        if (outstanding->fetch_sub(1) == 1 && more) {
            sendBulkDataBatched(requestInfo, data, baseOffset, nextPosition);
        }
    };
    uint16_t info = requestInfo;
    for (std::size_t k = first; k < first + count; ++k) {
        hid_report_t chunk = bulk::makeChunk(*data, baseOffset, k);
        info = nextResponseRequesterInfo(info);
        chunk.request_info = info;
        protocolHandler().sendResponse(std::move(chunk), onSent);
    }
}

} // namespace tvx::devices::tevrix::hid::report::response
