#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/callbacklist.h"
#include "hid/report/errorprefix.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/measurementlineobservers.h"
#include "hid/report/request/measurementplates.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Resends of one measurement after sequence errors; a device that keeps
// losing pages must not keep the caller waiting forever. The engine's retry
// count is the natural bound.
inline constexpr int kMaxMeasurementResends = 5;

inline constexpr uint8_t kPageFinalFlag = 0x01;
inline constexpr uint8_t kPageResultFlag = 0x08;
inline constexpr uint8_t kTriggerRepeatLastFlag = 0x01;

// Page timeout while a plate measurement runs: the device needs about five
// integration times per well, plus a margin for the plate transport.
inline std::chrono::seconds plateMeasurementTimeout(std::chrono::microseconds integration, uint64_t wellFactor)
{
    const auto micros = static_cast<uint64_t>(integration.count());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(micros * wellFactor / 1'000'000U + 30U));
}

// Luminescence measurement of a whole plate: one trigger, then pages of
// twelve values placed by page number, preview and final data kept apart,
// final pages order-checked and the integration time confirmed on the last.
//
// TriggerReport provides kId, kWells and build(integration, flags, wells);
// PageReport provides kId and decode(report) with page, pageCount,
// integration, duration, values, flags and progress.
template <typename TriggerReport, typename PageReport, std::size_t N, uint8_t Variant = 1>
class TriggerPlateMeasurement : public RequestReport {
public:
    static_assert(TriggerReport::kWells == N);
    using PlateType = Plate<N>;

    struct Results {
        bool resultFlag = false;
        std::vector<PlateType> plates;
    };

    TriggerPlateMeasurement(ProtocolHandler &handler, std::string measurementName, std::string reportName,
                            std::string mismatchErrorId)
        : RequestReport(handler, {TriggerReport::kId, PageReport::kId}), m_measurementName(std::move(measurementName)),
          m_reportName(std::move(reportName)), m_mismatchErrorId(std::move(mismatchErrorId))
    {
        setDataTimeout(PageReport::kId, std::chrono::seconds(110));
    }

    void measure(std::chrono::microseconds integration, uint8_t flags, const std::array<bool, N> &wells,
                 OptionalResultCallback &&callback)
    {
        // The trigger carries 32 bits of microseconds; a wrapped value would
        // make the device measure for another time than asked.
        if (integration.count() < 0 || integration.count() > std::numeric_limits<uint32_t>::max()) {
            hidLog(HidLogLevel::Warning, "{} measurement refused: integration time {}us does not fit the trigger.",
                   m_measurementName, integration.count());
            callIfValid(callback, ReturnCode::Failed, std::any(), 0);
            return;
        }
        uint64_t resets = 0;
        {
            std::lock_guard lock(m_mutex);
            m_integrationTime = integration.count();
            m_nextPage = 0;
            m_cache.emplace();
            resets = m_resets;
        }
        setDataTimeout(PageReport::kId, plateMeasurementTimeout(integration, 5U * N));
        const auto requestId = protocolHandler().sendReport(
            TriggerReport::build(static_cast<uint32_t>(integration.count()), flags, wells), {PageReport::kId},
            std::move(callback));
        cancelIfOvertaken(requestId, resets);
    }

    void clearState() override
    {
        std::lock_guard lock(m_mutex);
        m_cache.reset();
        ++m_resets;
    }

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
            if (!result.replyId || !m_cache) {
                hidLog(HidLogLevel::Debug, "Got unexpected {} report.", m_reportName);
                return ProcessingResult{ProcessingStatus::Finished, std::nullopt, std::nullopt, {}, ReturnCode::Success};
            }
            if (final && page.page == 0) {
                m_cache->finalPlates.clear();
                m_cache->previewPlates.clear();
                m_cache->sequenceError = false;
                m_nextPage = 0;
            }
            addReportToCache(page);
            if (static_cast<int>(page.page) < static_cast<int>(page.pageCount) - 1) {
                result.status = ProcessingStatus::Waiting;
            } else {
                result = handleLastReportInSequence(std::move(result), page, notify);
            }
        }
        if (final) {
            // Any later sending of this request, a retry or a resend, must ask
            // for the measurement the device already made, not a new one.
            auto stored = awaitingReplyQueue().report(*result.replyId);
            if (stored.id == TriggerReport::kId) {
                writeLe<uint8_t>(stored, TriggerReport::kFlagsOffset,
                                 static_cast<uint8_t>(readLe<uint8_t>(stored, TriggerReport::kFlagsOffset) |
                                                      kTriggerRepeatLastFlag));
                protocolHandler().updateReplyQueueReport(*result.replyId, std::move(stored));
            }
            setDataTimeout(PageReport::kId, std::chrono::seconds(5));
        }
        notify.deliver(*this);
        return result;
    }

    CallbackList<bool>::Token addFinalFlagCallback(std::function<void(bool)> &&callback)
    {
        return m_finalFlagCallbacks.add(std::move(callback));
    }
    CallbackList<const Results &>::Token addPreviewReceivedCallback(std::function<void(const Results &)> &&callback)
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

private:
    struct Cache {
        PagedPlates<N> finalPlates;
        PagedPlates<N> previewPlates;
        bool sequenceError = false;
        int resends = 0;
    };

    // What a page asks of the observers and the engine, done once the
    // class's lock is released.
    struct Notifications {
        std::optional<bool> finalFlag;
        std::optional<int> progress;
        std::optional<Results> preview;
        bool mismatch = false;

        void deliver(TriggerPlateMeasurement &self)
        {
            if (preview) {
                self.m_previewReceivedCallbacks.call(*preview);
            }
            if (finalFlag) {
                self.m_finalFlagCallbacks.call(*finalFlag);
            }
            if (progress) {
                self.m_progressCallbacks.call(*progress);
            }
            if (mismatch) {
                self.protocolHandler().setError(kDeviceReportedError, self.m_mismatchErrorId);
            }
        }
    };

    

    // A reset that came between engaging the cache and queueing the trigger
    // would leave the request without a measurement to fill; it is cancelled
    // so the caller is not left waiting for pages nobody takes.
    void cancelIfOvertaken(uint32_t requestId, uint64_t resets)
    {
        bool overtaken = false;
        {
            std::lock_guard lock(m_mutex);
            overtaken = m_resets != resets;
        }
        if (overtaken) {
            protocolHandler().cancelRequest(requestId);
        }
    }

    void logMeasurementsToDeviceLog(const PageReport &page)
    {
        const std::string line = fmt::format("{}", fmt::join(page.values, " "));
        hidDeviceLog(HidLogLevel::Debug, "{}", line);
        m_measurementLineReceivedCallbacks.call(line);
    }

    // Called with m_mutex held and the cache engaged.
    void addReportToCache(const PageReport &page)
    {
        if ((page.flags & kPageFinalFlag) != 0) {
            m_cache->finalPlates.place(page.page, page.values);
            if (m_nextPage == page.page) {
                ++m_nextPage;
            } else {
                hidLog(HidLogLevel::Info, "Got {} with unexpected sequence number.", m_reportName);
                m_cache->sequenceError = true;
            }
        } else {
            m_cache->previewPlates.place(page.page, page.values);
        }
    }

    // Called with m_mutex held and the cache engaged.
    ProcessingResult handleLastReportInSequence(ProcessingResult &&result, const PageReport &page,
                                                Notifications &notify)
    {
        const bool resultFlag = (page.flags & kPageResultFlag) != 0;
        if ((page.flags & kPageFinalFlag) == 0) {
            notify.preview = Results{resultFlag, m_cache->previewPlates.plates()};
            m_cache->previewPlates.clear();
            notify.progress = page.progress;
            result.status = ProcessingStatus::Waiting;
            return std::move(result);
        }

        hidLog(HidLogLevel::Info, "{} measurement completed in {}s", m_measurementName, page.duration / 1000.0);
        if (static_cast<int64_t>(page.integration) != m_integrationTime) {
            const std::string text = fmt::format(
                "Got incompatible {} report: \n\tConfigured: Integration time = {}us \n\tReceived: Integration time = {}us",
                m_reportName, m_integrationTime, page.integration);
            hidLog(HidLogLevel::Warning, "{}", text);
            hidDeviceLog(HidLogLevel::Warning, "{}", text);
            notify.mismatch = true;
            m_cache.reset();
            result.returnCode = ReturnCode::Failed;
            result.status = ProcessingStatus::Finished;
            return std::move(result);
        }
        if (m_cache->sequenceError) {
            if (m_cache->resends >= kMaxMeasurementResends) {
                hidLog(HidLogLevel::Error, "{} measurement failed: pages still lost after {} requests for them.",
                       m_measurementName, m_cache->resends);
                m_cache.reset();
                result.returnCode = ReturnCode::Failed;
                result.status = ProcessingStatus::Finished;
                return std::move(result);
            }
            hidLog(HidLogLevel::Error, "There was a sequence error. Requesting last measurement.");
            ++m_cache->resends;
            m_cache->finalPlates.clear();
            m_cache->previewPlates.clear();
            m_cache->sequenceError = false;
            m_nextPage = 0;
            result.status = ProcessingStatus::Resend;
            return std::move(result);
        }
        notify.finalFlag = resultFlag;
        notify.progress = 100;
        result.data = Results{resultFlag, m_cache->finalPlates.take()};
        m_cache.reset();
        result.status = ProcessingStatus::Finished;
        return std::move(result);
    }

    const std::string m_measurementName;
    const std::string m_reportName;
    const std::string m_mismatchErrorId;

    // Guards the measurement state: measure runs on the task worker while the
    // protocol thread takes pages and the engine's abort clears it.
    mutable std::mutex m_mutex;
    int64_t m_integrationTime = 0;
    uint32_t m_nextPage = 0;
    std::optional<Cache> m_cache;
    uint64_t m_resets = 0;

    CallbackList<bool> m_finalFlagCallbacks;
    CallbackList<const Results &> m_previewReceivedCallbacks;
    CallbackList<int> m_progressCallbacks;
    MeasurementLineObservers m_measurementLineReceivedCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
