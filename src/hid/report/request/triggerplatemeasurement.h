/*
 * Runs one plate measurement at a time: measure() installs a fresh cache and sends the trigger,
 * and the page reports that follow are gathered until the last final page turns them into a
 * result. PagedMeasurement drives the page handling through the private hooks here. Apart from
 * measuring(), the hooks that work on m_cache dereference it unchecked, so they rely on a
 * measurement being under way.
 */
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hid/report/request/measurementplates.h"
#include "hid/report/request/pagedmeasurement.h"

namespace tvx::devices::tevrix::hid::report::request {

template <std::size_t N>
struct PlateResults {
    // Taken from the flags of the page that closes a sequence, not combined over its pages.
    bool resultFlag = false;
    std::vector<Plate<N>> plates;
};

// Luminescence measurement of a whole plate: one trigger, then pages of
// twelve values placed by page number, preview and final data kept apart,
// final pages order-checked and the integration time confirmed on the last.
//
// TriggerReport provides kId, kWells, kFlagsOffset and
// build(integration, flags, wells); PageReport provides kId and
// decode(report) with page, pageCount, integration, duration, values, flags
// and progress.
template <typename TriggerReport, typename PageReport, std::size_t N, uint8_t Variant = 1>
class TriggerPlateMeasurement
    : public PagedMeasurement<TriggerPlateMeasurement<TriggerReport, PageReport, N, Variant>, TriggerReport, PageReport,
                              PlateResults<N>> {
    using Base = PagedMeasurement<TriggerPlateMeasurement, TriggerReport, PageReport, PlateResults<N>>;
    friend Base;

public:
    // The wells array handed to build() has N entries, so a trigger made for another plate size
    // must not compile.
    static_assert(TriggerReport::kWells == N);
    using PlateType = Plate<N>;
    using Results = PlateResults<N>;
    using ReturnCode = Report::ReturnCode;
    using ProcessingResult = RequestReport::ProcessingResult;

    TriggerPlateMeasurement(ProtocolHandler &handler, std::string measurementName, std::string reportName,
                            std::string mismatchErrorId)
        : Base(handler, std::move(measurementName), std::move(reportName), std::move(mismatchErrorId))
    {
    }

    void measure(std::chrono::microseconds integration, uint8_t flags, const std::array<bool, N> &wells,
                 OptionalResultCallback &&callback)
    {
        // The trigger carries 32 bits of microseconds; a wrapped value would
        // make the device measure for another time than asked.
        if (integration.count() < 0 || integration.count() > std::numeric_limits<uint32_t>::max()) {
            // Refused before replaceMeasurement, so a measurement already running keeps its cache.
            // The largest time accepted is 4294967295us, about 71 minutes; one more would wrap to
            // 0.
            hidLog(HidLogLevel::Warning, "{} measurement refused: integration time {}us does not fit the trigger.",
                   this->m_measurementName, integration.count());
            RequestReport::callIfValid(callback, ReturnCode::Failed, std::any(), 0);
            return;
        }
        const uint32_t requestId = this->protocolHandler().newRequestId();
        // The cache has to be in place before the trigger goes out, or a quick first page would
        // find measuring() false. Emplacing it also destroys whatever pages the replaced
        // measurement had gathered.
        const uint64_t generation = this->replaceMeasurement(requestId, [&] {
            m_integrationTime = integration.count();
            m_cache.emplace();
        });
        this->setDataTimeout(PageReport::kId, plateMeasurementTimeout(integration, 5U * N));
        this->protocolHandler().sendReport(requestId,
                                           TriggerReport::build(static_cast<uint32_t>(integration.count()), flags, wells),
                                           {PageReport::kId}, std::move(callback));
        // Another thread may call measure() or clearState() after the generation was taken and
        // before the report was sent; passing that generation lets the overtaken request be
        // recognised.
        this->cancelIfOvertaken(requestId, generation);
    }

    void clearState() override
    {
        std::lock_guard lock(this->m_mutex);
        m_cache.reset();
        ++this->m_generation;
    }

    CallbackList<bool>::Token addFinalFlagCallback(std::function<void(bool)> &&callback)
    {
        return m_finalFlagCallbacks.add(std::move(callback));
    }

private:
    struct Cache {
        PagedPlates<N> finalPlates;
        PagedPlates<N> previewPlates;
        PageSequence sequence;
    };
    using Notifications = typename Base::Notifications;

    bool measuring() const { return m_cache.has_value(); }

    // Starts the data over within the same measurement: the cache object stays, so measuring()
    // remains true and m_integrationTime still applies.
    void restartFinalData()
    {
        m_cache->finalPlates.clear();
        m_cache->previewPlates.clear();
        m_cache->sequence.restart();
    }

    void addReportToCache(const PageReport &page)
    {
        if ((page.flags & kPageFinalFlag) != 0) {
            // A final page is stored even when the sequence refuses its number. The refusal is
            // only logged here; the last page decides with sequence.broken().
            m_cache->finalPlates.place(page.page, page.values);
            if (!m_cache->sequence.accept(page.page)) {
                hidLog(HidLogLevel::Info, "Got {} with unexpected sequence number.", this->m_reportName);
            }
        } else {
            m_cache->previewPlates.place(page.page, page.values);
        }
    }

    // A closing preview page leaves the measurement running with Waiting. A closing final page
    // ends in a mismatch, in resendOrFail() or in success. News for observers is written into
    // notify and not called from here.
    ProcessingResult handleLastReportInSequence(ProcessingResult &&result, const PageReport &page,
                                                Notifications &notify)
    {
        const bool resultFlag = (page.flags & kPageResultFlag) != 0;
        if ((page.flags & kPageFinalFlag) == 0) {
            notify.preview = Results{resultFlag, m_cache->previewPlates.take()};
            notify.progress = page.progress;
            result.status = ProcessingStatus::Waiting;
            return std::move(result);
        }

        hidLog(HidLogLevel::Info, "{} measurement completed in {}s", this->m_measurementName, page.duration / 1000.0);
        // Tested before the page order, so a wrong integration time fails at once and never
        // reaches resendOrFail(). The match is exact: 100000us asked and 100001us received is a
        // mismatch.
        if (static_cast<int64_t>(page.integration) != m_integrationTime) {
            logIncompatible(fmt::format(
                "Got incompatible {} report: \n\tConfigured: Integration time = {}us \n\tReceived: Integration time = {}us",
                this->m_reportName, m_integrationTime, page.integration));
            notify.mismatch = true;
            m_cache.reset();
            return finish(std::move(result), ReturnCode::Failed);
        }
        if (m_cache->sequence.broken()) {
            // Both stores are emptied so that values of the broken run cannot fill gaps in a later
            // one.
            return resendOrFail(std::move(result), m_cache, this->m_measurementName, [](Cache &cache) {
                cache.finalPlates.clear();
                cache.previewPlates.clear();
            });
        }
        notify.finalFlag = resultFlag;
        notify.progress = 100;
        // The plates must be taken before the reset below destroys the cache that holds them.
        result.data = Results{resultFlag, m_cache->finalPlates.take()};
        m_cache.reset();
        return finish(std::move(result));
    }

    void deliverFinalFlag(bool flag) { m_finalFlagCallbacks.call(flag); }

    // Microseconds as asked for. It outlives the cache and has a meaning only while m_cache is
    // set.
    int64_t m_integrationTime = 0;
    std::optional<Cache> m_cache;
    CallbackList<bool> m_finalFlagCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
