/*
 * Builds ready-made reports as a reader would send them unasked, for a test to feed to the
 * receiving side. The two text builders cut a string into pieces and yield at least one report
 * even for an empty text; the other two each fill a single report at fixed byte offsets.
 */
#include "devicemessages.h"

#include <algorithm>
#include <span>

#include "hid/report/bulkchunk.h"

namespace tvx::test::device {

using namespace tvx::devices::tevrix::hid;

namespace {
// The span only points into the text, so the caller's string must stay alive while it is used.
std::span<const uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}
} // namespace

std::vector<hid_report_t> logChunks(std::string_view text, uint16_t requestInfo)
{
    std::vector<hid_report_t> chunks;
    for (std::size_t k = 0; k < std::max<std::size_t>(1, bulk::chunkCount(text.size())); ++k) {
        chunks.push_back(bulk::makeChunk(bytesOf(text), 0, k));
        chunks.back().request_info = requestInfo;
    }
    return chunks;
}

std::vector<hid_report_t> diagnosticsPieces(uint8_t level, std::string_view text, uint16_t requestInfo)
{
    constexpr std::size_t kPiece = 50;
    std::vector<hid_report_t> pieces;
    // 120 characters give pieces at offsets 0, 50 and 100, the last one holding 20; each piece
    // also carries the total, 120.
    for (std::size_t offset = 0; offset < std::max<std::size_t>(1, text.size()); offset += kPiece) {
        hid_report_t piece = makeReport(REPORT_ID_DIAGNOSTICS);
        writeLe<uint8_t>(piece, 2, level);
        writeLe<uint32_t>(piece, 3, static_cast<uint32_t>(offset));
        writeLe<uint32_t>(piece, 7, static_cast<uint32_t>(text.size()));
        writeBytes(piece, 11, bytesOf(text.substr(std::min(offset, text.size()), kPiece)));
        piece.request_info = requestInfo;
        pieces.push_back(piece);
    }
    return pieces;
}

hid_report_t dataFieldsNotification(const std::vector<std::pair<uint16_t, uint32_t>> &entries)
{
    hid_report_t report = makeReport(REPORT_ID_DATA_FIELDS_NOTIFY);
    for (std::size_t i = 0; i < 10; ++i) {
        // An entry takes six bytes, so the tenth starts at byte 56 and ends at 61. Entries after
        // the tenth are left out.
        const std::size_t pos = 2 + 6 * i;
        if (i < entries.size()) {
            writeLe<uint16_t>(report, pos, entries[i].first);
            writeLe<uint32_t>(report, pos + 2, entries[i].second);
        } else {
            writeLe<uint16_t>(report, pos, 0xFFFF);
        }
    }
    return report;
}

hid_report_t rpcEntry(uint16_t index, uint16_t count, std::string_view name)
{
    hid_report_t report = makeReport(REPORT_ID_SUPPORTED_RPCS);
    writeLe<uint16_t>(report, 2, index);
    writeLe<uint16_t>(report, 4, count);
    // A longer name is cut to its first 55 bytes, which end at byte 60.
    writeBytes(report, 6, bytesOf(name.substr(0, 55)));
    return report;
}

} // namespace tvx::test::device
