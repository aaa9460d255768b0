/*
 * Runs plate measurements on the 96-well reader and assembles their pages. measure() opens m_cache
 * under a new request id, suspends the queue and sends the trigger; processIncomingReply() then
 * fills the cache, and handleLastReportInSequence() evaluates it on the last page. The cached
 * request id tells pages and callbacks of the current measurement from those of a replaced one.
 * m_mutex guards m_cache and m_resets; what observers are to hear is collected under the lock and
 * delivered after it. calibrate() uses no cache and is confirmed by a status request.
 */
#include "hid/report/request/ovra96triggermeasurement.h"

#include <iterator>
#include <string>

#include <fmt/format.h>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/errorprefix.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/status.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {
// The trigger's flag that asks the device for its last measurement again.
constexpr uint8_t kTriggerRepeatLast = 0x08;
} // namespace

ovra96_measurement_in_t ovra96_measurement_in_t::decode(const hid_report_t &report)
{
    ovra96_measurement_in_t page;
    page.page = readLe<uint8_t>(report, 2);
    page.pageCount = readLe<uint8_t>(report, 3);
    page.sig = readLe<int16_t>(report, 4);
    page.ref = readLe<int16_t>(report, 6);
    page.duration = readLe<uint32_t>(report, 8);
    page.values = readPageValues(report, 12);
    page.flags = readLe<uint8_t>(report, 60);
    page.progress = readLe<uint8_t>(report, 61);
    return page;
}

Ovra96TriggerMeasurement::Ovra96TriggerMeasurement(ProtocolHandler &handler)
    : AbsTriggerMeasurement(handler, {REPORT_ID_ABS_TRIGGER, REPORT_ID_OVRA96_MEASUREMENT})
{
    setDataTimeout(REPORT_ID_OVRA96_MEASUREMENT, std::chrono::seconds(110));
}

CallbackList<const std::vector<AbsPlate> &>::Token
Ovra96TriggerMeasurement::addMeasurementReceivedCallback(PlatesCallback &&callback)
{
    return m_measurementReceivedCallbacks.add(std::move(callback));
}

CallbackList<const std::vector<AbsPlate> &>::Token
Ovra96TriggerMeasurement::addPreviewReceivedCallback(PlatesCallback &&callback)
{
    return m_previewReceivedCallbacks.add(std::move(callback));
}

void Ovra96TriggerMeasurement::measure(int16_t signal, int16_t reference, uint8_t flags,
                                       OptionalResultCallback &&callback)
{
    const uint32_t requestId = protocolHandler().newRequestId();
    uint64_t resets = 0;
    {
        std::lock_guard lock(m_mutex);
        resets = m_resets;
        // The new cache goes in before the old request is ended, so the old request's callback
        // finds a foreign id in m_cache and leaves the queue alone.
        m_cache.emplace();
        m_cache->requestId = requestId;
        m_cache->signal = signal;
        m_cache->reference = reference;
        // 256 pages at 8 pages per plate make 32 plates, so the vector need not grow while pages
        // arrive.
        m_cache->finalPlates.reserve(kMaxPagesPerSequence / PagedPlates<96>::kPagesPerPlate);
    }
    // The measurement replaced ends before this one suspends the queue.
    replaceMeasurementRequest(requestId);
    // Nothing else may go out while the plate is read, and the queue must run
    // again however the measurement ends; a measurement that was replaced
    // leaves the queue to the one that replaced it.
    protocolHandler().setQueueSuspended(true);
    ResultCallback resume = [this, caller = std::move(callback)](ReturnCode code, const std::any &data,
                                                                  unsigned id) {
        bool replaced = false;
        {
            std::lock_guard lock(m_mutex);
            // An empty cache does not count as replaced: no newer measurement owns the queue, so
            // it has to be resumed here.
            replaced = m_cache && m_cache->requestId != id;
        }
        if (!replaced) {
            protocolHandler().setQueueSuspended(false);
        }
        callIfValid(caller, code, data, id);
    };
    sendMeasurement(requestId, signal, reference, flags, std::move(resume));
    // A clearState() that ran after the lock above was released has raised m_resets, and the value
    // noted there makes this visible once the trigger is sent.
    cancelIfOvertaken(protocolHandler(), m_mutex, m_resets, resets, requestId);
}

void Ovra96TriggerMeasurement::calibrate(int16_t signal, int16_t reference, uint8_t flags,
                                         OptionalResultCallback &&callback)
{
    // The caller's callback is held back until the trigger's outcome is known. On success it moves
    // on to the status request, so the caller hears the outcome of that request and not the
    // trigger's.
    ResultCallback followUp = [this, caller = std::move(callback)](ReturnCode code, const std::any &,
                                                                    unsigned requestId) mutable {
        auto &requests = protocolHandler().requestHandler();
        if (code == ReturnCode::Success && requests.reportAvailable<Status>()) {
            requests.report<Status>().request(std::move(caller));
            return;
        }
        // Without a status class the calibration cannot be confirmed.
        callIfValid(caller, code == ReturnCode::Success ? ReturnCode::Failed : code, std::any(), requestId);
    };
    AbsTriggerMeasurement::calibrate(signal, reference, flags, std::move(followUp));
}

void Ovra96TriggerMeasurement::clearState()
{
    AbsTriggerMeasurement::clearState();
    std::lock_guard lock(m_mutex);
    m_cache.reset();
    // Raised under the same lock that drops the cache, so measure() cannot see one change without
    // the other.
    ++m_resets;
}

void Ovra96TriggerMeasurement::log96MeasurementsToDeviceLog(const ovra96_measurement_in_t &page)
{
    // The header goes out with page 0 only, so a sequence that starts again gets a new one. A
    // reference below 1 is left out of it.
    if (page.page == 0) {
        const std::string reference = page.ref >= 1 ? fmt::format("/ {} nm ", page.ref) : std::string();
        const std::string header = fmt::format("{} nm{} 0x{:X}", page.sig, reference, page.flags);
        hidDeviceLog(HidLogLevel::Debug, "{}", header);
        notifyMeasurementLine(header);
    }
    fmt::memory_buffer buffer;
    for (const float value : page.values) {
        fmt::format_to(std::back_inserter(buffer), "{:9.3f} ", value);
    }
    const std::string line = fmt::to_string(buffer);
    hidDeviceLog(HidLogLevel::Debug, "{}", line);
    notifyMeasurementLine(line);
}

// The caller must hold m_mutex and have checked that m_cache is set. Preview plates are kept.
void Ovra96TriggerMeasurement::resetCacheForLastMeasurement()
{
    m_cache->finalPlates.clear();
    m_cache->sequence.restart();
}

void Ovra96TriggerMeasurement::prepareQueueForTimeout(int replyId)
{
    // Once the flag is set in the stored trigger, sending that trigger again asks for the last
    // measurement instead of a new one.
    patchStoredTrigger(*this, replyId, REPORT_ID_ABS_TRIGGER, kFlagsOffset, kTriggerRepeatLast);
}

void Ovra96TriggerMeasurement::addReportToCache(const ovra96_measurement_in_t &page)
{
    if ((page.flags & ovra96_measurement_in_t::kFinal) != 0) {
        // The page number selects the wells: page 9 fills row 1 of plate 1, both counted from 0,
        // since 9 / 8 is 1 with remainder 1. Values are stored even if the sequence check then
        // fails; broken() is asked on the last page.
        m_cache->finalPlates.place(page.page, page.values);
        if (!m_cache->sequence.accept(page.page)) {
            hidLog(HidLogLevel::Warning, "Got ovra96_measurement_in_t with unexpected sequence number.");
        }
    } else if ((page.flags & ovra96_measurement_in_t::kPreview) != 0) {
        m_cache->previewPlates.place(page.page, page.values);
    }
}

RequestReport::ProcessingResult Ovra96TriggerMeasurement::handleLastReportInSequence(
    ProcessingResult &&result, const ovra96_measurement_in_t &page, Notifications &notify)
{
    result.status = ProcessingStatus::Waiting;
    // The end of a preview does not end the measurement. take() hands its plates over and leaves
    // the store empty for the next preview, while the status stays at waiting.
    if ((page.flags & ovra96_measurement_in_t::kFinal) == 0) {
        if ((page.flags & ovra96_measurement_in_t::kPreview) != 0) {
            notify.preview = m_cache->previewPlates.take();
        }
        return std::move(result);
    }

    hidLog(HidLogLevel::Info, "Absorbance measurement completed in {:.1f}s", page.duration / 1000.0);
    // Any reference below 1 stands for none, so a configured -1 matches a received 0. From 1
    // upwards the two must be equal.
    const bool referenceMatches = m_cache->reference < 1 ? page.ref < 1 : page.ref == m_cache->reference;
    if (page.sig != m_cache->signal || !referenceMatches) {
        logIncompatible(
            fmt::format("Got incompatible ovra96_measurement_in_t report:\n\tConfigured: Signal = {}nm / Reference = "
                        "{}nm\n\tReceived: Signal = {}nm / Reference = {}nm",
                        m_cache->signal, m_cache->reference, page.sig, page.ref));
        // Observers get an empty plate list for a mismatch. With the cache gone, further pages of
        // this measurement are turned away as unexpected.
        notify.measurement.emplace();
        notify.mismatch = true;
        m_cache.reset();
        return finish(std::move(result), ReturnCode::Failed);
    }
    if (m_cache->sequence.broken()) {
        return resendOrFail(std::move(result), m_cache, "Absorbance",
                            [](Ovra96Cache &cache) { cache.finalPlates.clear(); });
    }
    auto plates = m_cache->finalPlates.take();
    // Copied before the move below, because the observers and the request's result each need the
    // plates.
    notify.measurement = plates;
    result.data = AbsMeasurementResult(std::in_place_index<1>, std::move(plates));
    m_cache.reset();
    return finish(std::move(result));
}

RequestReport::ProcessingResult Ovra96TriggerMeasurement::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    if (report.id != REPORT_ID_OVRA96_MEASUREMENT) {
        return result;
    }
    result.replyId = awaitingReplyQueue().replyIdForRequestInfoId(report, AwaitingReplyQueue::AckStatus::Acknowledged);
    const auto page = ovra96_measurement_in_t::decode(report);
    // Returns before logging and before the cache is touched, so m_cache stays as it was.
    if ((page.flags & ovra96_measurement_in_t::kFinishedWithoutData) != 0) {
        result.status = ProcessingStatus::Finished;
        return result;
    }
    log96MeasurementsToDeviceLog(page);

    const bool final = (page.flags & ovra96_measurement_in_t::kFinal) != 0;
    Notifications notify;
    {
        std::lock_guard lock(m_mutex);
        // A page that answers no awaiting request, or one of a measurement
        // that was replaced, must not disturb the measurement in progress.
        if (!m_cache || !result.replyId ||
            awaitingReplyQueue().requestIdForReplyId(*result.replyId) != m_cache->requestId) {
            hidLog(HidLogLevel::Warning, "Got unexpected ovra96_measurement_in_t report.");
            // Built afresh, so the reply id looked up above is not carried along with a stray
            // page.
            return ProcessingResult{ProcessingStatus::Finished, std::nullopt, std::nullopt, {}, ReturnCode::Success};
        }
        // The flag counts on page 0 only; on a later page it must not discard the rows already
        // placed.
        if ((page.flags & ovra96_measurement_in_t::kRestart) != 0 && page.page == 0) {
            resetCacheForLastMeasurement();
        }
        addReportToCache(page);
        // With a count of 8, pages 0 to 6 wait and page 7 is the last. A count of 0 makes even
        // page 0 the last.
        if (static_cast<int>(page.page) < static_cast<int>(page.pageCount) - 1) {
            result.status = ProcessingStatus::Waiting;
        } else {
            result = handleLastReportInSequence(std::move(result), page, notify);
        }
    }
    if (final) {
        prepareQueueForTimeout(*result.replyId);
    }
    // The lock is released by now, so an observer may call measure() or clearState(), which take
    // m_mutex themselves.
    if (notify.preview) {
        m_previewReceivedCallbacks.call(*notify.preview);
    }
    if (notify.measurement) {
        m_measurementReceivedCallbacks.call(*notify.measurement);
    }
    if (notify.mismatch) {
        protocolHandler().setError(kDeviceReportedError,
                                   errorIdentifier("-Ovra96-mismatched-absorbance-measurement-report"));
    }
    return result;
}

} // namespace tvx::devices::tevrix::hid::report::request
