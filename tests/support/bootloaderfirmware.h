#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockfaults.h"
#include "virtualdatafields.h"
#include "virtualreader.h"

namespace tvx::test {

// The firmware of a reader's bootloader: the main-image transfer (0x110 with
// 48-byte blocks, checked by the word sum 0x120 reports), the wireless-module
// transfer (0x111 with 52-byte blocks, stored by flash address; a 0x111 clears
// its region first), the lock (0x130) and the version text in data field 4.
//
// The bulk-data report 0x30 belongs to the transfer announced last (blocks
// sent again after their checksum was asked for included); before the first
// announcement it passes on to the handler installed before (the data
// fields' writes). Reboots are VirtualReboot's.
class VirtualBootloader {
public:
    // This bootloader ends the start request at its acknowledgement; every
    // other one also sends a 0x110 reply.
    static constexpr std::string_view kAckOnlyVersion = "Bootloader v1.1.4";
    static constexpr uint32_t kMainBlock = 48;
    static constexpr uint32_t kEspBlock = 52;

    // One 0x111: the region it announced and what the blocks then brought,
    // within the region.
    struct EspWrite {
        uint32_t address = 0;
        uint32_t size = 0;
        std::vector<uint8_t> bytes;
    };

    // The data fields hold the version text (field 4); the queue depth is
    // whatever field 7 says.
    VirtualBootloader(VirtualReader &reader, VirtualDataFields &fields);

    // What a bootloader lists: its own reports and those of the data fields.
    static std::vector<uint16_t> reportIds();

    void setVersionText(std::string_view text);

    // Faults of the current transfer's blocks, by block number from 0.
    void nackBlock(uint32_t block, uint16_t code, int times = 1);
    void dropBlockAck(uint32_t block, int times = 1);
    // Reported by 0x120 in place of the sum of what was received.
    void reportChecksum(std::optional<uint32_t> checksum);
    // False: 0x110 is never acknowledged nor answered.
    void answerFlashStart(bool answer);

    // The main image as the blocks filled it (the blob, when whole).
    std::vector<uint8_t> mainImage() const;
    std::vector<EspWrite> espWrites() const;
    bool locked() const;

private:
    enum class Transfer { None, Main, Esp };

    void startMain(VirtualReader &reader, const hid_report_t &request);
    void answerChecksum(VirtualReader &reader, const hid_report_t &request);
    void startEsp(VirtualReader &reader, const hid_report_t &request);
    void takeBlock(VirtualReader &reader, const hid_report_t &request);
    // Each answers whether the block was taken; a refused one is NACKed.
    void takeMainBlock(VirtualReader &reader, const hid_report_t &request);
    void takeEspBlock(VirtualReader &reader, const hid_report_t &request);

    VirtualDataFields &m_fields;
    VirtualReader::ReportHandler m_next;
    mutable std::mutex m_mutex;
    Transfer m_transfer = Transfer::None;
    BlockFaults m_faults;
    std::optional<uint32_t> m_checksum;
    bool m_answerFlashStart = true;
    std::optional<uint32_t> m_mainTotal;
    std::vector<uint8_t> m_main;
    std::vector<EspWrite> m_esp;
    bool m_locked = false;
};

} // namespace tvx::test
