#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockfaults.h"
#include "virtualdatafields.h"
#include "virtualreader.h"

namespace tvx::test {

// The flash slots of an application that can run from either of two slots:
// the slot list (0x91, one reply per slot with the slot's checksum), the slot
// write (0x90, then 48-byte blocks into the slot) and the preparation for the
// next reboot (0x92). At `reboot` the prepared slot runs and data field 13
// holds the update counter.
//
// The bulk-data report 0x30 belongs to the slot write until every block of
// it has arrived; any other passes on to the handler installed before.
class VirtualFlashSlots {
public:
    static constexpr uint32_t kBlock = 48;

    struct Slot {
        uint8_t index = 0;
        std::string name;
        uint32_t address = 0;
        uint32_t size = 0;
        bool dangerous = false;
        // The application runs from it (needs_reboot_to_bootloader).
        bool running = false;
        // 1 and 2: the two application slots.
        uint8_t type = 0;
        // What was written from the slot's start; the rest reads 0xFF.
        std::vector<uint8_t> content;
        bool empty = true;
    };

    // One 0x90 as it arrived.
    struct SlotWrite {
        uint8_t slotIndex = 0;
        uint32_t offset = 0;
        bool dangerous = false;
        bool eraseFirst = false;
    };

    struct Prepared {
        uint8_t target = 0;
        uint32_t counter = 0;
    };

    VirtualFlashSlots(VirtualReader &reader, VirtualDataFields &fields);

    // The slots of a reader that updates into its slots, as it leaves the
    // factory: its bootloader, and two application slots of 64 KiB, the
    // first of them running; packed images for it move between the two.
    static std::vector<Slot> defaultSlots();

    static std::vector<uint16_t> reportIds();

    void setSlots(std::vector<Slot> slots);
    std::vector<Slot> slots() const;
    std::vector<SlotWrite> writes() const;
    std::optional<Prepared> prepared() const;

    // The checksum the firmware computes over a slot: CRC-32/MPEG-2 over the
    // slot's bytes fed as little-endian words, most significant byte first.
    static uint32_t checksumOf(const Slot &slot);

    // Faults: the slots listed in this order of slot indices (missing ones
    // left out); checksums listed off by one; the write's blocks.
    void listSlots(std::optional<std::vector<uint8_t>> order);
    void corruptChecksums(bool corrupt);
    void nackBlock(uint32_t block, uint16_t code, int times = 1);
    void dropBlockAck(uint32_t block, int times = 1);

    // The restart: the slot written last runs when 0x92 prepared it.
    void reboot();

private:
    struct OpenWrite {
        uint8_t slotIndex = 0;
        uint32_t offset = 0;
        std::optional<uint32_t> total;
        std::vector<bool> received;
        std::size_t count = 0;
    };

    Slot *find(uint8_t index);
    void answerList(VirtualReader &reader, const hid_report_t &request);
    void startWrite(VirtualReader &reader, const hid_report_t &request);
    void prepare(const hid_report_t &request);
    void takeBlock(VirtualReader &reader, const hid_report_t &request);
    // False when the block is not the write's; it then goes to the next handler.
    bool takeWriteBlock(VirtualReader &reader, const hid_report_t &request);

    VirtualDataFields &m_fields;
    VirtualReader::ReportHandler m_next;
    mutable std::mutex m_mutex;
    std::vector<Slot> m_slots;
    std::vector<SlotWrite> m_writes;
    std::optional<OpenWrite> m_open;
    std::optional<uint8_t> m_lastWritten;
    std::optional<Prepared> m_prepared;
    std::optional<std::vector<uint8_t>> m_listing;
    bool m_corrupt = false;
    BlockFaults m_faults;
};

} // namespace tvx::test
