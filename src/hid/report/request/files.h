#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hid/report/request/bulkreadbuffer.h"
#include "hid/report/request/endedbulkreads.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Lists, reads and writes the files a device keeps, each known by a 16-bit
// id: the table comes one report 0x260 per file, a read announces the size in
// report 0x240 and sends the content as bulk chunks under the read's request
// number, a write announces id and size in report 0x250 and follows with bulk
// chunks once the device has acknowledged it.
class Files : public RequestReport {
public:
    static constexpr char INTERFACE[] = "Files";

    struct FileInfo {
        std::string name;
        uint32_t size = 0;
        bool readable = false;
        bool secondAccessBit = false;
    };
    using FileTable = std::unordered_map<uint16_t, FileInfo>;

    // The most a read accepts; a larger announced size fails the read.
    static constexpr uint32_t kMaxReadSize = BulkReadBuffer::kMaxSize;

    explicit Files(ProtocolHandler &handler);

    // Fills the file table; the callback gets an empty result, the entries
    // are read through the accessors below.
    void readFilenames(OptionalResultCallback &&callback);
    // The callback gets the content as std::vector<uint8_t>; Failed when the
    // table says the file is not readable (at once, on this thread, request
    // id 0), when the device announces more than kMaxReadSize bytes,
    // or when the content does not arrive whole.
    void readFile(uint16_t id, OptionalResultCallback &&callback);
    // `keep` selects the flags byte the device expects (1 when true, 2 when false).
    void writeFile(uint16_t id, std::vector<uint8_t> &&data, bool keep, OptionalResultCallback &&callback);

    // The accessors may be called on any thread while the protocol thread
    // fills the table; they answer copies.
    FileInfo fileInfo(uint16_t id) const;
    FileTable fileInfos() const;
    bool enumerated() const;
    std::vector<uint16_t> ids() const;

    void clearState() override;
    ProcessingResult processIncomingReply(const hid_report_t &report) override;

private:
    void takeTableEntry(const hid_report_t &report);
    void takeReadAnnouncement(const hid_report_t &report, ProcessingResult &result);
    void takeChunk(const hid_report_t &report, ProcessingResult &result);

    mutable std::mutex m_mutex;
    bool m_enumerated = false;
    FileTable m_files;
    struct ReadInProgress {
        int replyId; // the awaiting read the content belongs to
        uint16_t requestInfo; // of the announcement
        BulkReadBuffer content;
    };
    // Keyed by the request-number bits of the read's request_info. At most one
    // per awaiting read, so replies under ever new request numbers cannot pile
    // up room for content.
    std::unordered_map<uint16_t, ReadInProgress> m_readBuffers;
    // Where those reads ended, for the chunks the device still sends.
    EndedBulkReads m_endedReads;
};

} // namespace tvx::devices::tevrix::hid::report::request
