/*
 * Plays a reader's bootloader on a VirtualReader: the constructor puts its own handlers in place,
 * and the reader calls them as requests arrive. A start request (main or wireless module) sets
 * m_transfer, and takeBlock uses that to decide where each following bulk-data block goes. Blocks
 * are checked, passed through the planned faults and then stored by offset, so they may come
 * repeated or out of order. Tests set faults and read results through the public methods, which
 * share the transfer state with the handlers under m_mutex.
 */
#include "bootloaderfirmware.h"

#include <algorithm>

#include "hid/report/bulkchunk.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;

namespace {
constexpr uint16_t kVersionField = 4;
// The code sent for a block that fails the checks below; a planned nackBlock fault brings its own
// code.
constexpr uint16_t kRefused = 2;
// A bootloader's flash is small; a block claiming more is refused.
constexpr uint32_t kMaxImage = 64u << 20;

// Adds the bytes as little-endian 32-bit words, modulo 2^32: 01 00 00 00 02 01 00 00 gives 1 +
// 0x102 = 0x103. A tail shorter than four bytes would be left out, but m_main only grows to
// multiples of 48, so it has none.
uint32_t wordSum(const std::vector<uint8_t> &bytes)
{
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        sum += static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
               static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
    }
    return sum;
}

// A view into the request, not a copy, so it must not be kept after the request is gone.
std::span<const uint8_t> blockData(const hid_report_t &request, std::size_t n)
{
    return reportBytes(request).subspan(bulk::kDataPos, n);
}
} // namespace

// m_next takes the present bulk-data handler before the body replaces it; read later, it would be
// this object's own and takeBlock would call itself without end. The data fields must therefore
// have installed theirs by now. The handlers capture `this`, so the object must live as long as
// the reader may call them.
VirtualBootloader::VirtualBootloader(VirtualReader &reader, VirtualDataFields &fields)
    : m_fields(fields), m_next(reader.handler(REPORT_ID_BULK_DATA))
{
    m_fields.setText(kVersionField, "Bootloader v1.2.0");
    reader.setHandler(REPORT_ID_BOOTLOADER_FLASH, [this](VirtualReader &r, const hid_report_t &q) { startMain(r, q); });
    reader.setHandler(REPORT_ID_BOOTLOADER_CHECKSUM,
                      [this](VirtualReader &r, const hid_report_t &q) { answerChecksum(r, q); });
    reader.setHandler(REPORT_ID_BOOTLOADER_ESP_FLASH, [this](VirtualReader &r, const hid_report_t &q) { startEsp(r, q); });
    reader.setHandler(REPORT_ID_BOOTLOADER_LOCK, [this](VirtualReader &, const hid_report_t &) {
        std::lock_guard lock(m_mutex);
        m_locked = true;
    });
    reader.setHandler(REPORT_ID_BULK_DATA, [this](VirtualReader &r, const hid_report_t &q) { takeBlock(r, q); });
}

std::vector<uint16_t> VirtualBootloader::reportIds()
{
    return {REPORT_ID_SUPPORTED_REPORTS,   REPORT_ID_BULK_DATA,           REPORT_ID_BOOTLOADER_REBOOT,
            REPORT_ID_BOOTLOADER_FLASH,    REPORT_ID_BOOTLOADER_ESP_FLASH, REPORT_ID_BOOTLOADER_CHECKSUM,
            REPORT_ID_BOOTLOADER_LOCK,     REPORT_ID_DATA_READ,           REPORT_ID_DATA_WRITE,
            REPORT_ID_DATA_FIELDS};
}

void VirtualBootloader::setVersionText(std::string_view text) { m_fields.setText(kVersionField, text); }

void VirtualBootloader::nackBlock(uint32_t block, uint16_t code, int times)
{
    std::lock_guard lock(m_mutex);
    m_faults.nack(block, code, times);
}

void VirtualBootloader::dropBlockAck(uint32_t block, int times)
{
    std::lock_guard lock(m_mutex);
    m_faults.dropAck(block, times);
}

void VirtualBootloader::reportChecksum(std::optional<uint32_t> checksum)
{
    std::lock_guard lock(m_mutex);
    m_checksum = checksum;
}

void VirtualBootloader::answerFlashStart(bool answer)
{
    std::lock_guard lock(m_mutex);
    m_answerFlashStart = answer;
}

std::vector<uint8_t> VirtualBootloader::mainImage() const
{
    std::lock_guard lock(m_mutex);
    return m_main;
}

std::vector<VirtualBootloader::EspWrite> VirtualBootloader::espWrites() const
{
    std::lock_guard lock(m_mutex);
    return m_esp;
}

bool VirtualBootloader::locked() const
{
    std::lock_guard lock(m_mutex);
    return m_locked;
}

void VirtualBootloader::startMain(VirtualReader &reader, const hid_report_t &request)
{
    // Read before locking, so that m_mutex is not held during the call into the data fields.
    const auto version = m_fields.value(kVersionField);
    std::lock_guard lock(m_mutex);
    // Leaves the transfer and image of an earlier start as they were.
    if (!m_answerFlashStart) {
        reader.withholdAck();
        return;
    }
    m_transfer = Transfer::Main;
    // The next block sets the new total, and the checksum covers this transfer alone.
    m_mainTotal.reset();
    m_main.clear();
    // The whole field value is compared, length included, so a longer text that merely begins with
    // this version still gets the reply.
    if (std::string_view(reinterpret_cast<const char *>(version.data()), version.size()) != kAckOnlyVersion) {
        reader.sendReply(request, makeReport(REPORT_ID_BOOTLOADER_FLASH));
    }
}

void VirtualBootloader::answerChecksum(VirtualReader &reader, const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    hid_report_t reply = makeReport(REPORT_ID_BOOTLOADER_CHECKSUM);
    // An image without blocks sums to 0. m_transfer stays as it is, so blocks sent again after
    // this still reach the image.
    writeLe<uint32_t>(reply, 2, m_checksum.value_or(wordSum(m_main)));
    reader.sendReply(request, reply);
}

void VirtualBootloader::startEsp(VirtualReader &reader, const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    // A region is erased before it is written; a bare 0x111 only clears it.
    m_esp.push_back({readLe<uint32_t>(request, 2), readLe<uint32_t>(request, 6), {}});
    m_transfer = Transfer::Esp;
    reader.sendReply(request, makeReport(REPORT_ID_BOOTLOADER_ESP_FLASH));
}

void VirtualBootloader::takeBlock(VirtualReader &reader, const hid_report_t &request)
{
    // The lock is dropped before the dispatch because the block methods take it again and
    // std::mutex is not recursive; m_next runs without it too.
    Transfer transfer;
    {
        std::lock_guard lock(m_mutex);
        transfer = m_transfer;
    }
    switch (transfer) {
    case Transfer::Main:
        takeMainBlock(reader, request);
        break;
    case Transfer::Esp:
        takeEspBlock(reader, request);
        break;
    case Transfer::None:
        if (m_next) {
            m_next(reader, request);
        }
        break;
    }
}

void VirtualBootloader::takeMainBlock(VirtualReader &reader, const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    const auto header = bulk::readHeader(request);
    // The first block after a start fixes the total, and later ones must repeat it.
    if (!m_mainTotal) {
        m_mainTotal = header.length;
    }
    // With a length of 96, offsets 0 and 48 pass and 96 fails, as 96 + 48 exceeds it. The sum is
    // taken in 64 bits so that an offset near 2^32 can't wrap round and pass.
    const bool fits = header.offset % kMainBlock == 0 && header.length == *m_mainTotal &&
                      header.length <= kMaxImage && uint64_t{header.offset} + kMainBlock <= header.length;
    if (!fits) {
        reader.sendAck(request, kRefused, "bad block");
        return;
    }
    // Offset 96 is block 2. A lost acknowledgement doesn't refuse the block: it is stored now and
    // written over when it comes again.
    if (m_faults.refuses(reader, request, header.offset / kMainBlock)) {
        return;
    }
    // Only ever grows. If block 1 comes first, the image is 96 bytes long and its first 48 are
    // 0xFF until block 0 fills them.
    m_main.resize(std::max<std::size_t>(m_main.size(), header.offset + kMainBlock), 0xFF);
    const auto data = blockData(request, kMainBlock);
    std::copy(data.begin(), data.end(), m_main.begin() + header.offset);
}

void VirtualBootloader::takeEspBlock(VirtualReader &reader, const hid_report_t &request)
{
    std::lock_guard lock(m_mutex);
    // Blocks belong to the latest start request; takeBlock comes here only after startEsp has
    // added one.
    EspWrite &write = m_esp.back();
    const auto header = bulk::readHeader(request);
    if (header.offset % kEspBlock != 0 || header.length != write.size || write.size > kMaxImage) {
        reader.sendAck(request, kRefused, "bad block");
        return;
    }
    // Comes before the region test, so faults can also be planned for padding blocks.
    if (m_faults.refuses(reader, request, header.offset / kEspBlock)) {
        return;
    }
    // Blocks beyond the region are taken and dropped, as the module's
    // bootloader does with the padding it is sent.
    if (header.offset >= write.size) {
        return;
    }
    // The last block is cut to the region: with a size of 100, offset 0 brings 52 bytes, offset 52
    // brings 48, and offset 104 has already been dropped above.
    const std::size_t n = std::min<std::size_t>(kEspBlock, write.size - header.offset);
    write.bytes.resize(std::max<std::size_t>(write.bytes.size(), header.offset + n), 0xFF);
    const auto data = blockData(request, n);
    std::copy(data.begin(), data.end(), write.bytes.begin() + header.offset);
}

} // namespace tvx::test
