/*
 * Keeps the host's table of the device's files and moves file content both ways. Enumeration fills
 * the table entry by entry. A read is answered by an announcement of the size, for which a buffer
 * is set up, and then by bulk chunks that fill it; a write announces its size first and sends
 * content only after the device agreed. The table, the read buffers and the record of ended reads
 * share one mutex, which is released before a callback is called or a report sent here.
 */
#include "hid/report/request/files.h"

#include <array>
#include <limits>
#include <memory>
#include <optional>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/bulkchunk.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/reporthelperfunctions.h"
#include "hid/report/request/commandreply.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

// Report 0x260, one per file.
constexpr std::size_t kTableIndexOffset = 2;
constexpr std::size_t kTableCountOffset = 4;
constexpr std::size_t kTableNameOffset = 6;
// The name fills offsets 6 to 56, so the size starts at 57 and its four bytes end just before the
// flags at 61.
constexpr std::size_t kTableNameWidth = 51;
constexpr std::size_t kTableSizeOffset = 57;
constexpr std::size_t kTableFlagsOffset = 61;
constexpr uint8_t kReadableFlag = 0x80;
constexpr uint8_t kSecondAccessFlag = 0x40;

// Reports 0x240 and 0x250.
constexpr std::size_t kFileIndexOffset = 2;
constexpr std::size_t kFileFlagsOffset = 4;
constexpr std::size_t kFileSizeOffset = 5;

// Buffers are keyed by request number without the requester bits; each entry keeps the full
// request_info, because the record of ended reads needs both.
uint16_t readKey(const hid_report_t &report) { return report.request_info & request_info::kRequestNoMask; }

} // namespace

Files::Files(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_FILES, REPORT_ID_FILE_READ}) {}

void Files::readFilenames(OptionalResultCallback &&callback)
{
    // Captures this and takes the lock itself: the object must outlive the pending request, and
    // the mutex must be free when the result is delivered.
    auto markEnumerated = [this] {
        std::lock_guard lock(m_mutex);
        m_enumerated = true;
    };
    protocolHandler().sendReport(makeReport(REPORT_ID_FILES), {REPORT_ID_FILES},
                                 afterSuccess(std::move(markEnumerated), std::move(callback)));
}

void Files::readFile(uint16_t id, OptionalResultCallback &&callback)
{
    std::optional<FileInfo> known;
    {
        // Copies the entry so that the lock is gone before the callback or the send, either of
        // which may lead back into this class.
        std::lock_guard lock(m_mutex);
        if (auto it = m_files.find(id); it != m_files.end()) {
            known = it->second;
        }
    }
    // Only a file known to be unreadable is refused. An unknown id is still sent, so a read does
    // not depend on a finished enumeration.
    if (known && !known->readable) {
        hidLog(HidLogLevel::Debug, "Skipping read of write-only file 0x{:X}", id);
        // No request was sent, so the callback runs inside this call and gets request id 0.
        callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    if (!known) {
        hidLog(HidLogLevel::Warning, "Read request for an unknown file.");
    }
    if (known && !known->name.empty()) {
        hidLog(HidLogLevel::Debug, "Reading data file {}", known->name);
    } else {
        hidLog(HidLogLevel::Debug, "Reading data file {}", id);
    }
    auto report = makeReport(REPORT_ID_FILE_READ);
    writeLe<uint16_t>(report, kFileIndexOffset, id);
    protocolHandler().sendReport(std::move(report), {REPORT_ID_FILE_READ}, std::move(callback));
}

void Files::writeFile(uint16_t id, std::vector<uint8_t> &&data, bool keep, OptionalResultCallback &&callback)
{
    // Offsets and lengths of the chunks are 32-bit: more could not be told.
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
        hidLog(HidLogLevel::Warning, "Refusing to write {} bytes to file 0x{:X}: more than a transfer can carry.",
               data.size(), id);
        callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    auto report = makeReport(REPORT_ID_FILE_WRITE);
    writeLe<uint16_t>(report, kFileIndexOffset, id);
    writeLe<uint8_t>(report, kFileFlagsOffset, keep ? 1 : 2);
    writeLe<uint32_t>(report, kFileSizeOffset, static_cast<uint32_t>(data.size()));
    // Shared ownership keeps the bytes alive, uncopied, through the announcement and the transfer.
    // The size has to be written into the report before this move empties the vector.
    auto content = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    ResultCallback announced = [this, content, callback = std::move(callback)](
                                   ReturnCode code, const std::any &, unsigned requestId) mutable {
        // An empty file has no chunks to send, so the answer to the announcement ends the write; a
        // failed announcement ends it too, with its code passed on.
        if (code != ReturnCode::Success || content->empty()) {
            callIfValid(callback, code, {}, requestId);
            return;
        }
        // The callback moves on to the transfer, so a successful announcement alone is not
        // reported as a finished write.
        sendBulkData(requestId, content, std::move(callback), std::nullopt, {});
    };
    protocolHandler().sendReport(std::move(report), {}, std::move(announced));
}

Files::FileInfo Files::fileInfo(uint16_t id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_files.find(id);
    // An unknown id yields a default FileInfo, not an error.
    return it == m_files.end() ? FileInfo{} : it->second;
}

Files::FileTable Files::fileInfos() const
{
    std::lock_guard lock(m_mutex);
    return m_files;
}

bool Files::enumerated() const
{
    std::lock_guard lock(m_mutex);
    return m_enumerated;
}

std::vector<uint16_t> Files::ids() const
{
    std::lock_guard lock(m_mutex);
    std::vector<uint16_t> result;
    result.reserve(m_files.size());
    for (const auto &[id, info] : m_files) {
        result.push_back(id);
    }
    return result;
}

void Files::clearState()
{
    std::lock_guard lock(m_mutex);
    m_enumerated = false;
    m_files.clear();
    // The buffers hold the request_info of the reads, so these are recorded before the clear;
    // otherwise later chunks of those reads would not be recognised as late.
    for (const auto &read : m_readBuffers) {
        m_endedReads.add(read.second.requestInfo);
    }
    m_readBuffers.clear();
}

RequestReport::ProcessingResult Files::processIncomingReply(const hid_report_t &report)
{
    // Only a first match for bulk data: takeChunk sets or clears replyId by the buffer it finds.
    auto result = matchedReply(*this, report);
    switch (report.id) {
    case REPORT_ID_FILES: {
        takeTableEntry(report);
        const auto count = readLe<uint16_t>(report, kTableCountOffset);
        // Each entry carries the total count. With a count of 3, the first two reports leave the
        // request waiting and the third finishes it.
        result.status = incReceivedMessagesAndCheckExpectation(result.replyId, count) ? ProcessingStatus::Finished
                                                                                      : ProcessingStatus::Waiting;
        break;
    }
    case REPORT_ID_FILE_READ:
        takeReadAnnouncement(report, result);
        break;
    case REPORT_ID_BULK_DATA:
        takeChunk(report, result);
        break;
    default:
        break;
    }
    return result;
}

void Files::takeTableEntry(const hid_report_t &report)
{
    const auto flags = readLe<uint8_t>(report, kTableFlagsOffset);
    std::lock_guard lock(m_mutex);
    // Adds the entry or overwrites it, so enumerating again refreshes files but does not remove
    // those that are gone; clearState empties the table.
    FileInfo &info = m_files[readLe<uint16_t>(report, kTableIndexOffset)];
    info.name = report_text::textAt<kTableNameWidth>(report, kTableNameOffset);
    info.size = readLe<uint32_t>(report, kTableSizeOffset);
    info.readable = (flags & kReadableFlag) != 0;
    info.secondAccessBit = (flags & kSecondAccessFlag) != 0;
}

void Files::takeReadAnnouncement(const hid_report_t &report, ProcessingResult &result)
{
    const auto id = readLe<uint16_t>(report, kFileIndexOffset);
    const auto size = readLe<uint32_t>(report, kFileSizeOffset);
    // Checked before a buffer is made, so an oversized announcement takes no memory.
    const bool tooLarge = result.replyId && size > kMaxReadSize;
    {
        std::lock_guard lock(m_mutex);
        // The announcement shows that the file can be read; an id not yet in the table gets an
        // entry here.
        m_files[id].readable = true;
        // A buffer left by an earlier read under the same request number is stale.
        m_readBuffers.erase(readKey(report));
        if (result.replyId && size != 0 && !tooLarge) {
            const int replyId = *result.replyId;
            // A buffer stays only if it belongs to another read that still awaits. Those of ended
            // reads, and an older one of this same read, are dropped and recorded as ended.
            std::erase_if(m_readBuffers, [&](const auto &entry) {
                if (entry.second.replyId != replyId && awaitingReplyQueue().contains(entry.second.replyId)) {
                    return false;
                }
                m_endedReads.add(entry.second.requestInfo);
                return true;
            });
            // The number belongs to a live read again, so an old mark under it no longer holds.
            m_endedReads.forget(report.request_info);
            m_readBuffers.emplace(readKey(report), ReadInProgress{replyId, report.request_info, BulkReadBuffer(size)});
            // The content follows in bulk reports, so the waiting read now expects their id
            // instead of the announcement's.
            result.expectedReplyIds = std::vector<uint16_t>{REPORT_ID_BULK_DATA};
            result.status = ProcessingStatus::Waiting;
            return;
        }
    }
    // No read of ours awaits it (no room is taken for content nobody asked
    // for), the file is empty, or it is larger than a read accepts.
    result.status = ProcessingStatus::Finished;
    if (tooLarge) {
        hidLog(HidLogLevel::Warning, "Refusing to read file 0x{:X} of {} bytes: a read accepts at most {}.", id, size,
               kMaxReadSize);
        result.returnCode = ReturnCode::Failed;
    } else if (result.replyId) {
        // No chunk will follow for an empty file, so the read ends here, with an empty vector
        // rather than no value.
        result.data = std::vector<uint8_t>();
    }
}

void Files::takeChunk(const hid_report_t &report, ProcessingResult &result)
{
    const auto header = bulk::readHeader(report);
    std::array<uint8_t, bulk::kChunkDataSize> bytes{};
    readBytes(report, bulk::kDataPos, bytes);
    // Declared outside the locked block because the failure is logged after the mutex is released.
    BulkReadBuffer::Outcome outcome;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_readBuffers.find(readKey(report));
        if (it != m_readBuffers.end() && !awaitingReplyQueue().contains(it->second.replyId)) {
            // Left by a read that ended (timed out, cancelled): the request
            // number may now be another request's, and so is the chunk.
            m_endedReads.add(it->second.requestInfo);
            m_readBuffers.erase(it);
            it = m_readBuffers.end();
        }
        if (it == m_readBuffers.end()) {
            // Not a file read's: a data field value or the device's log takes
            // it, unless it is a late chunk of a read that ended.
            result.replyId.reset();
            if (m_endedReads.dropsLateChunk(report, awaitingReplyQueue())) {
                result.status = ProcessingStatus::Finished;
            }
            return;
        }
        // The read the buffer belongs to; on a device that matches by report
        // id alone the first match may be another request's.
        result.replyId = it->second.replyId;
        outcome = it->second.content.place(header.offset, header.length, bytes);
        if (outcome == BulkReadBuffer::Outcome::Incomplete) {
            result.status = ProcessingStatus::Waiting;
            return;
        }
        if (outcome == BulkReadBuffer::Outcome::Complete) {
            // Has to come before the erase below, which destroys the buffer.
            result.data = it->second.content.take();
        }
        // Complete and Failed both end the read. After a failure the device may still send the
        // remaining chunks, and this mark lets them be dropped.
        m_endedReads.add(it->second.requestInfo);
        m_readBuffers.erase(it);
    }
    result.status = ProcessingStatus::Finished;
    if (outcome == BulkReadBuffer::Outcome::Failed) {
        hidLog(HidLogLevel::Warning,
               "File read failed at the chunk for offset {} of {} bytes: content lost, repeated or out of place. {}",
               header.offset, header.length, ReportText{report});
        // The data stays unset, so partial content is not handed out.
        result.returnCode = ReturnCode::Failed;
    }
}

} // namespace tvx::devices::tevrix::hid::report::request
