/*
 * Plays the flash-slot side of a reader's firmware by hooking handlers into a VirtualReader and
 * keeping the slot table in memory. A write request opens a transfer, bulk blocks fill the slot's
 * content, and the transfer closes itself once its last outstanding block is in. A prepare request
 * followed by a reboot then moves the running flag to the slot written last. One mutex guards the
 * table, the records and the scripted faults, because tests change them while the reader's
 * handlers use them.
 */
#include "flashslotfirmware.h"

#include <algorithm>

#include "hid/report/bulkchunk.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;

namespace {
constexpr uint16_t kUpdateCounterField = 13;
constexpr uint16_t kRefused = 2;
// The name field takes bytes 5 to 34 of a list reply, so a longer name is cut to end just before
// the address at byte 35.
constexpr std::size_t kNameSize = 30;

class MpegCrc {
public:
    void byte(uint8_t value)
    {
        // Each byte enters at the top of the register and is shifted out highest bit first; with
        // no bit reflection and no final XOR, value() is the bare register.
        m_crc ^= static_cast<uint32_t>(value) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            m_crc = (m_crc & 0x80000000u) != 0 ? (m_crc << 1) ^ 0x04C11DB7u : m_crc << 1;
        }
    }
    uint32_t value() const { return m_crc; }

private:
    uint32_t m_crc = 0xFFFFFFFF;
};
} // namespace

// m_next has to be fetched in the initializer list, before the body replaces the bulk-data
// handler; fetched afterwards it would be this object's own handler, and takeBlock would call
// itself. The handlers capture this, so the object must outlive their use by the reader.
VirtualFlashSlots::VirtualFlashSlots(VirtualReader &reader, VirtualDataFields &fields)
    : m_fields(fields), m_next(reader.handler(REPORT_ID_BULK_DATA))
{
    reader.setHandler(REPORT_ID_FLASH_LOCATIONS, [this](VirtualReader &r, const hid_report_t &q) { answerList(r, q); });
    reader.setHandler(REPORT_ID_FLASH, [this](VirtualReader &r, const hid_report_t &q) { startWrite(r, q); });
    reader.setHandler(REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT,
                      [this](VirtualReader &, const hid_report_t &q) { prepare(q); });
    reader.setHandler(REPORT_ID_BULK_DATA, [this](VirtualReader &r, const hid_report_t &q) { takeBlock(r, q); });
}

std::vector<VirtualFlashSlots::Slot> VirtualFlashSlots::defaultSlots()
{
    // The content starts out with no bytes, so all three slots checksum as 0xFF throughout,
    // whatever their empty flag says.
    Slot bootloader{0, "bootloader", 0x08000000, 0x10000, true, false, 0, {}, false};
    Slot first{1, "application A", 0x08010000, 0x10000, false, true, 1, {}, false};
    Slot second{2, "application B", 0x08020000, 0x10000, false, false, 2, {}, true};
    return {bootloader, first, second};
}

std::vector<uint16_t> VirtualFlashSlots::reportIds()
{
    return {REPORT_ID_FLASH, REPORT_ID_FLASH_LOCATIONS, REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT,
            REPORT_ID_BULK_DATA};
}

void VirtualFlashSlots::setSlots(std::vector<Slot> slots)
{
    std::lock_guard lock(m_mutex);
    m_slots = std::move(slots);
}

std::vector<VirtualFlashSlots::Slot> VirtualFlashSlots::slots() const
{
    std::lock_guard lock(m_mutex);
    return m_slots;
}

std::vector<VirtualFlashSlots::SlotWrite> VirtualFlashSlots::writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

std::optional<VirtualFlashSlots::Prepared> VirtualFlashSlots::prepared() const
{
    std::lock_guard lock(m_mutex);
    return m_prepared;
}

uint32_t VirtualFlashSlots::checksumOf(const Slot &slot)
{
    MpegCrc crc;
    auto at = [&](uint32_t i) -> uint8_t { return i < slot.content.size() ? slot.content[i] : 0xFF; };
    const uint32_t words = slot.size / 4;
    for (uint32_t w = 0; w < words; ++w) {
        // Each word is fed from its highest address down: bytes 01 02 03 04 go in as 04 03 02 01.
        // Bytes left after the last whole word follow in plain order, so a size of 6 feeds indices
        // 3, 2, 1, 0, 4, 5.
        for (uint32_t k = 4; k > 0; --k) {
            crc.byte(at(4 * w + k - 1));
        }
    }
    for (uint32_t i = 4 * words; i < slot.size; ++i) {
        crc.byte(at(i));
    }
    return crc.value();
}

// nullopt goes back to listing the whole table in its own order, whereas an empty list makes the
// reader send no list reply at all. An index given twice is listed twice.
void VirtualFlashSlots::listSlots(std::optional<std::vector<uint8_t>> order)
{
    std::lock_guard lock(m_mutex);
    m_listing = std::move(order);
}

void VirtualFlashSlots::corruptChecksums(bool corrupt)
{
    std::lock_guard lock(m_mutex);
    m_corrupt = corrupt;
}

void VirtualFlashSlots::nackBlock(uint32_t block, uint16_t code, int times)
{
    std::lock_guard lock(m_mutex);
    m_faults.nack(block, code, times);
}

void VirtualFlashSlots::dropBlockAck(uint32_t block, int times)
{
    std::lock_guard lock(m_mutex);
    m_faults.dropAck(block, times);
}

// Does nothing unless a prepare request and at least one stored block came before. The running
// slot comes from m_lastWritten, the counter from the prepare request, which is used up here, so a
// second reboot changes nothing.
void VirtualFlashSlots::reboot()
{
    std::optional<uint32_t> counter;
    {
        std::lock_guard lock(m_mutex);
        if (!m_prepared || !m_lastWritten) {
            return;
        }
        Slot *written = find(*m_lastWritten);
        if (written != nullptr) {
            for (Slot &slot : m_slots) {
                // Only the application slots lose the flag; the entry of any other type keeps its
                // own.
                if (slot.type == 1 || slot.type == 2) {
                    slot.running = false;
                }
            }
            written->running = true;
        }
        counter = m_prepared->counter;
        m_prepared.reset();
    }
    // The counter was copied out so that the data fields are called with m_mutex already released.
    m_fields.setNumber(kUpdateCounterField, *counter);
}

// Callers must hold m_mutex, and the pointer is good only until m_slots is replaced.
VirtualFlashSlots::Slot *VirtualFlashSlots::find(uint8_t index)
{
    const auto it = std::find_if(m_slots.begin(), m_slots.end(), [&](const Slot &s) { return s.index == index; });
    return it == m_slots.end() ? nullptr : &*it;
}

void VirtualFlashSlots::answerList(VirtualReader &reader, const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    std::vector<const Slot *> listed;
    if (m_listing) {
        for (const uint8_t index : *m_listing) {
            if (const Slot *slot = find(index)) {
                listed.push_back(slot);
            }
        }
    } else {
        for (const Slot &slot : m_slots) {
            listed.push_back(&slot);
        }
    }
    for (std::size_t seq = 0; seq < listed.size(); ++seq) {
        const Slot &slot = *listed[seq];
        hid_report_t reply = makeReport(REPORT_ID_FLASH_LOCATIONS);
        writeLe<uint8_t>(reply, 2, static_cast<uint8_t>(seq));
        writeLe<uint8_t>(reply, 3, static_cast<uint8_t>(listed.size()));
        writeLe<uint8_t>(reply, 4, slot.index);
        const auto name = std::string_view(slot.name).substr(0, kNameSize);
        writeBytes(reply, 5, std::span(reinterpret_cast<const uint8_t *>(name.data()), name.size()));
        writeLe<uint32_t>(reply, 35, slot.address);
        writeLe<uint32_t>(reply, 39, slot.size);
        writeLe<uint8_t>(reply, 43, slot.dangerous ? 1 : 0);
        writeLe<uint8_t>(reply, 44, slot.running ? 1 : 0);
        writeLe<uint8_t>(reply, 45, slot.empty ? 1 : 0);
        writeLe<uint32_t>(reply, 46, checksumOf(slot) + (m_corrupt ? 1 : 0));
        writeLe<uint8_t>(reply, 50, slot.type);
        reader.sendReply(request, reply);
    }
}

void VirtualFlashSlots::startWrite(VirtualReader &reader, const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    const SlotWrite write{readLe<uint8_t>(request, 2), readLe<uint32_t>(request, 3), readLe<uint8_t>(request, 7) != 0,
                          readLe<uint8_t>(request, 8) != 0};
    // Recorded before the slot is looked up, so writes() also shows requests that are then
    // refused.
    m_writes.push_back(write);
    Slot *slot = find(write.slotIndex);
    if (slot == nullptr) {
        reader.sendAck(request, kRefused, "no such slot");
        return;
    }
    if (write.eraseFirst) {
        slot->content.clear();
        slot->empty = true;
    }
    // Replaces a transfer still open, dropping its progress. The total length stays unset because
    // only the first block's header tells it.
    m_open = OpenWrite{write.slotIndex, write.offset, std::nullopt, {}, 0};
    reader.sendReply(request, makeReport(REPORT_ID_FLASH));
}

void VirtualFlashSlots::prepare(const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    m_prepared = Prepared{readLe<uint8_t>(request, 2), readLe<uint32_t>(request, 3)};
}

// takeWriteBlock has released m_mutex by the time it returns, so the earlier handler runs without
// it.
void VirtualFlashSlots::takeBlock(VirtualReader &reader, const hid_report_t &request)
{
    if (!takeWriteBlock(reader, request) && m_next) {
        m_next(reader, request);
    }
}

bool VirtualFlashSlots::takeWriteBlock(VirtualReader &reader, const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    if (!m_open) {
        return false;
    }
    OpenWrite &open = *m_open;
    Slot *slot = find(open.slotIndex);
    const auto header = bulk::readHeader(request);
    // The first block whose length fits the slot fixes the total for the transfer; a length of 96
    // gives two entries in received. A length beyond the slot size leaves the total unset, and the
    // check below refuses the block.
    if (!open.total && slot != nullptr && header.length <= slot->size) {
        open.total = header.length;
        open.received.assign(header.length / kBlock, false);
    }
    // Summed in 64 bits because a start offset of 0xFFFFFFF0 plus a block offset of 48 would wrap
    // to 0x20 in 32 bits and pass the size check.
    const uint64_t position = uint64_t{open.offset} + header.offset;
    if (slot == nullptr || !open.total || header.offset % kBlock != 0 || header.length != *open.total ||
        uint64_t{header.offset} + kBlock > header.length || position + kBlock > slot->size) {
        reader.sendAck(request, kRefused, "bad block");
        return true;
    }
    const uint32_t block = header.offset / kBlock;
    // Asked before anything is stored, so a block refused here leaves the content and the progress
    // as they were. Blocks count from the start of the transfer, not of the slot: header offset 96
    // is block 2.
    if (m_faults.refuses(reader, request, block)) {
        return true;
    }
    // Blocks may come in any order. If the one at position 96 arrives first in an erased slot, the
    // content grows to 144 bytes with 0xFF in the gap, and max keeps a longer content from being
    // cut.
    slot->content.resize(std::max<std::size_t>(slot->content.size(), position + kBlock), 0xFF);
    const auto data = reportBytes(request).subspan(bulk::kDataPos, kBlock);
    std::copy(data.begin(), data.end(), slot->content.begin() + static_cast<std::ptrdiff_t>(position));
    slot->empty = false;
    m_lastWritten = open.slotIndex;
    // A repeated block is stored again but counted once, so resending cannot close the transfer
    // early. The reset ends the life of what open refers to, so nothing may use it afterwards.
    if (!open.received[block]) {
        open.received[block] = true;
        if (++open.count == open.received.size()) {
            m_open.reset();
        }
    }
    return true;
}

} // namespace tvx::test
