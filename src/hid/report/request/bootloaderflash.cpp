/*
 * Writes the main firmware image and ends with one result for the caller. The image is turned into
 * a blob at once; the rest is a chain of callbacks: read the bootloader's version text, send the
 * start request with the kind of answer that version gives, queue the blocks and the checksum
 * request under one queue hold, then wait for both outcomes. Block completions and the checksum
 * reply meet in one shared transfer state, and the one that completes the pair reports success.
 * The first failure ends the transfer, and later completions are ignored.
 */
#include "hid/report/request/bootloaderflash.h"

#include <istream>

#include "hid/report/callbacklist.h"
#include "hid/report/errorprefix.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/blocktransfer.h"
#include "hid/report/request/commandreply.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/firmwareblob.h"
#include "hid/report/request/imagefile.h"
#include "hid/report/request/vectorbuf.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

using ReturnCode = Report::ReturnCode;

// This bootloader ends the start request at its acknowledgement; every other
// one also answers with a 0x110 report.
constexpr char kAckOnlyBootloader[] = "Bootloader v1.1.4";

// A main-image transfer after the start request: its blocks and the checksum
// request. Success needs both every block acknowledged and the checksum
// matched, whichever comes last.
struct MainTransfer {
    MainTransfer(uint32_t blocks, uint32_t expected, OptionalResultCallback callback)
        : transfer(blocks, std::move(callback)), expectedChecksum(expected)
    {
    }

    BlockTransfer transfer;
    // Computed from the blob before the first block is queued, so the checksum reply can be judged
    // without keeping the blob.
    uint32_t expectedChecksum;
    // The matched checksum reply, held until the last block is acknowledged.
    std::optional<std::pair<std::any, unsigned>> matchedChecksum;
};

} // namespace

class BootloaderFlashPrivate {
public:
    explicit BootloaderFlashPrivate(BootloaderFlash *ownerFlash) : owner(ownerFlash) {}

    void flash(std::istream &image, uint64_t size, OptionalResultCallback &&callback);
    void startTransfer(ReturnCode code, const std::any &data, unsigned requestId,
                       const std::shared_ptr<const FirmwareBlob> &blob, const OptionalResultCallback &callback);
    void handleFlashOutResponse(ReturnCode code, unsigned requestId, const std::shared_ptr<const FirmwareBlob> &blob,
                                const OptionalResultCallback &callback, ProtocolHandler::QueueHold hold);
    void sendChecksumReport(const std::shared_ptr<MainTransfer> &state);
    void handleBulkDataResponse(ReturnCode code, unsigned requestId, uint32_t done,
                                const std::shared_ptr<MainTransfer> &state);
    void handleChecksumResponse(ReturnCode code, const std::any &data, unsigned requestId,
                                const std::shared_ptr<MainTransfer> &state);
    void succeed(MainTransfer &state);

    ProtocolHandler &handler() const { return owner->protocolHandler(); }

    BootloaderFlash *owner;
    CallbackList<uint32_t, uint32_t> progressCallbacks;
};

// Prepares everything that can fail without the device, then asks for the version; the callback is
// handed on to startTransfer. Each early exit here reports Failed with request id 0, as no request
// of this transfer exists yet.
void BootloaderFlashPrivate::flash(std::istream &image, uint64_t size, OptionalResultCallback &&callback)
{
    BootloaderFlash::getFlashBlockCount(size);
    if (!FirmwareBlob::fitsWire(size)) {
        hidLog(HidLogLevel::Error, "Firmware binary of {} bytes exceeds the 32-bit block positions.", size);
        RequestReport::callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    // Reads the image now, since both callers pass a stream that is gone when they return, and the
    // version arrives later.
    auto blob = FirmwareBlob::read(image, size);
    if (!blob) {
        hidLog(HidLogLevel::Error, "Could not read firmware binary");
        RequestReport::callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    auto &registry = handler().requestHandler();
    if (!registry.reportAvailable<DataFields>()) {
        hidLog(HidLogLevel::Error, "No data fields to read the bootloader version from.");
        RequestReport::callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    auto &fields = registry.report<DataFields>();
    // Sent without a callback: nothing here waits for its outcome, and the transfer continues from
    // the version read alone.
    fields.readDataFieldValue(DATA_FIELD_QUEUE_DEPTH, std::nullopt);
    fields.readDataFieldValue(
        DATA_FIELD_VERSION_TEXT,
        ResultCallback([this, blob = std::make_shared<const FirmwareBlob>(std::move(*blob)),
                        callback = std::move(callback)](ReturnCode code, const std::any &data, unsigned requestId) {
            startTransfer(code, data, requestId, blob, callback);
        }));
}

// Picks from the version text how the start request ends, and sends it. A failed read passes its
// own code on; a result of the wrong type or without text becomes Failed under the read's request
// id.
void BootloaderFlashPrivate::startTransfer(ReturnCode code, const std::any &data, unsigned requestId,
                                           const std::shared_ptr<const FirmwareBlob> &blob,
                                           const OptionalResultCallback &callback)
{
    if (code != ReturnCode::Success) {
        RequestReport::callIfValid(callback, code, {}, requestId);
        return;
    }
    const auto *field = std::any_cast<DataFields::Field>(&data);
    if (field == nullptr) {
        hidLog(HidLogLevel::Error, "Result DataFields.readDataFieldValue 0x{:X} can not be cast to Field",
               DATA_FIELD_VERSION_TEXT);
        RequestReport::callIfValid(callback, ReturnCode::Failed, {}, requestId);
        return;
    }
    const auto *version = field->value ? std::get_if<std::string>(&*field->value) : nullptr;
    if (version == nullptr) {
        hidLog(HidLogLevel::Error, "DataFields 0x{:X} has no value or no string value.", DATA_FIELD_VERSION_TEXT);
        RequestReport::callIfValid(callback, ReturnCode::Failed, {}, requestId);
        return;
    }
    std::vector<uint16_t> replyIds;
    // An exact comparison: any other text, even the same with a trailing space, adds 0x110 to the
    // awaited replies. For the exact text the list stays empty and the acknowledgement ends the
    // request, which would otherwise wait for a report that does not come.
    if (*version != kAckOnlyBootloader) {
        replyIds.push_back(REPORT_ID_BOOTLOADER_FLASH);
    }
    // The start request holds the queue until every block is queued.
    handler().holdQueue(
        [this, blob, callback, replyIds = std::move(replyIds)](ProtocolHandler::QueueHold hold) mutable {
            handler().sendReport(makeReport(REPORT_ID_BOOTLOADER_FLASH), std::move(replyIds),
                                 ResultCallback([this, blob, callback, hold](ReturnCode startCode, const std::any &,
                                                                             unsigned id) mutable {
                                     handleFlashOutResponse(startCode, id, blob, callback, std::move(hold));
                                 }));
        },
        [callback] { RequestReport::callIfValid(callback, ReturnCode::Failed, {}, 0); });
}

// Continues once the start request has ended. On success everything is queued in this one call
// while the hold lasts, so the order is fixed: the blocks from index 0 up, then the checksum
// request.
void BootloaderFlashPrivate::handleFlashOutResponse(ReturnCode code, unsigned requestId,
                                                    const std::shared_ptr<const FirmwareBlob> &blob,
                                                    const OptionalResultCallback &callback,
                                                    ProtocolHandler::QueueHold hold)
{
    if (code != ReturnCode::Success) {
        hidLog(HidLogLevel::Error, "Bootloader reported an error.");
        hold.reset();
        RequestReport::callIfValid(callback, code, {}, requestId);
        return;
    }
    const uint32_t blocks = blob->blocks();
    const uint32_t expected = blob->checksum();
    hidLog(HidLogLevel::Debug, "Prepared firmware blob for transfer.\n\tBlocks:{}\n\tBytes:{}\n\tChecksum:{}", blocks,
           blob->length(), expected);
    hidLog(HidLogLevel::Info, "Writing firmware update to device...");
    progressCallbacks.call(0, blocks);

    auto state = std::make_shared<MainTransfer>(blocks, expected, callback);
    for (uint32_t i = 0; i < blocks; ++i) {
        // The blocks reuse the start request's id, while the checksum request below is sent
        // without it. With no reply ids a block is done at its acknowledgement.
        handler().sendPriorityReport(requestId, blob->blockReport(i), {},
                                     ResultCallback([this, state, done = i + 1](ReturnCode blockCode, const std::any &,
                                                                                unsigned id) {
                                         handleBulkDataResponse(blockCode, id, done, state);
                                     }),
                                     false, false);
    }
    // Queued after the blocks and before the release: earlier, the device would be asked for the
    // checksum of an image it has only in part; later, another request could come in between.
    sendChecksumReport(state);
    hold.reset();
}

void BootloaderFlashPrivate::sendChecksumReport(const std::shared_ptr<MainTransfer> &state)
{
    handler().sendPriorityReport(makeReport(REPORT_ID_BOOTLOADER_CHECKSUM), {REPORT_ID_BOOTLOADER_CHECKSUM},
                                 ResultCallback([this, state](ReturnCode code, const std::any &data, unsigned id) {
                                     handleChecksumResponse(code, data, id, state);
                                 }),
                                 false, false);
}

// Does the bookkeeping for one block. It can succeed only if the checksum came first: with 3
// blocks and block 2 acknowledged late, the count stands at 2 when the matching reply arrives, and
// block 2 then brings it to 3 and finds the reply held.
void BootloaderFlashPrivate::handleBulkDataResponse(ReturnCode code, unsigned requestId, uint32_t done,
                                                    const std::shared_ptr<MainTransfer> &state)
{
    BlockTransfer &transfer = state->transfer;
    if (transfer.ended()) {
        return;
    }
    if (code != ReturnCode::Success) {
        // The blocks still queued and the checksum request go out all the
        // same; the transfer has its result and ignores theirs.
        hidLog(HidLogLevel::Error, "Bootloader reported an error.");
        transfer.finish(code, {}, requestId);
        return;
    }
    transfer.acknowledge(done - 1);
    progressCallbacks.call(done, transfer.blocks());
    hidLog(HidLogLevel::Debug, "\tProgress:{}/{}", done, transfer.blocks());
    if (transfer.allAcknowledged() && state->matchedChecksum) {
        succeed(*state);
    }
}

// Judges the checksum reply. A match reports success here if every block is acknowledged, and
// otherwise waits for the last one. A failed request or a mismatch ends the transfer at once, even
// with blocks still open.
void BootloaderFlashPrivate::handleChecksumResponse(ReturnCode code, const std::any &data, unsigned requestId,
                                                    const std::shared_ptr<MainTransfer> &state)
{
    BlockTransfer &transfer = state->transfer;
    if (transfer.ended()) {
        return;
    }
    if (code != ReturnCode::Success) {
        transfer.finish(code, data, requestId);
        return;
    }
    // Matches only an exact unsigned, the type processIncomingReply puts into the result; with
    // another integer type there, the pointer would be null and the transfer would end as a
    // mismatch.
    const auto *reported = std::any_cast<unsigned>(&data);
    if (reported != nullptr && *reported == state->expectedChecksum) {
        // Stored before the check because succeed reads it from there.
        state->matchedChecksum.emplace(data, requestId);
        if (transfer.allAcknowledged()) {
            succeed(*state);
        }
        return;
    }
    hidLog(HidLogLevel::Error, "Checksum mismatch.\n\tExpected:{}\n\tReported:{}", state->expectedChecksum,
           reported != nullptr ? *reported : 0u);
    handler().setError(kChecksumMismatchError, "");
    transfer.finish(ReturnCode::Failed, data, requestId);
}

// Needs matchedChecksum to be set, as it is dereferenced without a test; both callers see to that
// and to the last acknowledgement. The caller gets the checksum reply's data and request id, even
// when a block came last.
void BootloaderFlashPrivate::succeed(MainTransfer &state)
{
    hidLog(HidLogLevel::Info, "Firmware update successfully transferred.");
    const auto [data, requestId] = *state.matchedChecksum;
    state.transfer.finish(ReturnCode::Success, data, requestId);
}

BootloaderFlash::BootloaderFlash(ProtocolHandler &handler)
    : RequestReport(handler, {REPORT_ID_BOOTLOADER_FLASH, REPORT_ID_BOOTLOADER_CHECKSUM}),
      d(std::make_unique<BootloaderFlashPrivate>(this))
{
    // The device erases its flash before it answers the start request.
    setDataTimeout(REPORT_ID_BOOTLOADER_FLASH, std::chrono::seconds(20));
}

BootloaderFlash::~BootloaderFlash() = default;

void BootloaderFlash::flash(const std::string &path, OptionalResultCallback &&callback)
{
    auto file = ImageFile::open(path);
    if (!file) {
        hidLog(HidLogLevel::Error, "Could not open firmware binary");
        callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    d->flash(file->stream, file->size, std::move(callback));
}

// The image is only read, not moved from: the blob is built before the inner call returns, and the
// transfer then works from that blob.
void BootloaderFlash::flash(std::vector<char> &&image, OptionalResultCallback &&callback)
{
    vectorbuf buffer(image);
    std::istream stream(&buffer);
    d->flash(stream, image.size(), std::move(callback));
}

int BootloaderFlash::getFlashBlockCount(uint64_t size) { return FirmwareBlob::loggedBlockCount(size); }

void BootloaderFlash::addFlashProgressChangedCallback(ProgressCallback &&callback)
{
    d->progressCallbacks.add(std::move(callback));
}

// Tells the two replies apart by id. The checksum is the four bytes from position 2, lowest first:
// 78 56 34 12 becomes 0x12345678. The start reply yields an empty result.
RequestReport::ProcessingResult BootloaderFlash::processIncomingReply(const hid_report_t &report)
{
    if (report.id == REPORT_ID_BOOTLOADER_CHECKSUM) {
        return finishSingleReply(*this, report, REPORT_ID_BOOTLOADER_CHECKSUM,
                                 [](const hid_report_t &r) { return unsigned{readLe<uint32_t>(r, 2)}; });
    }
    return finishSingleReply(*this, report, REPORT_ID_BOOTLOADER_FLASH, [](const hid_report_t &) { return std::any{}; });
}

} // namespace tvx::devices::tevrix::hid::report::request
