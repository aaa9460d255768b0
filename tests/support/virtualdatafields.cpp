/*
 * Emulates a reader's store of data fields, which a host can list, read and write by reports.
 * Values over 52 bytes are split: the first 52 travel in the read or write report and the rest in
 * bulk chunks, so a long write stays pending until its last chunk arrives. Tests fill the fields
 * and arrange refused, unacknowledged or delayed chunks through the setters. Setters and handlers
 * share one mutex, which a handler holds until its replies are sent.
 */
#include "virtualdatafields.h"

#include <algorithm>

#include "hid/report/bulkchunk.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;

namespace {
constexpr std::size_t kValueSize = 52;
constexpr uint8_t kContinues = 0x10;
// A chunk that is never acknowledged, its retries included.
constexpr int kTransmissions = 6;
} // namespace

VirtualDataFields::VirtualDataFields(VirtualReader &reader)
{
    // The handlers keep a pointer to this object, so it must outlive the reader's use of them.
    reader.setHandler(REPORT_ID_DATA_FIELDS, [this](VirtualReader &r, const hid_report_t &q) { answerEnumeration(r, q); });
    reader.setHandler(REPORT_ID_DATA_READ, [this](VirtualReader &r, const hid_report_t &q) { answerRead(r, q); });
    reader.setHandler(REPORT_ID_DATA_WRITE, [this](VirtualReader &, const hid_report_t &q) { takeWrite(q); });
    reader.setHandler(REPORT_ID_BULK_DATA, [this](VirtualReader &r, const hid_report_t &q) { takeChunk(r, q); });
}

void VirtualDataFields::set(uint16_t id, Field field)
{
    std::lock_guard lock(m_mutex);
    m_fields[id] = std::move(field);
}

void VirtualDataFields::setText(uint16_t id, std::string_view text)
{
    set(id, {"text", 0x82, std::vector<uint8_t>(text.begin(), text.end())});
}

// Stores the number as four bytes, lowest first: 0x01020304 becomes 04 03 02 01.
void VirtualDataFields::setNumber(uint16_t id, uint32_t number)
{
    std::vector<uint8_t> bytes(4);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    }
    set(id, {"number", 0x81, bytes});
}

void VirtualDataFields::remove(uint16_t id)
{
    std::lock_guard lock(m_mutex);
    m_fields.erase(id);
}

// Returns a copy. An unknown id gives an empty vector, just as a field with an empty value does.
std::vector<uint8_t> VirtualDataFields::value(uint16_t id) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_fields.find(id);
    return it == m_fields.end() ? std::vector<uint8_t>{} : it->second.value;
}

// Matches the offset in the chunk's own header. With times 2, two transmissions are refused and
// the third is taken.
void VirtualDataFields::nackChunk(uint32_t offset, uint16_t code, int times)
{
    std::lock_guard lock(m_mutex);
    m_chunkNacks[offset] = {code, times};
}

// Takes effect while the chunk 52 bytes earlier is handled: for offset 156 the acknowledgements
// are dropped when the chunk at 104 arrives. delayChunk matches the same way.
void VirtualDataFields::timeOutChunk(uint32_t offset)
{
    std::lock_guard lock(m_mutex);
    m_timeOutOffset = offset;
}

void VirtualDataFields::delayChunk(uint32_t offset, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_delay = {offset, delay};
}

// Alters only the length field of chunks sent for a read; their offsets and data stay true to the
// value. An empty optional ends this.
void VirtualDataFields::announceLength(std::optional<uint32_t> length)
{
    std::lock_guard lock(m_mutex);
    m_announcedLength = length;
}

void VirtualDataFields::answerEnumeration(VirtualReader &reader, const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    for (const auto &[id, field] : m_fields) {
        hid_report_t reply = makeReport(REPORT_ID_DATA_FIELDS);
        writeLe<uint16_t>(reply, 2, id);
        // Each reply carries the total number of fields, so an empty store sends no reply at all.
        writeLe<uint16_t>(reply, 4, static_cast<uint16_t>(m_fields.size()));
        // The name may fill bytes 6 to 60; a longer one would run into the flags at byte 61.
        const auto name = std::string_view(field.name).substr(0, 55);
        writeBytes(reply, 6, std::span(reinterpret_cast<const uint8_t *>(name.data()), name.size()));
        writeLe<uint8_t>(reply, 61, field.flags);
        reader.sendReply(request, reply);
    }
}

void VirtualDataFields::answerRead(VirtualReader &reader, const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    const auto id = readLe<uint16_t>(request, 2);
    const auto it = m_fields.find(id);
    if (it == m_fields.end()) {
        reader.sendAck(request, 3, "no such field");
        return;
    }
    const auto &value = it->second.value;
    hid_report_t reply = makeReport(REPORT_ID_DATA_READ);
    writeLe<uint16_t>(reply, 2, id);
    const bool continues = value.size() > kValueSize;
    // Only the low four flag bits are sent here: a text field with 0x82 reads as 0x02, or 0x12
    // when chunks follow.
    writeLe<uint8_t>(reply, 4, static_cast<uint8_t>((it->second.flags & 0x0F) | (continues ? kContinues : 0)));
    writeBytes(reply, 5, std::span(value).first(std::min(value.size(), kValueSize)));
    reader.sendReply(request, reply);
    if (!continues) {
        return;
    }
    const std::span rest = std::span(value).subspan(kValueSize);
    for (std::size_t k = 0; k < bulk::chunkCount(rest.size()); ++k) {
        hid_report_t chunk = bulk::makeChunk(rest, kValueSize, k);
        if (m_announcedLength) {
            writeLe<uint32_t>(chunk, bulk::kLengthPos, *m_announcedLength);
        }
        reader.sendReply(request, chunk);
    }
}

void VirtualDataFields::takeWrite(const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    const auto id = readLe<uint16_t>(request, 2);
    std::vector<uint8_t> head(kValueSize);
    readBytes(request, 5, head);
    // A long write leaves the stored value untouched for now, and a second one replaces the
    // pending write.
    if ((readLe<uint8_t>(request, 4) & kContinues) != 0) {
        m_pendingWrite = PendingWrite{id, head};
        return;
    }
    // All 52 bytes are stored, however short the value was meant to be. Name and flags stay as
    // they are, and an unknown id creates a field.
    m_fields[id].value = head;
}

void VirtualDataFields::takeChunk(VirtualReader &reader, const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    const auto header = bulk::readHeader(request);
    if (m_timeOutOffset && header.offset + kValueSize == *m_timeOutOffset) {
        reader.dropAcks(REPORT_ID_BULK_DATA, kTransmissions);
    }
    if (m_delay && header.offset + kValueSize == m_delay->first) {
        reader.delayAnswers(REPORT_ID_BULK_DATA, m_delay->second, 1);
    }
    // Refused chunks return before any data is stored, so the sender has to send them again.
    if (auto nack = m_chunkNacks.find(header.offset); nack != m_chunkNacks.end() && nack->second.second > 0) {
        --nack->second.second;
        reader.sendAck(request, nack->second.first, "chunk refused");
        return;
    }
    if (!m_pendingWrite) {
        return;
    }
    auto &value = m_pendingWrite->value;
    const std::size_t n = bulk::significantBytes(header.offset, header.length, kValueSize);
    if (header.length < header.offset || header.length > (1u << 20)) {
        return;
    }
    // The header's length covers the whole value, so the 52 bytes from the write report stay in
    // front.
    value.resize(header.length);
    std::copy_n(reportBytes(request).begin() + bulk::kDataPos, n, value.begin() + header.offset);
    // The chunk that reaches the announced length completes the write, so it must come last. Sent
    // again, it finds no pending write and is ignored.
    if (header.offset + n == header.length) {
        m_fields[m_pendingWrite->id].value = std::move(value);
        m_pendingWrite.reset();
    }
}

} // namespace tvx::test
