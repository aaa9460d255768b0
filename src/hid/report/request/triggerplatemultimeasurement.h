/*
 * Sends a burst of triggers and joins their separate answers into one call of the caller's
 * callback. Each trigger but the last completes in onAcknowledged(); the last one waits for the
 * pages and completes in onResult(), which parks the callback. Whichever of them comes last gets
 * it back from tryDispatchCallback(). Meanwhile the hooks used by PagedMeasurement gather pages
 * per filter set in m_cache. Callbacks run after m_mutex is released, and the generation keeps
 * answers to a replaced measurement from touching the current one.
 */
#pragma once

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hid/report/request/measurementplates.h"
#include "hid/report/request/pagedmeasurement.h"

namespace tvx::devices::tevrix::hid::report::request {

template <std::size_t N>
struct FilterSetResults {
    bool resultFlag = false;
    std::unordered_map<uint8_t, std::vector<Plate<N>>> filterSetPlates;
};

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
class TriggerPlateMultiMeasurement
    : public PagedMeasurement<TriggerPlateMultiMeasurement<TriggerReport, PageReport, N, Variant>, TriggerReport,
                              PageReport, FilterSetResults<N>> {
    using Base = PagedMeasurement<TriggerPlateMultiMeasurement, TriggerReport, PageReport, FilterSetResults<N>>;
    friend Base;

public:
    static_assert(TriggerReport::kWells == N);
    using PlateType = Plate<N>;
    using Results = FilterSetResults<N>;
    using ReturnCode = Report::ReturnCode;
    using ProcessingResult = RequestReport::ProcessingResult;

    // The trigger's count of filter sets is one byte.
    static constexpr std::size_t kMaxFilterSets = std::numeric_limits<uint8_t>::max();

    TriggerPlateMultiMeasurement(ProtocolHandler &handler, std::string measurementName, std::string reportName,
                                 std::string mismatchErrorId)
        : Base(handler, std::move(measurementName), std::move(reportName), std::move(mismatchErrorId))
    {
    }

    void measure(std::chrono::microseconds integration, const std::vector<uint8_t> &filterIndices, uint8_t flags,
                 const std::array<bool, N> &wells, OptionalResultCallback &&callback)
    {
        // The trigger carries 16 bits of milliseconds; a wrapped value would
        // make the device measure for another time than asked.
        const auto integrationMs = integration.count() / 1000;
        // The sign is tested on the microseconds because the division truncates toward zero and
        // would turn -500us into 0ms. Fractions are dropped: 1500us is sent as 1ms, and 65535999us
        // still fits as 65535ms while 65536000us is refused.
        if (integration.count() < 0 || integrationMs > std::numeric_limits<uint16_t>::max()) {
            refuse(callback, fmt::format("integration time {}us does not fit the trigger", integration.count()));
            return;
        }
        // With 256 sets the cast to the one-byte count below would give 0. Both refusals come
        // before replaceMeasurement, so a running measurement is left alone.
        if (filterIndices.size() > kMaxFilterSets) {
            refuse(callback, fmt::format("{} filter sets are more than a trigger can count", filterIndices.size()));
            return;
        }

        const uint32_t requestId = this->protocolHandler().newRequestId();
        std::optional<Dispatch> replaced;
        const uint64_t generation = this->replaceMeasurement(requestId, [&] {
            // Takes out the earlier caller in the same locked step that installs the new state, so
            // no stored result or error of the old measurement leaks into this one.
            replaced = takeParked();
            m_integrationTime = integration.count();
            m_cache.emplace();
            m_cache->filterIndices = filterIndices;
            // The last trigger is not counted because its answer arrives through onResult(): three
            // filter sets leave 2 acknowledgements to wait for, one leaves 0. The test for an
            // empty list keeps 0 - 1 from wrapping.
            m_pendingAcks = filterIndices.empty() ? 0 : filterIndices.size() - 1;
        });
        // Called with the mutex released, since the callback may start a new measurement, which
        // needs it again.
        if (replaced) {
            replaced->call();
        }
        this->setDataTimeout(PageReport::kId,
                             plateMeasurementTimeout(integration, static_cast<uint64_t>(filterIndices.size()) * 480U));
        // By now an earlier measurement has already been replaced. No trigger goes out, and the
        // caller hears Failed with request id 0.
        if (filterIndices.empty()) {
            hidLog(HidLogLevel::Error, "Measure called without indices list.");
            RequestReport::callIfValid(callback, ReturnCode::Failed, std::any(), 0);
            return;
        }

        const auto count = static_cast<uint8_t>(filterIndices.size());
        for (std::size_t i = 0; i < filterIndices.size(); ++i) {
            auto trigger = TriggerReport::build(static_cast<uint8_t>(i), count, filterIndices[i],
                                                static_cast<uint16_t>(integrationMs), flags, wells);
            const bool last = i + 1 == filterIndices.size();
            std::vector<uint16_t> expected;
            OptionalResultCallback completion;
            // Only the last trigger names the page report, so the page data completes that one
            // alone. For the indices 4, 7, 9 the triggers carry positions 0, 1, 2 and a count of
            // 3, and the one for 9 takes the caller's callback. The move happens in that final
            // round only, so the callback is not used after it.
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
            this->protocolHandler().sendReport(requestId, std::move(trigger), std::move(expected),
                                               std::move(completion));
        }
        this->cancelIfOvertaken(requestId, generation);
    }

    void clearState() override
    {
        std::optional<Dispatch> replaced;
        {
            std::lock_guard lock(this->m_mutex);
            // A parked callback has no completion left to come and must be answered from here.
            // Callbacks still travelling with their request are answered by onResult(), which sees
            // the raised generation.
            replaced = takeParked();
            ++this->m_generation;
            m_cache.reset();
            m_pendingAcks = 0;
        }
        if (replaced) {
            replaced->call();
        }
    }

private:
    // Pages are appended in order of arrival, without their number: the numbering runs over all
    // filter sets and so gives no position within one of them.
    struct FilterSetCache {
        RowPlates<N> finalPlates;
        RowPlates<N> previewPlates;
    };

    struct Cache {
        // The sets asked for, kept to check at the end that each of them has an entry in
        // filterSetCaches.
        std::vector<uint8_t> filterIndices;
        std::unordered_map<uint8_t, FilterSetCache> filterSetCaches;
        bool resultFlag = false;
        PageSequence sequence;
    };

    // A caller's callback with the answer it is to get, called once no lock is held.
    struct Dispatch {
        ResultCallback callback;
        ReturnCode code = ReturnCode::Success;
        std::any data;
        uint32_t requestId = 0;

        void call() const { callback(code, data, requestId); }
    };

    using Notifications = typename Base::Notifications;

    void refuse(const OptionalResultCallback &callback, const std::string &why)
    {
        hidLog(HidLogLevel::Warning, "{} measurement refused: {}.", this->m_measurementName, why);
        RequestReport::callIfValid(callback, ReturnCode::Failed, std::any(), 0);
    }

    void onAcknowledged(uint64_t generation, ReturnCode code)
    {
        std::optional<Dispatch> ready;
        {
            std::lock_guard lock(this->m_mutex);
            // A late acknowledgement of a replaced measurement would otherwise lower the new count
            // and release the new caller too early.
            if (generation != this->m_generation) {
                return;
            }
            // The first failure is kept and later ones are ignored. A failed trigger still counts
            // as answered, so the caller is not left waiting for it.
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
        // With no caller to answer, nothing is parked and the result is dropped.
        if (!caller || !*caller) {
            return;
        }
        std::optional<Dispatch> ready;
        {
            std::lock_guard lock(this->m_mutex);
            if (generation != this->m_generation) {
                // The measurement was replaced or cleared meanwhile; its caller
                // still gets exactly one answer, the engine's own when the
                // request failed (a reader given up on clears the class before
                // the request's Timeout arrives), and no data of a measurement
                // that no longer runs.
                const ReturnCode answer = code == ReturnCode::Success ? ReturnCode::Cancelled : code;
                ready = Dispatch{std::move(*caller), answer, std::any(), requestId};
            } else {
                // Stored on failure as well: an empty std::any still makes the optional hold a
                // value, so tryDispatchCallback() can tell a result without data from no result
                // yet.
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
        // A trigger's error outranks the code of the page data: if one acknowledgement failed and
        // the pages came in with Success, the caller gets the trigger's error together with the
        // data.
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
        // m_pendingAcks is not touched here; measure() and clearState() set it themselves under
        // the same lock.
        m_storedCallback.reset();
        m_storedResult.reset();
        m_storedRequestId = 0;
        m_firstError.reset();
        return parked;
    }

    bool measuring() const { return m_cache.has_value(); }

    // Drops the pages of every set, previews included, but keeps filterIndices, so the
    // completeness check still knows what was asked for.
    void restartFinalData()
    {
        m_cache->filterSetCaches.clear();
        m_cache->sequence.restart();
    }

    void addReportToCache(const PageReport &page)
    {
        const bool final = (page.flags & kPageFinalFlag) != 0;
        // The short circuit keeps preview pages away from accept(), so they cannot upset the order
        // check of the final ones.
        if (final && !m_cache->sequence.accept(page.page)) {
            hidLog(HidLogLevel::Info, "Got {} with unexpected sequence number.", this->m_reportName);
        }
        // The first page of a set creates its entry, even for a set that was not asked for.
        auto &filterSet = m_cache->filterSetCaches[page.filterSet];
        auto &plates = final ? filterSet.finalPlates : filterSet.previewPlates;
        if (!plates.append(page.values)) {
            hidLog(HidLogLevel::Warning, "Got more {} pages for filter set {} than a sequence can carry.",
                   this->m_reportName, page.filterSet);
            // A final page that could not be appended means lost values, so the sequence is marked
            // broken and the result is not reported as a success. A lost preview page costs only a
            // preview.
            if (final) {
                m_cache->sequence.markBroken();
            }
        }
        // Each page overwrites the flag, so the latest one decides, whichever filter set it
        // belongs to.
        m_cache->resultFlag = (page.flags & kPageResultFlag) != 0;
    }

    // Copies the plates and leaves the cache as it was, so a preview can be reported while the
    // measurement goes on.
    Results collect(bool final) const
    {
        Results results{m_cache->resultFlag, {}};
        for (const auto &[index, filterSet] : m_cache->filterSetCaches) {
            results.filterSetPlates.emplace(index, (final ? filterSet.finalPlates : filterSet.previewPlates).plates());
        }
        return results;
    }

    ProcessingResult handleLastReportInSequence(ProcessingResult &&result, const PageReport &page,
                                                Notifications &notify)
    {
        auto &filterSet = m_cache->filterSetCaches[page.filterSet];
        if ((page.flags & kPageFinalFlag) == 0) {
            // The preview covers every set seen so far, but only the set of this page is emptied
            // afterwards; the others keep their plates and show up again in the next preview. The
            // copy must come before the clearing.
            notify.preview = collect(false);
            filterSet.previewPlates.clear();
            notify.progress = page.progress;
            result.status = ProcessingStatus::Waiting;
            return std::move(result);
        }

        hidLog(HidLogLevel::Info, "{} measurement completed in {}s (filter set {})", this->m_measurementName,
               page.duration / 1000.0, page.filterSet);
        bool complete = true;
        // Only missing sets count: with 2 and 5 asked for, entries for 2, 5 and 7 pass, while 2
        // and 7 are a mismatch. This comes before the order check, so a missing set ends in Failed
        // even if the sequence is broken too.
        for (const uint8_t index : m_cache->filterIndices) {
            complete = complete && m_cache->filterSetCaches.contains(index);
        }
        if (!complete) {
            std::string received;
            for (const auto &entry : m_cache->filterSetCaches) {
                received += fmt::format("; {}", entry.first);
            }
            logIncompatible(fmt::format(
                "Got incompatible {} report: \n\tConfigured: Filter indices = {} \n\tReceived: Filter indices = {}",
                this->m_reportName, fmt::join(m_cache->filterIndices, ""), received));
            notify.mismatch = true;
            m_cache.reset();
            return finish(std::move(result), ReturnCode::Failed);
        }
        if (m_cache->sequence.broken()) {
            return resendOrFail(std::move(result), m_cache, this->m_measurementName,
                                [](Cache &cache) { cache.filterSetCaches.clear(); });
        }
        notify.progress = 100;
        // Collected before the reset, which destroys the plates and makes measuring() false.
        result.data = collect(true);
        m_cache.reset();
        return finish(std::move(result));
    }

    int64_t m_integrationTime = 0;
    std::optional<Cache> m_cache;
    // Acknowledgements still awaited from all triggers but the last; the caller's callback stays
    // parked until this is 0.
    uint64_t m_pendingAcks = 0;
    std::optional<std::any> m_storedResult;
    OptionalResultCallback m_storedCallback;
    ReturnCode m_storedCode = ReturnCode::Success;
    uint32_t m_storedRequestId = 0;
    // Holds a failure from onAcknowledged() until the dispatch, or until takeParked() discards it.
    std::optional<ReturnCode> m_firstError;
};

} // namespace tvx::devices::tevrix::hid::report::request
