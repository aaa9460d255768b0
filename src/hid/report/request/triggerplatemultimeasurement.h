#pragma once

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
#include "hid/report/request/triggerplatemeasurement.h"

namespace tvx::devices::tevrix::hid::report::request {

// Plate measurement over several filter sets: one trigger per filter set,
// all under one request id, answered by one page sequence that runs over
// every set. The caller hears once, after the device acknowledged every
// trigger and the final data is in, in whatever order those arrive.
//
// TriggerReport provides kId, kWells, kFlagsOffset and
// build(position, count, filterSet, integrationMs, flags, wells);
// PageReport provides kId and decode(report) with page, pageCount,
// filterSet, integration, duration, values, flags and progress.
template <typename TriggerReport, typename PageReport, std::size_t N, uint8_t Variant = 1>
class TriggerPlateMultiMeasurement : public RequestReport {
public:
    static_assert(TriggerReport::kWells == N);
    using PlateType = Plate<N>;

    struct Results {
        bool resultFlag = false;
        std::unordered_map<uint8_t, std::vector<PlateType>> filterSetPlates;
    };

    // The trigger's count of filter sets is one byte.
    static constexpr std::size_t kMaxFilterSets = std::numeric_limits<uint8_t>::max();

    TriggerPlateMultiMeasurement(ProtocolHandler &handler, std::string measurementName, std::string reportName,
                                 std::string mismatchErrorId)
        : RequestReport(handler, {TriggerReport::kId, PageReport::kId}), m_measurementName(std::move(measurementName)),
          m_reportName(std::move(reportName)), m_mismatchErrorId(std::move(mismatchErrorId))
    {
        setDataTimeout(PageReport::kId, std::chrono::seconds(110));
    }

    ~TriggerPlateMultiMeasurement() override = default;

    void measure(std::chrono::microseconds integration, const std::vector<uint8_t> &filterIndices, uint8_t flags,
                 const std::array<bool, N> &wells, OptionalResultCallback &&callback)
    {
        // The trigger carries 16 bits of milliseconds; a wrapped value would
        // make the device measure for another time than asked.
        const auto integrationMs = integration.count() / 1000;
        if (integration.count() < 0 || integrationMs > std::numeric_limits<uint16_t>::max()) {
            hidLog(HidLogLevel::Warning, "{} measurement refused: integration time {}us does not fit the trigger.",
                   m_measurementName, integration.count());
            callIfValid(callback, ReturnCode::Failed, std::any(), 0);
            return;
        }
        if (filterIndices.size() > kMaxFilterSets) {
            hidLog(HidLogLevel::Warning, "{} measurement refused: {} filter sets are more than a trigger can count.",
                   m_measurementName, filterIndices.size());
            callIfValid(callback, ReturnCode::Failed, std::any(), 0);
            return;
        }

        uint64_t generation = 0;
        std::optional<Dispatch> replaced;
        {
            std::lock_guard lock(m_mutex);
            replaced = takeParked();
            generation = ++m_generation;
            m_integrationTime = integration.count();
            m_cache.emplace();
            m_cache->filterIndices = filterIndices;
            m_pendingAcks = filterIndices.empty() ? 0 : filterIndices.size() - 1;
        }
        if (replaced) {
            replaced->call();
        }
        setDataTimeout(PageReport::kId,
                       plateMeasurementTimeout(integration, static_cast<uint64_t>(filterIndices.size()) * 480U));
        if (filterIndices.empty()) {
            hidLog(HidLogLevel::Error, "Measure called without indices list.");
            callIfValid(callback, ReturnCode::Failed, std::any(), 0);
            return;
        }

        hid_report_t trigger{};
        const auto count = static_cast<uint8_t>(filterIndices.size());
        uint32_t requestId = 0;
        for (std::size_t i = 0; i < filterIndices.size(); ++i) {
            trigger = TriggerReport::build(static_cast<uint8_t>(i), count, filterIndices[i],
                                           static_cast<uint16_t>(integrationMs), flags, wells);
            const bool last = i + 1 == filterIndices.size();
            std::vector<uint16_t> expected;
            OptionalResultCallback completion;
            if (last) {
                expected.push_back(PageReport::kId);
                completion = ResultCallback([this, generation, caller = std::move(callback)](
                                                ReturnCode code, const std::any &data, unsigned id) mutable {
                    onResult(generation, std::move(caller), code, data, id);
                });
            } else {
                completion = ResultCallback([this, generation](ReturnCode code, const std::any &, unsigned) {
                    onAcknowledged(generation, code);
                });
            }
            if (i == 0) {
                requestId = protocolHandler().sendReport(std::move(trigger), std::move(expected), std::move(completion));
            } else {
                protocolHandler().sendReport(requestId, std::move(trigger), std::move(expected), std::move(completion));
            }
        }
        // A reset that came while the triggers were queued would leave them
        // without a measurement to fill; they are cancelled so the caller
        // hears at once.
        bool overtaken = false;
        {
            std::lock_guard lock(m_mutex);
            overtaken = m_generation != generation;
        }
        if (overtaken) {
            protocolHandler().cancelRequest(requestId);
        }
    }

    void clearState() override
    {
        std::optional<Dispatch> replaced;
        {
            std::lock_guard lock(m_mutex);
            replaced = takeParked();
            ++m_generation;
            m_cache.reset();
            m_pendingAcks = 0;
        }
        if (replaced) {
            replaced->call();
        }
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
                m_cache->filterSetCaches.clear();
                m_cache->nextPage = 0;
                m_cache->sequenceError = false;
            }
            addReportToCache(page);
            if (static_cast<int>(page.page) < static_cast<int>(page.pageCount) - 1) {
                result.status = ProcessingStatus::Waiting;
            } else {
                result = handleLastReportInSequence(std::move(result), page, notify);
            }
        }
        if (final) {
            // Any later sending of the last trigger must ask for the
            // measurement the device already made, not a new one.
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
    struct FilterSetCache {
        RowPlates<N> finalPlates;
        RowPlates<N> previewPlates;
    };

    struct Cache {
        std::vector<uint8_t> filterIndices;
        std::unordered_map<uint8_t, FilterSetCache> filterSetCaches;
        bool resultFlag = false;
        int nextPage = 0;
        bool sequenceError = false;
        int resends = 0;
    };

    // A caller's callback with the answer it is to get, called once no lock is held.
    struct Dispatch {
        ResultCallback callback;
        ReturnCode code = ReturnCode::Success;
        std::any data;
        uint32_t requestId = 0;

        void call() const { callback(code, data, requestId); }
    };

    struct Notifications {
        std::optional<int> progress;
        std::optional<Results> preview;
        bool mismatch = false;

        void deliver(TriggerPlateMultiMeasurement &self)
        {
            if (preview) {
                self.m_previewReceivedCallbacks.call(*preview);
            }
            if (progress) {
                self.m_progressCallbacks.call(*progress);
            }
            if (mismatch) {
                self.protocolHandler().setError(kDeviceReportedError, self.m_mismatchErrorId);
            }
        }
    };

    

    void onAcknowledged(uint64_t generation, ReturnCode code)
    {
        std::optional<Dispatch> ready;
        {
            std::lock_guard lock(m_mutex);
            if (generation != m_generation) {
                return;
            }
            if (code != ReturnCode::Success && !m_firstError) {
                m_firstError = code;
            }
            if (m_pendingAcks > 0) {
                --m_pendingAcks;
            }
            ready = tryDispatchCallback();
        }
        if (ready) {
            ready->call();
        }
    }

    void onResult(uint64_t generation, OptionalResultCallback &&caller, ReturnCode code, const std::any &data,
                  unsigned requestId)
    {
        if (!caller || !*caller) {
            return;
        }
        std::optional<Dispatch> ready;
        {
            std::lock_guard lock(m_mutex);
            if (generation != m_generation) {
                // The measurement was replaced or cleared meanwhile; its caller
                // still gets exactly one answer.
                ready = Dispatch{std::move(*caller), ReturnCode::Cancelled, std::any(), requestId};
            } else {
                m_storedResult = data;
                m_storedCode = code;
                m_storedRequestId = requestId;
                m_storedCallback = std::move(caller);
                ready = tryDispatchCallback();
            }
        }
        if (ready) {
            ready->call();
        }
    }

    // Called with m_mutex held: the parked callback once nothing is outstanding.
    std::optional<Dispatch> tryDispatchCallback()
    {
        if (!m_storedCallback || !m_storedResult || m_pendingAcks != 0) {
            return std::nullopt;
        }
        Dispatch ready{std::move(*m_storedCallback), m_firstError.value_or(m_storedCode), std::move(*m_storedResult),
                       m_storedRequestId};
        m_storedCallback.reset();
        m_storedResult.reset();
        m_firstError.reset();
        return ready;
    }

    // Called with m_mutex held: a parked callback that is being replaced is
    // answered with Cancelled, so no caller is left without an answer.
    std::optional<Dispatch> takeParked()
    {
        std::optional<Dispatch> parked;
        if (m_storedCallback && *m_storedCallback) {
            parked = Dispatch{std::move(*m_storedCallback), ReturnCode::Cancelled, std::any(), m_storedRequestId};
        }
        m_storedCallback.reset();
        m_storedResult.reset();
        m_storedRequestId = 0;
        m_firstError.reset();
        return parked;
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
        const bool final = (page.flags & kPageFinalFlag) != 0;
        if (final) {
            if (m_cache->nextPage == page.page) {
                ++m_cache->nextPage;
            } else {
                hidLog(HidLogLevel::Info, "Got {} with unexpected sequence number.", m_reportName);
                m_cache->sequenceError = true;
            }
        }
        auto &filterSet = m_cache->filterSetCaches[page.filterSet];
        auto &plates = final ? filterSet.finalPlates : filterSet.previewPlates;
        if (!plates.append(page.values)) {
            hidLog(HidLogLevel::Warning, "Got more {} pages for filter set {} than a sequence can carry.",
                   m_reportName, page.filterSet);
            if (final) {
                m_cache->sequenceError = true;
            }
        }
        m_cache->resultFlag = (page.flags & kPageResultFlag) != 0;
    }

    Results collect(bool final) const
    {
        Results results{m_cache->resultFlag, {}};
        for (const auto &[index, filterSet] : m_cache->filterSetCaches) {
            results.filterSetPlates.emplace(index, (final ? filterSet.finalPlates : filterSet.previewPlates).plates());
        }
        return results;
    }

    // Called with m_mutex held and the cache engaged.
    ProcessingResult handleLastReportInSequence(ProcessingResult &&result, const PageReport &page,
                                                Notifications &notify)
    {
        auto &filterSet = m_cache->filterSetCaches[page.filterSet];
        if ((page.flags & kPageFinalFlag) == 0) {
            notify.preview = collect(false);
            filterSet.previewPlates.clear();
            notify.progress = page.progress;
            result.status = ProcessingStatus::Waiting;
            return std::move(result);
        }

        hidLog(HidLogLevel::Info, "{} measurement completed in {}s (filter set {})", m_measurementName,
               page.duration / 1000.0, page.filterSet);
        bool complete = true;
        for (const uint8_t index : m_cache->filterIndices) {
            complete = complete && m_cache->filterSetCaches.contains(index);
        }
        if (!complete) {
            std::string received;
            for (const auto &entry : m_cache->filterSetCaches) {
                received += fmt::format("; {}", entry.first);
            }
            const std::string text = fmt::format(
                "Got incompatible {} report: \n\tConfigured: Filter indices = {} \n\tReceived: Filter indices = {}",
                m_reportName, fmt::join(m_cache->filterIndices, ""), received);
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
            m_cache->filterSetCaches.clear();
            m_cache->sequenceError = false;
            m_cache->nextPage = 0;
            result.status = ProcessingStatus::Resend;
            return std::move(result);
        }
        notify.progress = 100;
        result.data = collect(true);
        m_cache.reset();
        result.status = ProcessingStatus::Finished;
        return std::move(result);
    }

    const std::string m_measurementName;
    const std::string m_reportName;
    const std::string m_mismatchErrorId;

    // Guards everything below up to the observers: measure runs on the task
    // worker, pages, completions and the engine's abort on the protocol thread.
    mutable std::mutex m_mutex;
    int64_t m_integrationTime = 0;
    std::optional<Cache> m_cache;
    uint64_t m_pendingAcks = 0;
    std::optional<std::any> m_storedResult;
    OptionalResultCallback m_storedCallback;
    ReturnCode m_storedCode = ReturnCode::Success;
    uint32_t m_storedRequestId = 0;
    std::optional<ReturnCode> m_firstError;
    // Counts measurements, so completions of a replaced one leave the state alone.
    uint64_t m_generation = 0;

    CallbackList<const Results &> m_previewReceivedCallbacks;
    CallbackList<int> m_progressCallbacks;
    MeasurementLineObservers m_measurementLineReceivedCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
