/*
 * Answers a reader's device commands from a shared ReaderModel. installCommandFirmware registers
 * one handler per report id; each reads the model when its request arrives, so a change a test
 * makes shows in the next answer, and writes the values at fixed offsets into one or more replies.
 * Module and file reads also use up the one-time faults set in the model. File writes take another
 * path: no handler stores them, and fileWrites rebuilds them afterwards from the requests the
 * reader recorded.
 */
#include "commandfirmware.h"

#include <algorithm>
#include <span>

#include "hid/report/report.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;

namespace {

// Content bytes in one bulk-data chunk, which start at offset 10 of the report. File reads and
// fileWrites both count on it.
constexpr std::size_t kChunkBytes = 52;

// Cuts the text to the field's width, so a 13-character text in an 11-byte field loses its last
// two. A shorter text leaves the rest of the field as makeReport made it, and one that fills the
// field has no terminator.
void writeText(hid_report_t &report, std::size_t offset, std::size_t width, const std::string &text)
{
    const std::vector<uint8_t> bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(width, text.size())));
    writeBytes(report, offset, bytes);
}

bool listed(const std::vector<std::size_t> &numbers, std::size_t n)
{
    return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
}

// A value set in the model wins over the clock. Otherwise 90 seconds of running give 90000 on the
// single-sample reader and 90 on the others.
uint32_t uptime(const ReaderModel &m)
{
    if (m.uptime) {
        return *m.uptime;
    }
    const auto running = std::chrono::steady_clock::now() - m.startedAt;
    const auto count = m.kind == ReaderKind::OvraSolo
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(running).count()
                           : std::chrono::duration_cast<std::chrono::seconds>(running).count();
    // The device's counter wraps as a 32-bit one does.
    return static_cast<uint32_t>(count);
}

void answerStatus(const ReaderModel &m, VirtualReader &r, const hid_report_t &q)
{
    hid_report_t reply = makeReport(REPORT_ID_STATUS);
    writeLe<uint8_t>(reply, 2, m.initialized);
    writeLe<uint8_t>(reply, 3, m.slot);
    writeLe<uint8_t>(reply, 4, m.error);
    writeLe<uint32_t>(reply, 5, uptime(m));
    writeLe<uint8_t>(reply, 9, m.measuring);
    writeLe<uint8_t>(reply, 10, m.bootDone);
    r.sendReply(q, reply);
}

void answerVersions(const ReaderModel &m, VirtualReader &r, const hid_report_t &q)
{
    hid_report_t reply = makeReport(REPORT_ID_VERSIONS);
    for (std::size_t i = 0; i < m.versions.size(); ++i) {
        // Four bytes each from offset 2, so the sixth version lies at offset 22.
        writeLe<uint32_t>(reply, 2 + 4 * i, m.versions[i]);
    }
    r.sendReply(q, reply);
}

void answerEnvironment(const ReaderModel &m, VirtualReader &r, const hid_report_t &q)
{
    hid_report_t reply = makeReport(REPORT_ID_ENVIRONMENT);
    for (std::size_t i = 0; i < m.environment.size(); ++i) {
        writeLe<int16_t>(reply, 2 + 2 * i, m.environment[i]);
    }
    r.sendReply(q, reply);
}

void answerProgress(const ReaderModel &m, VirtualReader &r, const hid_report_t &q)
{
    hid_report_t reply = makeReport(REPORT_ID_PROGRESS);
    writeLe<uint32_t>(reply, 2, m.timeRemainingMs);
    writeLe<uint8_t>(reply, 6, m.progressPercent);
    r.sendReply(q, reply);
}

void answerEspStatus(const ReaderModel &m, VirtualReader &r, const hid_report_t &q)
{
    hid_report_t reply = makeReport(REPORT_ID_ESP_STATUS);
    writeBytes(reply, 2, m.espStatus);
    r.sendReply(q, reply);
}

void answerWavelengths(const ReaderModel &m, VirtualReader &r, const hid_report_t &q)
{
    hid_report_t reply = makeReport(REPORT_ID_ABS_WAVELENGTH);
    // Thirty 16-bit entries take bytes 2 to 61; further entries in the model are not sent. Empty
    // slots are sent as they stand, so positions are kept.
    for (std::size_t i = 0; i < m.wavelengths.size() && i < 30; ++i) {
        writeLe<int16_t>(reply, 2 + 2 * i, m.wavelengths[i]);
    }
    r.sendReply(q, reply);
}

// Sends one reply per fitted module. The model is not const here because the lost pages are used
// up by the answer.
void answerModules(ReaderModel &m, VirtualReader &r, const hid_report_t &q)
{
    // Counts lost pages too, so the host can tell that one is missing: with three modules and page
    // 1 lost, pages 0 and 2 go out, each announcing 3.
    const auto pages = static_cast<uint8_t>(m.modules.size());
    // A paged answer always has its first page: with no module fitted, that
    // page counts no pages and names no module.
    const std::size_t sent = std::max<std::size_t>(m.modules.size(), 1);
    for (std::size_t page = 0; page < sent; ++page) {
        if (listed(m.lostModulePages, page)) {
            continue;
        }
        hid_report_t reply = makeReport(REPORT_ID_ABS_MODULE_DATA);
        writeLe<uint8_t>(reply, 2, static_cast<uint8_t>(page));
        writeLe<uint8_t>(reply, 3, pages);
        if (page < m.modules.size()) {
            const auto &module = m.modules[page];
            writeLe<uint8_t>(reply, 4, module.slot);
            writeText(reply, 5, 11, module.refNumber);
            writeText(reply, 16, 12, module.serialNumber);
            writeText(reply, 28, 11, module.productionDate);
            writeLe<uint8_t>(reply, 39, module.supportedPositions);
            writeLe<uint16_t>(reply, 40, module.wavelength);
            writeLe<int16_t>(reply, 42, module.fwhm);
            writeLe<uint8_t>(reply, 44, module.ampacity);
            writeLe<uint32_t>(reply, 45, module.setupAttempts);
            writeLe<uint8_t>(reply, 49, module.calibratedSlot);
            writeLe<uint8_t>(reply, 50, module.state);
        }
        r.sendReply(q, reply);
    }
    // The fault holds for one answer; asking again brings all the pages.
    m.lostModulePages.clear();
}

// One reply per filter set, each with its page number and the total. Unlike the module answer, an
// empty list sends no page at all.
void answerFilterSets(const ReaderModel &m, VirtualReader &r, const hid_report_t &q)
{
    for (std::size_t page = 0; page < m.filterSets.size(); ++page) {
        const auto &set = m.filterSets[page];
        hid_report_t reply = makeReport(REPORT_ID_FLU_FILTER_SET);
        writeLe<uint8_t>(reply, 2, static_cast<uint8_t>(page));
        writeLe<uint8_t>(reply, 3, static_cast<uint8_t>(m.filterSets.size()));
        writeLe<uint8_t>(reply, 4, set.index);
        writeLe<uint16_t>(reply, 5, set.exc[0]);
        writeLe<uint16_t>(reply, 7, set.exc[1]);
        writeLe<uint16_t>(reply, 9, set.meas[0]);
        writeLe<uint16_t>(reply, 11, set.meas[1]);
        r.sendReply(q, reply);
    }
}

// One reply per file, in ascending id order as the map keeps them, each carrying the number of
// files. An empty table sends none.
void answerFileTable(const ReaderModel &m, VirtualReader &r, const hid_report_t &q)
{
    for (const auto &[id, file] : m.files) {
        hid_report_t reply = makeReport(REPORT_ID_FILES);
        writeLe<uint16_t>(reply, 2, id);
        writeLe<uint16_t>(reply, 4, static_cast<uint16_t>(m.files.size()));
        // Bytes 6 to 56; a longer name is cut so that it can't run into the size at 57.
        writeText(reply, 6, 51, file.name);
        writeLe<uint32_t>(reply, 57, static_cast<uint32_t>(file.content.size()));
        writeLe<uint8_t>(reply, 61, file.flags);
        r.sendReply(q, reply);
    }
}

// Builds the k-th chunk, with its start and the content's full size ahead of the data. For 120
// bytes, chunk 2 starts at 104 and carries the last 16. k * kChunkBytes must lie below the
// content's size, or the unsigned subtraction wraps.
hid_report_t chunk(const std::vector<uint8_t> &content, std::size_t k)
{
    hid_report_t report = makeReport(REPORT_ID_BULK_DATA);
    const std::size_t start = k * kChunkBytes;
    const std::size_t n = std::min(kChunkBytes, content.size() - start);
    writeLe<uint32_t>(report, 2, static_cast<uint32_t>(start));
    writeLe<uint32_t>(report, 6, static_cast<uint32_t>(content.size()));
    writeBytes(report, 10, std::span(content).subspan(start, n));
    return report;
}

// Sends the size first and then the chunks in order, all as replies to the same request. An
// unknown id is answered like an empty file: size 0, unless another is announced, and no chunks.
void answerFileRead(ReaderModel &m, VirtualReader &r, const hid_report_t &q)
{
    const auto id = readLe<uint16_t>(q, 2);
    const auto it = m.files.find(id);
    const std::vector<uint8_t> content = it == m.files.end() ? std::vector<uint8_t>() : it->second.content;
    hid_report_t reply = makeReport(REPORT_ID_FILE_READ);
    writeLe<uint16_t>(reply, 2, id);
    // Only this announcement changes; the chunks go on carrying the content's real size.
    writeLe<uint32_t>(reply, 5, m.announcedSize.value_or(static_cast<uint32_t>(content.size())));
    r.sendReply(q, reply);
    // Rounds up: 120 bytes give 171 / 52 = 3 chunks, and 0 bytes give 51 / 52 = 0.
    const std::size_t chunks = (content.size() + kChunkBytes - 1) / kChunkBytes;
    for (std::size_t k = 0; k < chunks; ++k) {
        // Tested first, so a chunk listed as both lost and repeated is not sent at all.
        if (listed(m.lostChunks, k)) {
            continue;
        }
        r.sendReply(q, chunk(content, k));
        if (listed(m.repeatedChunks, k)) {
            r.sendReply(q, chunk(content, k));
        }
    }
    // All three faults are spent by this read, even for chunk numbers the content doesn't reach.
    m.lostChunks.clear();
    m.repeatedChunks.clear();
    m.announcedSize.reset();
}

} // namespace

std::vector<uint16_t> commandReportIds(ReaderKind kind)
{
    std::vector<uint16_t> ids{REPORT_ID_VERSIONS,  REPORT_ID_STATUS,    REPORT_ID_ENVIRONMENT, REPORT_ID_PROGRESS,
                              REPORT_ID_ESP_STATUS, REPORT_ID_LED_BAR_EFFECTS, REPORT_ID_FILE_READ,
                              REPORT_ID_FILE_WRITE, REPORT_ID_FILES,     REPORT_ID_BULK_DATA};
    // Adds what depends on the kind to the common ids above; the luminescence readers have nothing
    // to add.
    switch (kind) {
    case ReaderKind::Ovra96:
        ids.insert(ids.end(), {REPORT_ID_ABS_WAVELENGTH, REPORT_ID_ABS_MODULE_SETUP, REPORT_ID_ABS_MODULE_DATA});
        break;
    case ReaderKind::OvraSolo:
        ids.push_back(REPORT_ID_ABS_WAVELENGTH);
        break;
    case ReaderKind::Sivo96:
        ids.push_back(REPORT_ID_FLU_FILTER_SET);
        break;
    case ReaderKind::Dorv96:
    case ReaderKind::Dorv384:
        break;
    }
    return ids;
}

void installCommandFirmware(VirtualReader &reader, const std::shared_ptr<ReaderModel> &model)
{
    reader.setSupportedReports(commandReportIds(model->kind));
    // Each handler holds its own shared_ptr, so the model lives as long as the handlers do.
    // `answer` is generic so that it takes functions with a const model as well as those that
    // change it.
    const auto on = [&reader, model](uint16_t id, auto answer) {
        reader.setHandler(id, [model, answer](VirtualReader &r, const hid_report_t &q) { answer(*model, r, q); });
    };
    // Handlers are installed for every kind alike; only the list of supported reports set above
    // differs between kinds.
    on(REPORT_ID_STATUS, answerStatus);
    on(REPORT_ID_VERSIONS, answerVersions);
    on(REPORT_ID_ENVIRONMENT, answerEnvironment);
    on(REPORT_ID_PROGRESS, answerProgress);
    on(REPORT_ID_ESP_STATUS, answerEspStatus);
    on(REPORT_ID_ABS_WAVELENGTH, answerWavelengths);
    on(REPORT_ID_ABS_MODULE_DATA, answerModules);
    // The set-up ends with the same pages a plain module read gives.
    on(REPORT_ID_ABS_MODULE_SETUP, answerModules);
    on(REPORT_ID_FLU_FILTER_SET, answerFilterSets);
    on(REPORT_ID_FILES, answerFileTable);
    on(REPORT_ID_FILE_READ, answerFileRead);
    if (!model->ledBarAcknowledges) {
        reader.dropAcks(REPORT_ID_LED_BAR_EFFECTS);
    }
    // File writes (0x250 and the chunks after it) need nothing but the
    // reader's ACK; fileWrites() reads them back from what the reader received,
    // so the data-field firmware may own the reader's chunk handler.
}

// Goes through the received requests in order, so an announcement must come before its chunks.
// Chunks don't name their file: the request number they share with the announcement leads to it.
std::map<uint16_t, FileWrite> fileWrites(const VirtualReader &reader)
{
    std::map<uint16_t, FileWrite> writes;
    std::map<uint8_t, uint16_t> fileByRequestNo;
    for (const auto &received : reader.received()) {
        const hid_report_t &q = received.report;
        const uint8_t requestNo = request_info::requestNo(q.request_info);
        if (q.id == REPORT_ID_FILE_WRITE) {
            const auto id = readLe<uint16_t>(q, 2);
            // A later announcement under the same request number takes over the chunks that follow
            // it.
            fileByRequestNo[requestNo] = id;
            // The content starts at the announced size, filled with zeros, so bytes whose chunk
            // never came read as 0. Announcing the same id again starts it afresh.
            writes[id] = {readLe<uint8_t>(q, 4), std::vector<uint8_t>(readLe<uint32_t>(q, 5))};
            continue;
        }
        const auto file = fileByRequestNo.find(requestNo);
        // Bulk data under a request number that announced no file belongs to something else, such
        // as a data-field write.
        if (q.id != REPORT_ID_BULK_DATA || file == fileByRequestNo.end()) {
            continue;
        }
        auto &content = writes[file->second].content;
        const auto offset = readLe<uint32_t>(q, 2);
        // Keeps the subspan within the content: with 60 bytes announced, the chunk at 52 fills the
        // last 8, and one at 60 or beyond is ignored. A chunk sent twice just writes the same
        // place again.
        if (offset < content.size()) {
            readBytes(q, 10, std::span(content).subspan(offset, std::min(kChunkBytes, content.size() - offset)));
        }
    }
    return writes;
}

} // namespace tvx::test
