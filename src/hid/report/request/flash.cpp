/*
 * Writes a block image into a flash slot as a chain of asynchronous steps, each started by the
 * answer to the one before. FlashPrivate::flash checks the sizes, reads the image and computes the
 * expected slot checksum, then sends the erase report while holding the queue. Its answer leads to
 * handleFlashResponse, which queues all blocks at once; handleBlockResponse counts the
 * acknowledgements in a shared BlockTransfer. When the last one is in, checkChecksum requests the
 * slot list and compareChecksum decides the result. A failure at any step ends the chain and goes
 * to the caller's callback.
 */
#include "hid/report/request/flash.h"

#include <algorithm>
#include <exception>
#include <istream>

#include <fmt/format.h>

#include "hid/report/callbacklist.h"
#include "hid/report/errorprefix.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/blocktransfer.h"
#include "hid/report/request/commandreply.h"
#include "hid/report/request/firmwareblob.h"
#include "hid/report/request/flashlocation.h"
#include "hid/report/request/imagefile.h"
#include "hid/report/request/slotchecksum.h"
#include "hid/report/request/vectorbuf.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

using ReturnCode = Report::ReturnCode;

hid_report_t flashReport(const Flash::FlashConfig &config)
{
    // The stream fields (framing, encoding, lengths, erase page count) stay 0.
    hid_report_t report = makeReport(REPORT_ID_FLASH);
    writeLe<uint8_t>(report, 2, config.slotIndex);
    writeLe<uint32_t>(report, 3, config.offset);
    writeLe<uint8_t>(report, 7, config.isDangerousToFlash ? 1 : 0);
    writeLe<uint8_t>(report, 8, config.eraseFirst ? 1 : 0);
    return report;
}

// What the check after the blocks needs to know of the write.
struct SlotCheck {
    // Covers the whole slot, not just the blob, since that is what the device's crc32 is compared
    // with.
    uint32_t checksum = 0;
    uint8_t slotIndex = 0;
};

} // namespace

// Holds the steps of the write and the progress observers. The state of a single write travels in
// the lambdas' captures instead of in members: the blob, the SlotCheck and the BlockTransfer.
class FlashPrivate {
public:
    explicit FlashPrivate(Flash *ownerFlash) : owner(ownerFlash) {}

    void flash(std::istream &image, uint64_t size, const Flash::FlashConfig &config,
               const OptionalResultCallback &callback);
    void handleFlashResponse(ReturnCode code, unsigned requestId, const std::shared_ptr<const FirmwareBlob> &blob,
                             SlotCheck check, const OptionalResultCallback &callback);
    void handleBlockResponse(ReturnCode code, unsigned requestId, uint32_t number, SlotCheck check,
                             const std::shared_ptr<BlockTransfer> &transfer);
    void checkChecksum(SlotCheck check, unsigned requestId, const OptionalResultCallback &callback);
    void compareChecksum(ReturnCode code, const std::any &data, unsigned requestId, SlotCheck check,
                         const OptionalResultCallback &callback);

    ProtocolHandler &handler() const { return owner->protocolHandler(); }

    // Not owned: the Flash it points to owns this object through its unique_ptr.
    Flash *owner;
    // Called with the number of the block just acknowledged and the block total, and once with 0
    // before the first block is queued.
    CallbackList<int, int> progressCallbacks;
};

// The stream is read to the end of the image before the queue is requested, so the caller may
// destroy it as soon as this returns. The callback is copied into the lambdas, not moved, because
// fail may still have to call it.
void FlashPrivate::flash(std::istream &image, uint64_t size, const Flash::FlashConfig &config,
                         const OptionalResultCallback &callback)
{
    // Request id 0 stands for a failure that belongs to no sent report.
    auto fail = [&](const std::string &reason) {
        hidLog(HidLogLevel::Error, "Flash report failed with an error: {}", reason);
        RequestReport::callIfValid(callback, ReturnCode::Failed, {}, 0);
    };
    try {
        // Called for its log lines; the count it returns is not used.
        Flash::getFlashBlockCount(size);
        // The slot size comes from the device; the fill is never held in
        // memory, but a slot above any image a package may hold is refused.
        if (config.totalSize > Flash::kMaxSlotSize) {
            fail(fmt::format("Slot size({}) exceeds the limit of {} bytes", config.totalSize, Flash::kMaxSlotSize));
            return;
        }
        // Checked before the image is read: the block image's length follows
        // from the size alone.
        const uint64_t length = FirmwareBlob::blockCount(size) * FirmwareBlob::kBlockSize;
        // The padded length counts here, not the image size: 100 bytes become 3 blocks or 144
        // bytes, so a slot of 120 bytes is refused although the bare image would fit. A length
        // equal to the slot size is accepted.
        if (length > config.totalSize) {
            fail(fmt::format("Input size({}) exceeds totalSize({})", length, config.totalSize));
            return;
        }
        auto blob = FirmwareBlob::read(image, size);
        if (!blob) {
            fail("Could not read firmware binary");
            return;
        }
        // Has to be computed before the blob is moved into the shared pointer below.
        const SlotCheck check{SlotChecksum::ofSlot(blob->bytes(), config.totalSize), config.slotIndex};
        // The erase holds the queue until its answer.
        handler().holdQueue(
            [this, blob = std::make_shared<const FirmwareBlob>(std::move(*blob)), check, config,
             callback](ProtocolHandler::QueueHold hold) {
                // The blob is shared so that the callbacks can carry it without copying the image.
                handler().sendReport(flashReport(config), {REPORT_ID_FLASH},
                                     ResultCallback([this, blob, check, callback, hold](
                                                        ReturnCode code, const std::any &, unsigned requestId) mutable {
                                         // Given up before the blocks are queued, so the hold
                                         // spans the erase and not the whole transfer. The lambda
                                         // is mutable because this changes its captured copy.
                                         hold.reset();
                                         handleFlashResponse(code, requestId, blob, check, callback);
                                     }));
            },
            [callback] { RequestReport::callIfValid(callback, ReturnCode::Failed, {}, 0); });
    } catch (const std::exception &e) {
        // An exception during the preparation, such as a failed allocation, becomes a Failed
        // result instead of reaching the caller of flash.
        fail(e.what());
    }
}

// Runs when the erase report is answered. Any code but Success ends the write before a block is
// sent and is passed on unchanged.
void FlashPrivate::handleFlashResponse(ReturnCode code, unsigned requestId,
                                       const std::shared_ptr<const FirmwareBlob> &blob, SlotCheck check,
                                       const OptionalResultCallback &callback)
{
    if (code != ReturnCode::Success) {
        hidLog(HidLogLevel::Error, "Flash report failed with an error.");
        RequestReport::callIfValid(callback, code, {}, requestId);
        return;
    }
    const uint32_t blocks = blob->blocks();
    hidLog(HidLogLevel::Debug, "Prepared flash blob for transfer.\n\tBlocks:{}\n\tBytes:{}\n\tChecksum:{}", blocks,
           blob->length(), check.checksum);
    hidLog(HidLogLevel::Info, "Writing flash blob to device...");
    progressCallbacks.call(0, static_cast<int>(blocks));

    // One object for all block callbacks, kept alive by their captures; it holds the result
    // callback until the transfer finishes or hands it over.
    auto transfer = std::make_shared<BlockTransfer>(blocks, callback);
    for (uint32_t i = 0; i < blocks; ++i) {
        // The blocks go out under the request id of the erase answer and are queued without
        // waiting for one another. The number captured is one-based for progress, so block 0
        // reports as 1.
        handler().sendReport(requestId, blob->blockReport(i), {},
                             ResultCallback([this, transfer, check, number = i + 1](ReturnCode blockCode,
                                                                                    const std::any &, unsigned id) {
                                 handleBlockResponse(blockCode, id, number, check, transfer);
                             }));
    }
}

void FlashPrivate::handleBlockResponse(ReturnCode code, unsigned requestId, uint32_t number, SlotCheck check,
                                       const std::shared_ptr<BlockTransfer> &transfer)
{
    // Since all blocks are queued up front, answers can still arrive after one of them has failed.
    // They are dropped here, so the caller gets a single result and no further progress.
    if (transfer->ended()) {
        return;
    }
    if (code != ReturnCode::Success) {
        hidLog(HidLogLevel::Error, "Bootloader reported an error.");
        transfer->finish(code, {}, requestId);
        return;
    }
    // Back to the zero-based index: number 1 acknowledges block 0.
    transfer->acknowledge(number - 1);
    progressCallbacks.call(static_cast<int>(number), static_cast<int>(transfer->blocks()));
    hidLog(HidLogLevel::Debug, "\tProgress:{}/{}", number, transfer->blocks());
    // The acknowledgements do not yet mean success. The callback moves on to the checksum check,
    // which reports the final result.
    if (transfer->allAcknowledged()) {
        checkChecksum(check, requestId, transfer->handOver());
    }
}

// Asks the device for its slot list again after the write, because the checksum to compare is the
// one it lists now.
void FlashPrivate::checkChecksum(SlotCheck check, unsigned requestId, const OptionalResultCallback &callback)
{
    // Empty when the device offers no FlashLocations report; the write then counts as failed,
    // since it cannot be verified.
    const auto locations = handler().requestHandler().reportPtr<FlashLocations>();
    if (!locations) {
        hidLog(HidLogLevel::Error, "Failed to check the checksum after flashing. Error: {}",
               "the device has no flash location list");
        RequestReport::callIfValid(callback, ReturnCode::Failed, {}, requestId);
        return;
    }
    locations->request(ResultCallback([this, check, callback](ReturnCode code, const std::any &data, unsigned id) {
        compareChecksum(code, data, id, check, callback);
    }));
}

// The list is passed on with the result, on success as well as on a mismatch, so the caller need
// not request it again.
void FlashPrivate::compareChecksum(ReturnCode code, const std::any &data, unsigned requestId, SlotCheck check,
                                   const OptionalResultCallback &callback)
{
    if (code != ReturnCode::Success) {
        RequestReport::callIfValid(callback, code, data, requestId);
        return;
    }
    // The pointer form of any_cast gives null for another type instead of throwing.
    const auto *list = std::any_cast<std::vector<FlashLocations::FlashLocationData>>(&data);
    if (list == nullptr) {
        hidLog(HidLogLevel::Error, "Failed to check the checksum after flashing. Error: {}",
               "the answer holds no flash location list");
        RequestReport::callIfValid(callback, ReturnCode::Failed, data, requestId);
        return;
    }
    // By the slot's own index: a device may list its slots in any order.
    const auto slot = std::find_if(list->begin(), list->end(),
                                   [&](const auto &entry) { return entry.slot_index == check.slotIndex; });
    if (slot == list->end()) {
        hidLog(HidLogLevel::Error, "Failed to check the checksum after flashing. Error: {}",
               fmt::format("slot {} is not listed", check.slotIndex));
        RequestReport::callIfValid(callback, ReturnCode::Failed, data, requestId);
        return;
    }
    if (slot->crc32 == check.checksum) {
        hidLog(HidLogLevel::Info, "Flash blob successfully transferred.");
        RequestReport::callIfValid(callback, ReturnCode::Success, data, requestId);
        return;
    }
    hidLog(HidLogLevel::Error, "Checksum mismatch.\n\tExpected:{}\n\tReported:{}", check.checksum, slot->crc32);
    // Set before the callback runs, so the callback already finds the error on the handler.
    handler().setError(kChecksumMismatchError, "");
    RequestReport::callIfValid(callback, ReturnCode::Failed, data, requestId);
}

Flash::Flash(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_FLASH}), d(std::make_unique<FlashPrivate>(this))
{
}

// Defined here because the unique_ptr needs the complete FlashPrivate, which the header only
// declares.
Flash::~Flash() = default;

void Flash::flash(std::vector<char> &&image, const FlashConfig &config, OptionalResultCallback &&callback)
{
    // The buffer and stream may live on the stack, as the image is copied into the blob before
    // d->flash returns.
    vectorbuf buffer(image);
    std::istream stream(&buffer);
    d->flash(stream, image.size(), config, callback);
}

void Flash::flash(const std::string &path, const FlashConfig &config, OptionalResultCallback &&callback)
{
    // A file that cannot be opened is reported through the callback at once, on the calling
    // thread.
    auto file = ImageFile::open(path);
    if (!file) {
        hidLog(HidLogLevel::Error, "Could not open firmware binary");
        callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    d->flash(file->stream, file->size, config, callback);
}

void Flash::addFlashProgressChangedCallback(ProgressCallback &&callback) { d->progressCallbacks.add(std::move(callback)); }

int Flash::getFlashBlockCount(uint64_t size) { return FirmwareBlob::loggedBlockCount(size); }

RequestReport::ProcessingResult Flash::processIncomingReply(const hid_report_t &report)
{
    // The reply carries no data for the caller, so the result is its return code with an empty
    // any.
    return finishSingleReply(*this, report, REPORT_ID_FLASH, [](const hid_report_t &) { return std::any{}; });
}

} // namespace tvx::devices::tevrix::hid::report::request
