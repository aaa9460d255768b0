#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "hid/report/callbacklist.h"
#include "hid/report/request/abstriggermeasurement.h"
#include "hid/report/request/measurementplates.h"
#include "hid/report/request/pagedmeasurement.h"

namespace tvx::devices::tevrix::hid::report::request {

// One page of the 96-well absorbance reader: one plate row of twelve wells.
struct ovra96_measurement_in_t {
    static constexpr report_id kId = REPORT_ID_OVRA96_MEASUREMENT;
    static constexpr uint8_t kFinal = 0x01;
    static constexpr uint8_t kPreview = 0x02;
    static constexpr uint8_t kRestart = 0x08;
    static constexpr uint8_t kFinishedWithoutData = 0x10;

    uint8_t page = 0;
    uint8_t pageCount = 0;
    int16_t sig = 0;
    int16_t ref = 0;
    uint32_t duration = 0;
    PageValues values{};
    uint8_t flags = 0;
    uint8_t progress = 0;

    static ovra96_measurement_in_t decode(const hid_report_t &report);
};

// The state of one 96-well measurement in progress.
struct Ovra96Cache {
    uint32_t requestId = 0; // the request the measurement's pages answer
    int signal = 0;
    int reference = 0;
    PageSequence sequence;
    PagedPlates<96> finalPlates;
    PagedPlates<96> previewPlates;
};

// Absorbance measurement of the 96-well reader: pages assembled into plates,
// final pages order-checked, the wavelengths confirmed on the last page.
class Ovra96TriggerMeasurement : public AbsTriggerMeasurement {
public:
    using PlatesCallback = std::function<void(const std::vector<AbsPlate> &)>;

    explicit Ovra96TriggerMeasurement(ProtocolHandler &handler);

    void measure(int16_t signal, int16_t reference, uint8_t flags, OptionalResultCallback &&callback) override;
    void calibrate(int16_t signal, int16_t reference, uint8_t flags, OptionalResultCallback &&callback) override;
    void clearState() override;
    ProcessingResult processIncomingReply(const hid_report_t &report) override;
    report_id expectedMeasurementResponse() const override { return REPORT_ID_OVRA96_MEASUREMENT; }
    report_id expectedCalibrationResponse() const override { return REPORT_ID_OVRA96_MEASUREMENT; }

    CallbackList<const std::vector<AbsPlate> &>::Token addMeasurementReceivedCallback(PlatesCallback &&callback);
    CallbackList<const std::vector<AbsPlate> &>::Token addPreviewReceivedCallback(PlatesCallback &&callback);

private:
    // What a page asks of the observers and the engine, done once the lock is released.
    struct Notifications {
        std::optional<std::vector<AbsPlate>> measurement;
        std::optional<std::vector<AbsPlate>> preview;
        bool mismatch = false;
    };

    void log96MeasurementsToDeviceLog(const ovra96_measurement_in_t &page);
    // The three below run with m_mutex held and the cache engaged.
    void addReportToCache(const ovra96_measurement_in_t &page);
    ProcessingResult handleLastReportInSequence(ProcessingResult &&result, const ovra96_measurement_in_t &page,
                                                Notifications &notify);
    void resetCacheForLastMeasurement();
    void prepareQueueForTimeout(int replyId);

    // Guards the cache: measure replaces it on the task worker while the
    // protocol thread fills it and the engine's abort clears it.
    std::mutex m_mutex;
    std::optional<Ovra96Cache> m_cache;
    // Counts resets, so a measure overtaken by one can tell.
    uint64_t m_resets = 0;
    CallbackList<const std::vector<AbsPlate> &> m_measurementReceivedCallbacks;
    CallbackList<const std::vector<AbsPlate> &> m_previewReceivedCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
