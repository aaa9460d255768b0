/*
 * Writes an image into a flash region in two phases: one report announces the address and the
 * rounded size, then the image follows in numbered blocks. The padded image is read into memory
 * first, so the caller's stream is not needed once a flash call returns. The queue is held from
 * the region request until the last block is queued. The block completions then feed one shared
 * BlockTransfer, which gives the caller a single result. Clearing uses the region report alone.
 */
#include "hid/report/request/bootloaderespflash.h"

#include <algorithm>
#include <climits>
#include <istream>

#include "hid/report/bulkchunk.h"
#include "hid/report/callbacklist.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/blocktransfer.h"
#include "hid/report/request/commandreply.h"
#include "hid/report/request/imagefile.h"
#include "hid/report/request/vectorbuf.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

using ReturnCode = Report::ReturnCode;

constexpr uint64_t kPageSize = 1024;
constexpr std::size_t kBlockSize = bulk::kChunkDataSize;
// Both fields are 32 bits wide: the address fills bytes 2 to 5 and the size bytes 6 to 9, so
// neither can move without the other.
constexpr std::size_t kAddressPos = 2;
constexpr std::size_t kSizePos = 6;

// The region in whole KiB, computed so that sizes near 2^64 cannot wrap.
uint64_t targetSize(uint64_t size) { return size / kPageSize * kPageSize + (size % kPageSize != 0 ? kPageSize : 0); }

// Rounds up twice, first to whole KiB and then to whole blocks: 1025 bytes take a 2048-byte
// region, and (2048 + 51) / 52 gives 40 blocks, the last one reaching past the region's end.
uint64_t blockCount(uint64_t size) { return (targetSize(size) + kBlockSize - 1) / kBlockSize; }

int saturated(uint64_t value) { return value <= INT_MAX ? static_cast<int>(value) : INT_MAX; }

hid_report_t regionReport(uint32_t address, uint32_t size)
{
    hid_report_t report = makeReport(REPORT_ID_BOOTLOADER_ESP_FLASH);
    writeLe<uint32_t>(report, kAddressPos, address);
    writeLe<uint32_t>(report, kSizePos, size);
    return report;
}

// The image cut into 52-byte blocks, the last one filled up with 0xFF, then
// blocks of 0xFF up to the region's block count. Cutting an image whose size
// is a multiple of 52 ends with a block of 0xFF of its own, as the device's
// tools have always sent it. Empty when the stream ends early.
std::optional<std::vector<uint8_t>> readBlocks(std::istream &image, uint64_t size)
{
    // The second operand wins only when the size is a multiple of both 1024 and 52, so of 13312:
    // the region then has 256 blocks and the extra one makes 257. It also gives an empty image one
    // block of 0xFF, so a transfer has at least one completion to end on.
    const uint64_t blocks = std::max<uint64_t>(blockCount(size), size / kBlockSize + 1);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(blocks * kBlockSize), 0xFF);
    const auto wanted = static_cast<std::streamsize>(size);
    // What the read leaves untouched is already the 0xFF padding, so no separate step adds it. A
    // size of 0 skips the read and counts as success.
    if (wanted > 0 && (!image.read(reinterpret_cast<char *>(bytes.data()), wanted) || image.gcount() != wanted)) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

// Holds no state of a running transfer: the blocks and the acknowledgement record travel in the
// callbacks' captures and live as long as those do. The callbacks also capture this object by raw
// pointer, so it has to outlive them.
class BootloaderEspFlashPrivate {
public:
    explicit BootloaderEspFlashPrivate(BootloaderEspFlash *ownerFlash) : owner(ownerFlash) {}

    void flash(std::istream &image, uint64_t size, uint32_t address, OptionalResultCallback &&callback);
    void handleFlashOutResponse(ReturnCode code, unsigned requestId,
                                const std::shared_ptr<const std::vector<uint8_t>> &blocks, uint32_t target,
                                const OptionalResultCallback &callback, ProtocolHandler::QueueHold hold);
    void handleBulkDataResponse(ReturnCode code, unsigned requestId, uint32_t done,
                                const std::shared_ptr<BlockTransfer> &transfer);

    ProtocolHandler &handler() const { return owner->protocolHandler(); }

    BootloaderEspFlash *owner;
    CallbackList<uint32_t, uint32_t> progressCallbacks;
};

void BootloaderEspFlashPrivate::flash(std::istream &image, uint64_t size, uint32_t address,
                                      OptionalResultCallback &&callback)
{
    BootloaderEspFlash::flashBlockCount(size);
    // The region's size travels as a 32-bit number and is counted as an int.
    if (targetSize(size) > INT_MAX) {
        hidLog(HidLogLevel::Error, "Esp binary of {} bytes exceeds the 32-bit region size.", size);
        RequestReport::callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    auto blocks = readBlocks(image, size);
    if (!blocks) {
        hidLog(HidLogLevel::Error, "Could not read esp binary");
        RequestReport::callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    const auto target = static_cast<uint32_t>(BootloaderEspFlash::flashTargetSize(size));
    // The region request holds the queue until every block is queued.
    handler().holdQueue(
        [this, blocks = std::make_shared<const std::vector<uint8_t>>(std::move(*blocks)), address, target,
         callback](ProtocolHandler::QueueHold hold) {
            // Naming the region report as the awaited reply makes the request end with the
            // device's answer and not with the acknowledgement, so blocks are queued only once the
            // region has been answered for.
            handler().sendPriorityReport(regionReport(address, target), {REPORT_ID_BOOTLOADER_ESP_FLASH},
                                         ResultCallback([this, blocks, target, callback, hold](
                                                            ReturnCode code, const std::any &, unsigned requestId) mutable {
                                             handleFlashOutResponse(code, requestId, blocks, target, callback,
                                                                    std::move(hold));
                                         }),
                                         false, false);
        },
        [callback] { RequestReport::callIfValid(callback, ReturnCode::Failed, {}, 0); });
}

// Runs when the region request ends and queues the whole image in one pass. On failure the hold is
// given up before the caller is told, and no block is queued.
void BootloaderEspFlashPrivate::handleFlashOutResponse(ReturnCode code, unsigned requestId,
                                                       const std::shared_ptr<const std::vector<uint8_t>> &blocks,
                                                       uint32_t target, const OptionalResultCallback &callback,
                                                       ProtocolHandler::QueueHold hold)
{
    if (code != ReturnCode::Success) {
        hidLog(HidLogLevel::Error, "Sending esp flash reported an error.");
        hold.reset();
        RequestReport::callIfValid(callback, code, {}, requestId);
        return;
    }
    const auto count = static_cast<uint32_t>(blocks->size() / kBlockSize);
    hidLog(HidLogLevel::Debug, "Prepared esp blob for transfer. \n\tBlocks:{}\n\tBytes:{}", count, target);
    hidLog(HidLogLevel::Info, "Writing esp update to device...");
    progressCallbacks.call(0, count);

    auto transfer = std::make_shared<BlockTransfer>(count, callback);
    for (uint32_t i = 0; i < count; ++i) {
        hid_report_t block = makeReport(REPORT_ID_BULK_DATA);
        writeLe<uint32_t>(block, bulk::kOffsetPos, static_cast<uint32_t>(i * kBlockSize));
        // The announced size, also for the blocks that lie beyond it.
        writeLe<uint32_t>(block, bulk::kLengthPos, target);
        writeBytes(block, bulk::kDataPos, std::span(*blocks).subspan(i * kBlockSize, kBlockSize));
        // The blocks go out under the region request's id, which lets one eraseRequest call reach
        // them together. Without reply ids a block ends at its acknowledgement. The captured
        // number counts from 1: the block with index 3, at offset 156, carries 4.
        handler().sendPriorityReport(requestId, block, {},
                                     ResultCallback([this, transfer, done = i + 1](ReturnCode blockCode,
                                                                                   const std::any &, unsigned id) {
                                         handleBulkDataResponse(blockCode, id, done, transfer);
                                     }),
                                     false, false);
    }
    // Not before the loop has ended: an earlier release could let another request in between the
    // blocks.
    hold.reset();
}

// Takes the completion of one block, in whatever order they come. After the first failure the
// others return at the ended check, so neither progress nor a second result follows.
void BootloaderEspFlashPrivate::handleBulkDataResponse(ReturnCode code, unsigned requestId, uint32_t done,
                                                       const std::shared_ptr<BlockTransfer> &transfer)
{
    if (transfer->ended()) {
        return;
    }
    if (code != ReturnCode::Success) {
        hidLog(HidLogLevel::Error, "Sending esp bulk data reported an error.");
        // Drops the blocks that await their acknowledgement; those still in
        // the priority queue go out, and the ended transfer ignores them.
        handler().eraseRequest(requestId);
        transfer->finish(code, {}, requestId);
        return;
    }
    // Turns the number back into the index. Progress passes on the block's own number: if block 5
    // of 20 is acknowledged last, the callbacks see 20/20 before 5/20, and only then does the
    // transfer succeed.
    transfer->acknowledge(done - 1);
    progressCallbacks.call(done, transfer->blocks());
    hidLog(HidLogLevel::Debug, "\tProgress:{}/{}", done, transfer->blocks());
    if (transfer->allAcknowledged()) {
        hidLog(HidLogLevel::Info, "Esp update successfully transferred.");
        transfer->finish(ReturnCode::Success, {}, requestId);
    }
}

BootloaderEspFlash::BootloaderEspFlash(ProtocolHandler &handler)
    : RequestReport(handler, {REPORT_ID_BOOTLOADER_ESP_FLASH}), d(std::make_unique<BootloaderEspFlashPrivate>(this))
{
    // The module erases the region before it answers.
    setAckTimeout(REPORT_ID_BOOTLOADER_ESP_FLASH, std::chrono::seconds(20));
    setDataTimeout(REPORT_ID_BOOTLOADER_ESP_FLASH, std::chrono::seconds(20));
}

// Defaulted here because the private class is incomplete in the header, and unique_ptr needs the
// full type to delete it.
BootloaderEspFlash::~BootloaderEspFlash() = default;

void BootloaderEspFlash::flash(const std::string &path, uint32_t address, OptionalResultCallback &&callback)
{
    auto file = ImageFile::open(path);
    if (!file) {
        hidLog(HidLogLevel::Error, "Could not open esp binary");
        callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    d->flash(file->stream, file->size, address, std::move(callback));
}

void BootloaderEspFlash::flash(const std::vector<char> &image, uint32_t address, OptionalResultCallback &&callback)
{
    // The image is read completely before this returns.
    vectorbuf buffer(image);
    std::istream stream(&buffer);
    d->flash(stream, image.size(), address, std::move(callback));
}

// The size goes out as given, without the rounding to whole KiB that flash applies, and without a
// queue hold, as no blocks follow.
void BootloaderEspFlash::clearFlash(uint32_t size, uint32_t address, OptionalResultCallback &&callback)
{
    protocolHandler().sendPriorityReport(regionReport(address, size), {REPORT_ID_BOOTLOADER_ESP_FLASH},
                                         std::move(callback), false, false);
}

int BootloaderEspFlash::flashTargetSize(uint64_t size)
{
    hidLog(HidLogLevel::Debug, "Filesize: {}", size);
    hidLog(HidLogLevel::Debug, "targetsize: {}", targetSize(size));
    return saturated(targetSize(size));
}

// Calls flashTargetSize only for its debug lines. 100000 bytes make a 100352-byte region and 1930
// blocks.
int BootloaderEspFlash::flashBlockCount(uint64_t size)
{
    flashTargetSize(size);
    hidLog(HidLogLevel::Debug, "Blockcount: {}", blockCount(size));
    return saturated(blockCount(size));
}

void BootloaderEspFlash::addFlashProgressChangedCallback(ProgressCallback &&callback)
{
    d->progressCallbacks.add(std::move(callback));
}

RequestReport::ProcessingResult BootloaderEspFlash::processIncomingReply(const hid_report_t &report)
{
    return finishSingleReply(*this, report, REPORT_ID_BOOTLOADER_ESP_FLASH,
                             [](const hid_report_t &) { return std::any{}; });
}

} // namespace tvx::devices::tevrix::hid::report::request
