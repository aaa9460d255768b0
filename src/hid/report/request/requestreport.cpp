/*
 * Tracks whether the device supports the report ids a request claims, and sends large data in
 * chunks, batch by batch. Support is evaluated again on each announcement from the protocol
 * handler, and observers hear only changes. The batches of a bulk transfer share one BulkTransfer;
 * chunk results come back to handleBulkDataChunkReply, which counts the batch down and may resend
 * a chunk, cancel the request, start the next batch or finish. The caller's callback moves from
 * batch to batch and reports the first recorded error, if there is one.
 */
#include "hid/report/request/requestreport.h"

#include <algorithm>

#include "hid/report/bulkchunk.h"
#include "hid/report/guarded.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

RequestReport::RequestReport(ProtocolHandler &handler, const std::vector<uint16_t> &claimedReportIds)
    : Report(handler), m_claimedReportIds(claimedReportIds)
{
    // Without claimed ids there is nothing to wait for: the report counts as supported from the
    // start and makes no subscription, which is why the destructor checks for one.
    if (claimedReportIds.empty()) {
        m_supported = true;
        return;
    }
    // Subscribing before the first evaluation means no announcement can fall
    // between the two. The subscription keeps its own copy of the ids and is
    // withdrawn by the destructor, which waits for a notification under way.
    m_subscription = handler.addSupportedReportsChangedCallback(
        [this, ids = claimedReportIds](const std::vector<uint16_t> &) { setSupported(allClaimedSupported(ids)); });
    setSupported(allClaimedSupported(claimedReportIds));
}

RequestReport::~RequestReport()
{
    if (m_subscription) {
        protocolHandler().removeSupportedReportsChangedCallback(*m_subscription);
    }
}

bool RequestReport::allClaimedSupported(const std::vector<uint16_t> &ids) const
{
    // One missing id is enough for false: with two ids claimed and only one announced, the whole
    // report is unsupported.
    for (const uint16_t id : ids) {
        if (!protocolHandler().reportSupported(id)) {
            return false;
        }
    }
    return true;
}

bool RequestReport::supported() const { return m_supported.load(); }

// The current value is not passed to a new observer, which has to read supported() if it needs a
// starting point.
void RequestReport::addSupportedChangedCallback(SupportedChangedCallback &&callback)
{
    std::lock_guard lock(m_supportedMutex);
    m_supportedChangedCallbacks.push_back(std::move(callback));
}

void RequestReport::setSupported(bool value)
{
    // Held until the observers have run, so changes arriving from two threads are stored and
    // announced one after the other.
    std::lock_guard lock(m_supportedMutex);
    if (m_supported.load() == value) {
        return;
    }
    // Stored before the observers are called, so one that reads supported() sees the new value.
    m_supported = value;
    const auto callbacks = m_supportedChangedCallbacks;
    callEachGuarded("A supported-changed observer", callbacks, value);
}

AwaitingReplyQueue &RequestReport::awaitingReplyQueue() const { return protocolHandler().awaitingReplyQueue(); }

void RequestReport::acknowledgeReply(int replyId) { protocolHandler().acknowledgeReply(replyId); }

bool RequestReport::incReceivedMessagesAndCheckExpectation(std::optional<int> replyId, uint16_t expected)
{
    return protocolHandler().incReceivedMessagesAndCheckExpectation(replyId, expected);
}

// The timeout is set for the report id, not for a single request. The conversion loses nothing: 5
// s becomes 5000 ms.
void RequestReport::setAckTimeout(report_id id, std::chrono::seconds timeout)
{
    protocolHandler().setAckTimeout(id, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

void RequestReport::setDataTimeout(report_id id, std::chrono::seconds timeout)
{
    protocolHandler().setDataTimeout(id, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

void RequestReport::callIfValid(const OptionalResultCallback &callback, ReturnCode code, const std::any &data,
                                unsigned requestId)
{
    if (callback) {
        (*callback)(code, data, requestId);
    }
}

ResultCallback RequestReport::afterSuccess(std::function<void()> onSuccess, OptionalResultCallback &&callback)
{
    return [onSuccess = std::move(onSuccess), callback = std::move(callback)](ReturnCode code, const std::any &data,
                                                                              unsigned requestId) {
        // onSuccess runs ahead of the callback, so the caller already finds its effects in place.
        // With another code only the callback runs.
        if (code == ReturnCode::Success) {
            onSuccess();
        }
        callIfValid(callback, code, data, requestId);
    };
}

// What the batches of one transfer have in common. After startBulkTransfer has filled it in, only
// *firstError changes, so the other fields are read without the lock.
struct RequestReport::BulkTransfer {
    std::shared_ptr<const void> owner; // keeps `bytes` alive
    // Only a view: it stays valid because the transfer also holds owner, and each batch holds the
    // transfer.
    std::span<const uint8_t> bytes;
    unsigned requestId = 0;
    uint64_t baseOffset = 0;
    std::shared_ptr<const std::vector<uint16_t>> expectedReplyIds;
    std::shared_ptr<std::optional<ReturnCode>> firstError;
    // Guards *firstError: the first batch is queued on the caller's thread
    // while chunk results already come in on the protocol thread.
    std::mutex mutex;

    std::size_t chunkCount() const { return bulk::chunkCount(bytes.size()); }
    // Takes an offset that includes baseOffset, as the chunk header carries it. Three chunks at
    // base 100 put the last one at 100 + 2 * kChunkDataSize. There must be at least one chunk, or
    // the subtraction would wrap; sendBulkBatch returns before that for empty data.
    bool isLastChunk(uint64_t chunkOffset) const
    {
        return chunkOffset == baseOffset + (chunkCount() - 1) * bulk::kChunkDataSize;
    }
    // Only the last chunk of the whole transfer, not of each batch, is sent with the expected
    // reply ids; the chunks before it get an empty list.
    std::vector<uint16_t> expectedIdsFor(uint64_t chunkOffset) const
    {
        return isLastChunk(chunkOffset) ? *expectedReplyIds : std::vector<uint16_t>{};
    }
    void recordError(ReturnCode code)
    {
        std::lock_guard lock(mutex);
        // The first error stays, so codes that follow from it, such as those after a cancel, do
        // not hide the cause.
        if (!*firstError) {
            *firstError = code;
        }
    }
    std::optional<ReturnCode> error()
    {
        std::lock_guard lock(mutex);
        return *firstError;
    }
};

// One group of chunks queued together. The mutex guards callback, outstanding and failedOffsets
// once sending has begun; transfer, more and nextPosition are set before that and only read
// afterwards.
struct RequestReport::BulkBatch {
    std::shared_ptr<BulkTransfer> transfer;
    std::mutex mutex;
    OptionalResultCallback callback;
    std::size_t outstanding = 0;
    std::vector<uint64_t> failedOffsets;
    bool more = false;
    uint64_t nextPosition = 0;
};

// Copies the data, so the caller may change its vector once this returns. The rvalue overloads
// move the data instead, and the shared_ptr overloads share it.
void RequestReport::sendBulkData(unsigned requestId, const std::vector<uint8_t> &data, OptionalResultCallback &&callback,
                                 const std::optional<uint64_t> &baseOffset,
                                 std::vector<uint16_t> &&expectedReplyIds) const
{
    sendBulkData(requestId, std::make_shared<const std::vector<uint8_t>>(data), std::move(callback), baseOffset,
                 std::move(expectedReplyIds));
}

void RequestReport::sendBulkData(unsigned requestId, std::vector<uint8_t> &&data, OptionalResultCallback &&callback,
                                 const std::optional<uint64_t> &baseOffset,
                                 std::vector<uint16_t> &&expectedReplyIds) const
{
    sendBulkData(requestId, std::make_shared<const std::vector<uint8_t>>(std::move(data)), std::move(callback),
                 baseOffset, std::move(expectedReplyIds));
}

void RequestReport::sendBulkData(unsigned requestId, std::shared_ptr<const std::vector<uint8_t>> data,
                                 OptionalResultCallback &&callback, const std::optional<uint64_t> &baseOffset,
                                 std::vector<uint16_t> &&expectedReplyIds) const
{
    sendBulkDataOwned(std::move(data), requestId, 0, baseOffset, std::move(callback),
                      std::make_shared<const std::vector<uint16_t>>(std::move(expectedReplyIds)), nullptr);
}

void RequestReport::sendBulkData(unsigned requestId, std::string &&data, OptionalResultCallback &&callback,
                                 const std::optional<uint64_t> &baseOffset,
                                 std::vector<uint16_t> &&expectedReplyIds) const
{
    sendBulkData(requestId, std::make_shared<const std::string>(std::move(data)), std::move(callback), baseOffset,
                 std::move(expectedReplyIds));
}

void RequestReport::sendBulkData(unsigned requestId, std::shared_ptr<const std::string> data,
                                 OptionalResultCallback &&callback, const std::optional<uint64_t> &baseOffset,
                                 std::vector<uint16_t> &&expectedReplyIds) const
{
    sendBulkDataOwned(std::move(data), requestId, 0, baseOffset, std::move(callback),
                      std::make_shared<const std::vector<uint16_t>>(std::move(expectedReplyIds)), nullptr);
}

void RequestReport::startBulkTransfer(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes,
                                      unsigned requestId, uint64_t position, const std::optional<uint64_t> &baseOffset,
                                      OptionalResultCallback &&callback,
                                      std::shared_ptr<const std::vector<uint16_t>> expectedReplyIds,
                                      std::shared_ptr<std::optional<ReturnCode>> firstError) const
{
    const uint64_t base = baseOffset.value_or(0);
    // Offset and length travel as 32-bit values: a transfer reaching 2^32
    // would send wrapped positions that overwrite the start of the data.
    if (!bulk::fitsPositionLimit(base, bytes.size())) {
        hidLog(HidLogLevel::Warning, "Bulk data of {} bytes at offset {} exceeds the 32-bit positions; not sent.",
               bytes.size(), base);
        // The callback runs here on the caller's thread, before the method returns and without any
        // chunk queued.
        callIfValid(callback, ReturnCode::Failed, {}, requestId);
        return;
    }
    auto transfer = std::make_shared<BulkTransfer>();
    transfer->owner = std::move(owner);
    transfer->bytes = bytes;
    transfer->requestId = requestId;
    transfer->baseOffset = base;
    transfer->expectedReplyIds =
        expectedReplyIds ? std::move(expectedReplyIds) : std::make_shared<const std::vector<uint16_t>>();
    // An error already set in a firstError that was passed in stays in force: the transfer then
    // finishes after its first batch.
    transfer->firstError = firstError ? std::move(firstError) : std::make_shared<std::optional<ReturnCode>>();
    sendBulkBatch(transfer, position, std::move(callback));
}

void RequestReport::sendBulkBatch(const std::shared_ptr<BulkTransfer> &transfer, uint64_t position,
                                  OptionalResultCallback &&callback) const
{
    const std::size_t total = transfer->chunkCount();
    // The position counts from the start of bytes, without baseOffset, and is rounded down to the
    // start of its chunk.
    const std::size_t first = static_cast<std::size_t>(position / bulk::kChunkDataSize);
    // Nothing is left to send, as with empty data: the callback hears Success at once, and no
    // expected reply is awaited.
    if (total == 0 || first >= total) {
        callIfValid(callback, ReturnCode::Success, {}, transfer->requestId);
        return;
    }
    const std::size_t count = std::min(total - first, bulk::kBatchSize);

    auto batch = std::make_shared<BulkBatch>();
    batch->transfer = transfer;
    batch->callback = std::move(callback);
    // Set to the full count before the first send, because results may come in while the loop is
    // still queueing; counting up along the way could reach zero too early.
    batch->outstanding = count;
    // If kBatchSize were 16, 40 chunks would go out as 16, 16 and 8: the last batch starts at 32,
    // and 32 + 8 is not below 40, so more is false.
    batch->more = first + count < total;
    batch->nextPosition = uint64_t{first + count} * bulk::kChunkDataSize;

    const ResultCallback handler = makeBulkDataChunkHandler(batch);
    for (std::size_t k = first; k < first + count; ++k) {
        hid_report_t chunk = bulk::makeChunk(transfer->bytes, transfer->baseOffset, k);
        auto expected = transfer->expectedIdsFor(bulk::readHeader(chunk).offset);
        protocolHandler().sendReport(transfer->requestId, std::move(chunk), std::move(expected), handler);
    }
}

ResultCallback RequestReport::makeBulkDataChunkHandler(const std::shared_ptr<BulkBatch> &batch) const
{
    // The shared batch keeps the transfer and its bytes alive until the last handler is gone. The
    // plain this does no such thing: the report object has to outlive its queued chunks.
    return [this, batch](ReturnCode code, const std::any &data, unsigned) {
        handleBulkDataChunkReply(code, data, batch);
    };
}

void RequestReport::handleBulkDataChunkReply(ReturnCode code, const std::any &data,
                                             const std::shared_ptr<BulkBatch> &batch) const
{
    BulkTransfer &transfer = *batch->transfer;
    enum class Next { Nothing, Finish, NextBatch, Resend, Cancel } next = Next::Nothing;
    // The pointer form of any_cast yields null instead of throwing when data holds something else.
    // The result points into data and is valid only during this call.
    const hid_report_t *refused = std::any_cast<hid_report_t>(&data);
    if (refused != nullptr && refused->id != REPORT_ID_BULK_DATA) {
        refused = nullptr;
    }
    uint32_t refusedOffset = refused != nullptr ? bulk::readHeader(*refused).offset : 0;
    {
        // The lock covers only the decision. Sending, cancelling and the caller's callback follow
        // after its release, since they may lead back into this batch.
        std::lock_guard lock(batch->mutex);
        --batch->outstanding;
        const bool isRefusal = code == ReturnCode::Nack1 || code == ReturnCode::Nack2 || code == ReturnCode::Nack3;
        if (batch->outstanding == 0) {
            // The batch is complete. The next one starts only if neither an earlier chunk nor this
            // result failed and chunks remain.
            next = (transfer.error().value_or(code) == ReturnCode::Success && batch->more) ? Next::NextBatch
                                                                                          : Next::Finish;
        } else if (isRefusal) {
            const bool refusedBefore = std::find(batch->failedOffsets.begin(), batch->failedOffsets.end(),
                                                 refusedOffset) != batch->failedOffsets.end();
            // While other chunks are outstanding, each offset gets one resend. A second refusal,
            // or one that does not bring its chunk along, cancels the request.
            if (refused == nullptr || refusedBefore) {
                next = Next::Cancel;
            } else {
                batch->failedOffsets.push_back(refusedOffset);
                // Takes back the decrement above, as the resent chunk will report a result of its
                // own.
                ++batch->outstanding;
                next = Next::Resend;
            }
        }
    }
    // Recorded before the cancel below, so the refusal is kept rather than the codes the cancel
    // brings. A chunk about to be resent has not failed yet.
    if (code != ReturnCode::Success && next != Next::Resend) {
        transfer.recordError(code);
    }
    switch (next) {
    case Next::Nothing:
        break;
    case Next::Finish: {
        OptionalResultCallback callback;
        {
            std::lock_guard lock(batch->mutex);
            callback = std::move(batch->callback);
        }
        // The recorded error outranks the code of the last chunk: a Nack1 followed by a final
        // Success is still reported as Nack1.
        callIfValid(callback, transfer.error().value_or(code), data, transfer.requestId);
        break;
    }
    case Next::NextBatch: {
        OptionalResultCallback callback;
        {
            std::lock_guard lock(batch->mutex);
            callback = std::move(batch->callback);
        }
        // The callback passes on to the next batch uncalled, so the caller hears once for the
        // whole transfer.
        sendBulkBatch(batch->transfer, batch->nextPosition, std::move(callback));
        break;
    }
    case Next::Resend:
        hidLog(HidLogLevel::Warning, "Bulk data report with offset {} failed for the first time. Resending.",
               refusedOffset);
        protocolHandler().sendReport(transfer.requestId, *refused, transfer.expectedIdsFor(refusedOffset),
                                     makeBulkDataChunkHandler(batch));
        break;
    // The callback is not called here; it waits in the batch until the remaining chunks have
    // reported and outstanding reaches zero.
    case Next::Cancel:
        protocolHandler().cancelRequest(transfer.requestId);
        break;
    }
}

} // namespace tvx::devices::tevrix::hid::report::request
