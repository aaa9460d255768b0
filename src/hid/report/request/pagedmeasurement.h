#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/callbacklist.h"
#include "hid/report/errorprefix.h"
#include "hid/report/logging.h"
#include "hid/report/ownercallbacks.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Requests for the pages again within one measurement; a device that keeps
// losing pages must not keep the caller waiting forever. The engine's retry
// count is the natural bound.
inline constexpr int kMaxMeasurementResends = 5;

inline constexpr uint8_t kPageFinalFlag = 0x01;
inline constexpr uint8_t kPageResultFlag = 0x08;
inline constexpr uint8_t kTriggerRepeatLastFlag = 0x01;

// Page timeout while a plate measurement runs: the device needs a few
// integration times per well, plus a margin for the plate transport.
inline std::chrono::seconds plateMeasurementTimeout(std::chrono::microseconds integration, uint64_t wellFactor)
{
    const auto micros = static_cast<uint64_t>(integration.count());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(micros * wellFactor / 1'000'000U + 30U));
}

// Order check of the final pages of a measurement, with its budget of
// requests for the pages again.
class PageSequence {
public:

    // False, and the sequence marked broken, when the page is not the next one.
    bool accept(uint32_t page)
    {
        if (page != m_next) {
            m_broken = true;
            return false;
        }
        ++m_next;
        return true;
    }

    void markBroken() { m_broken = true; }

    void restart()
    {
        m_next = 0;
        m_broken = false;
    }

    bool broken() const { return m_broken; }

    // At the last page of a broken sequence: true, and the sequence restarted,
    // while the device may be asked for the pages again; false once the
    // budget is spent. Logs either way.
    bool tryResend(std::string_view measurementName)
    {
        if (m_resends >= kMaxMeasurementResends) {
            hidLog(HidLogLevel::Error, "{} measurement failed: pages still lost after {} requests for them.",
                   measurementName, m_resends);
            return false;
        }
        hidLog(HidLogLevel::Error, "There was a sequence error. Requesting last measurement.");
        ++m_resends;
        restart();
        return true;
    }

private:
    uint32_t m_next = 0;
    bool m_broken = false;
    int m_resends = 0;
};

// Sets a flag bit of the request stored for an awaiting reply, so that any
// later sending of it, a retry or a resend, asks the device for the
// measurement it already made instead of a new one.
inline void patchStoredTrigger(RequestReport &report, int replyId, uint16_t triggerId, std::size_t flagsOffset,
                               uint8_t bit)
{
    auto stored = report.awaitingReplyQueue().report(replyId);
    if (stored.id != triggerId) {
        return;
    }
    writeLe<uint8_t>(stored, flagsOffset, static_cast<uint8_t>(readLe<uint8_t>(stored, flagsOffset) | bit));
    report.protocolHandler().updateReplyQueueReport(replyId, std::move(stored));
}

// A reset that came between engaging a measurement's state and queueing its
// trigger would leave the request without a measurement to fill; it is
// cancelled so the caller hears at once.
inline void cancelIfOvertaken(ProtocolHandler &handler, std::mutex &mutex, const uint64_t &generation, uint64_t seen,
                              uint32_t requestId)
{
    bool overtaken = false;
    {
        std::lock_guard lock(mutex);
        overtaken = generation != seen;
    }
    if (overtaken) {
        handler.cancelRequest(requestId);
    }
}

// The incompatible-page warning goes to the library's log and the device log.
inline void logIncompatible(const std::string &text)
{
    hidLog(HidLogLevel::Warning, "{}", text);
    hidDeviceLog(HidLogLevel::Warning, "{}", text);
}

inline RequestReport::ProcessingResult finish(RequestReport::ProcessingResult &&result,
                                              Report::ReturnCode code = Report::ReturnCode::Success)
{
    result.returnCode = code;
    result.status = ProcessingStatus::Finished;
    return std::move(result);
}

// At the last page of a broken sequence: asks the device for the pages again
// while the budget lasts, with the cache's data emptied, and ends the
// measurement Failed once it is spent.
template <typename Cache, typename ClearData>
RequestReport::ProcessingResult resendOrFail(RequestReport::ProcessingResult &&result, std::optional<Cache> &cache,
                                             std::string_view measurementName, ClearData clearData)
{
    if (!cache->sequence.tryResend(measurementName)) {
        cache.reset();
        return finish(std::move(result), Report::ReturnCode::Failed);
    }
    clearData(*cache);
    result.status = ProcessingStatus::Resend;
    return std::move(result);
}

// The page flow the plate measurements share: one trigger per request,
// answered by pages of twelve values that are logged, taken while a
// measurement runs, and completed at the last page of a sequence. Derived
// supplies measuring(), restartFinalData(), addReportToCache(page) and
// handleLastReportInSequence(result, page, notify), all called with m_mutex
// held, and may supply deliverFinalFlag(bool).
template <typename Derived, typename TriggerReport, typename PageReport, typename Results>
class PagedMeasurement : public RequestReport {
public:
    ProcessingResult processIncomingReply(const hid_report_t &report) override
    {
        ProcessingResult result;
        if (report.id != PageReport::kId) {
            return result;
        }
        const auto page = PageReport::decode(report);
        result.replyId =
            awaitingReplyQueue().replyIdForRequestInfoId(report, AwaitingReplyQueue::AckStatus::Acknowledged);
        logMeasurementsToDeviceLog(page);

        const bool final = (page.flags & kPageFinalFlag) != 0;
        Notifications notify;
        {
            std::lock_guard lock(m_mutex);
            // Pages count only for the request of the measurement in progress,
            // never for one it replaced.
            if (!result.replyId || !derived().measuring() ||
                awaitingReplyQueue().requestIdForReplyId(*result.replyId) != m_requestId) {
                hidLog(HidLogLevel::Debug, "Got unexpected {} report.", m_reportName);
                return ProcessingResult{ProcessingStatus::Finished, std::nullopt, std::nullopt, {}, ReturnCode::Success};
            }
            if (final && page.page == 0) {
                derived().restartFinalData();
            }
            derived().addReportToCache(page);
            if (static_cast<int>(page.page) < static_cast<int>(page.pageCount) - 1) {
                result.status = ProcessingStatus::Waiting;
            } else {
                result = derived().handleLastReportInSequence(std::move(result), page, notify);
            }
        }
        if (final) {
            patchStoredTrigger(*this, *result.replyId, TriggerReport::kId, TriggerReport::kFlagsOffset,
                               kTriggerRepeatLastFlag);
            // Once final data flows, each further page must follow soon.
            setDataTimeout(PageReport::kId, std::chrono::seconds(5));
        }
        deliver(notify);
        return result;
    }

    typename CallbackList<const Results &>::Token addPreviewReceivedCallback(std::function<void(const Results &)> &&callback)
    {
        return m_previewReceivedCallbacks.add(std::move(callback));
    }
    CallbackList<int>::Token addProgressCallback(std::function<void(int)> &&callback)
    {
        return m_progressCallbacks.add(std::move(callback));
    }
    void addMeasurementLineReceivedCallback(void *owner, std::function<void(const std::string &)> &&callback)
    {
        m_measurementLineReceivedCallbacks.add(owner, std::move(callback));
    }
    void removeMeasurementLineReceivedCallback(void *owner) { m_measurementLineReceivedCallbacks.remove(owner); }

protected:
    // What a page asks of the observers and the engine, done once m_mutex is released.
    struct Notifications {
        std::optional<bool> finalFlag;
        std::optional<int> progress;
        std::optional<Results> preview;
        bool mismatch = false;
    };

    PagedMeasurement(ProtocolHandler &handler, std::string measurementName, std::string reportName,
                     std::string mismatchErrorId)
        : RequestReport(handler, {TriggerReport::kId, PageReport::kId}), m_measurementName(std::move(measurementName)),
          m_reportName(std::move(reportName)), m_mismatchErrorId(std::move(mismatchErrorId))
    {
        setDataTimeout(PageReport::kId, std::chrono::seconds(110));
    }

    void cancelIfOvertaken(uint32_t requestId, uint64_t seen)
    {
        request::cancelIfOvertaken(protocolHandler(), m_mutex, m_generation, seen, requestId);
    }

    // Starts a measurement as request `requestId`: with m_mutex held, `begin`
    // engages Derived's state for it. Answers the generation it runs under.
    // The measurement it replaces ends at once through the engine: its caller
    // hears Cancelled, and its request number stays out of use while others
    // are free, as the reader may still answer under it.
    template <typename Begin>
    uint64_t replaceMeasurement(uint32_t requestId, Begin &&begin)
    {
        std::optional<uint32_t> earlier;
        uint64_t generation = 0;
        {
            std::lock_guard lock(m_mutex);
            // Cancelling a request that already ended changes nothing.
            earlier = std::exchange(m_requestId, requestId);
            generation = ++m_generation;
            std::forward<Begin>(begin)();
        }
        if (earlier) {
            protocolHandler().cancelRequest(*earlier);
        }
        return generation;
    }

    const std::string m_measurementName;
    const std::string m_reportName;
    const std::string m_mismatchErrorId;
    // Guards the measurement state of Derived: measure runs on the task
    // worker, pages, completions and the engine's reset on the protocol thread.
    mutable std::mutex m_mutex;
    // Counts measurements and resets, so work for a replaced one can tell.
    uint64_t m_generation = 0;
    // The request of the latest measurement: the one whose pages count.
    std::optional<uint32_t> m_requestId;

private:
    Derived &derived() { return static_cast<Derived &>(*this); }

    void logMeasurementsToDeviceLog(const PageReport &page)
    {
        const std::string line = fmt::format("{}", fmt::join(page.values, " "));
        hidDeviceLog(HidLogLevel::Debug, "{}", line);
        m_measurementLineReceivedCallbacks.call(line);
    }

    void deliver(const Notifications &notify)
    {
        if (notify.preview) {
            m_previewReceivedCallbacks.call(*notify.preview);
        }
        if constexpr (requires(Derived &d) { d.deliverFinalFlag(true); }) {
            if (notify.finalFlag) {
                derived().deliverFinalFlag(*notify.finalFlag);
            }
        }
        if (notify.progress) {
            m_progressCallbacks.call(*notify.progress);
        }
        if (notify.mismatch) {
            protocolHandler().setError(kDeviceReportedError, m_mismatchErrorId);
        }
    }

    CallbackList<const Results &> m_previewReceivedCallbacks;
    CallbackList<int> m_progressCallbacks;
    OwnerCallbacks<const std::string &> m_measurementLineReceivedCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
