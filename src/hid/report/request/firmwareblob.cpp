/*
 * Turns an image stream into the padded, self-checking block image and cuts that into bulk-data
 * reports. The size alone fixes the layout, so read can refuse a size that fitsWire rejects before
 * it allocates anything. It then fills the buffer with 0xFF, lays the image over the start and
 * writes the trailer and checksum words last, because the checksum depends on all the other bytes.
 */
#include "hid/report/request/firmwareblob.h"

#include <algorithm>
#include <climits>

#include "hid/report/bulkchunk.h"
#include "hid/report/logging.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {
constexpr std::size_t kTrailerBytes = 8;

void putWord(std::vector<uint8_t> &bytes, std::size_t at, uint32_t value)
{
    for (std::size_t k = 0; k < 4; ++k) {
        bytes.at(at + k) = static_cast<uint8_t>(value >> (8 * k));
    }
}
} // namespace

// An image of 40 bytes gives (40 + 8 + 47) / 48 = 1 block, 41 bytes give 96 / 48 = 2, and an empty
// image still takes 1 block for the trailer.
uint64_t FirmwareBlob::blockCount(uint64_t imageSize)
{
    // Split so that sizes near 2^64 cannot wrap.
    return imageSize / kBlockSize + (imageSize % kBlockSize + kTrailerBytes + kBlockSize - 1) / kBlockSize;
}

bool FirmwareBlob::fitsWire(uint64_t imageSize)
{
    const uint64_t blocks = blockCount(imageSize);
    // The test against INT_MAX comes first and keeps the product from wrapping.
    return blocks <= INT_MAX && blocks * kBlockSize < bulk::kPositionLimit;
}

int FirmwareBlob::loggedBlockCount(uint64_t imageSize)
{
    const uint64_t blocks = blockCount(imageSize);
    hidLog(HidLogLevel::Debug, "Filesize: {}", imageSize);
    hidLog(HidLogLevel::Debug, "targetsize: {}", blocks * kBlockSize);
    hidLog(HidLogLevel::Debug, "Blockcount: {}", blocks);
    return blocks <= INT_MAX ? static_cast<int>(blocks) : INT_MAX;
}

std::optional<FirmwareBlob> FirmwareBlob::read(std::istream &image, uint64_t imageSize)
{
    if (!fitsWire(imageSize)) {
        return std::nullopt;
    }
    FirmwareBlob blob;
    blob.m_bytes.assign(static_cast<std::size_t>(blockCount(imageSize) * kBlockSize), 0xFF);
    const auto wanted = static_cast<std::streamsize>(imageSize);
    // An empty image skips the read, so the state of the stream does not matter then.
    if (wanted > 0 && (!image.read(reinterpret_cast<char *>(blob.m_bytes.data()), wanted) || image.gcount() != wanted)) {
        return std::nullopt;
    }
    const std::size_t end = blob.m_bytes.size();
    // The trailer has to be in place before the sum is taken. If the other words sum to 5, wordSum
    // gives 4 here and ~4 = 0xFFFFFFFB brings the total to 0.
    putWord(blob.m_bytes, end - kTrailerBytes, kTrailer);
    // The last word is still 0xFFFFFFFF here: the complement of the sum is 0
    // minus the sum of all other words.
    putWord(blob.m_bytes, end - 4, ~wordSum(blob.m_bytes));
    return blob;
}

uint32_t FirmwareBlob::wordSum(std::span<const uint8_t> bytes)
{
    uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t word = 0;
        for (std::size_t k = 0; k < 4 && i + k < bytes.size(); ++k) {
            word |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
        }
        sum += word;
    }
    return sum;
}

hid_report_t FirmwareBlob::blockReport(uint32_t index) const
{
    hid_report_t report = makeReport(REPORT_ID_BULK_DATA);
    const std::size_t start = std::size_t{index} * kBlockSize;
    writeLe<uint32_t>(report, bulk::kOffsetPos, static_cast<uint32_t>(start));
    writeLe<uint32_t>(report, bulk::kLengthPos, length());
    // The buffer is a whole number of blocks, so a start inside it has 48 bytes to copy; an index
    // past the end copies none.
    if (start < m_bytes.size()) {
        writeBytes(report, bulk::kDataPos, std::span(m_bytes).subspan(start, kBlockSize));
    }
    return report;
}

} // namespace tvx::devices::tevrix::hid::report::request
