#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hid/report/ownercallbacks.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

using AbsPlate = std::array<float, 96>;
// The optical density of the single-sample reader, or the plates of the 96-well reader.
using AbsMeasurementResult = std::variant<float, std::vector<AbsPlate>>;

// The absorbance trigger both absorbance readers share: it starts a
// measurement or calibrates one wavelength; the model class decodes the answer.
class AbsTriggerMeasurement : public RequestReport {
public:
    static constexpr char INTERFACE[] = "AbsTriggerMeasurement";

    // What the trigger's is_ref byte asks of the device.
    enum class TriggerKind : uint8_t {
        Measure = 0,
        OpenCalibrationRun = 1,
        ContinueCalibrationRun = 2,
    };

    static constexpr std::size_t kSignalOffset = 2;
    static constexpr std::size_t kReferenceOffset = 4;
    static constexpr std::size_t kIsRefOffset = 6;
    static constexpr std::size_t kFlagsOffset = 7;

    AbsTriggerMeasurement(ProtocolHandler &handler, const std::vector<uint16_t> &claimedReportIds);

    void clearState() override;

    virtual void measure(int16_t signal, int16_t reference, uint8_t flags, OptionalResultCallback &&callback);
    virtual void calibrate(int16_t signal, int16_t reference, uint8_t flags, OptionalResultCallback &&callback);
    virtual report_id expectedMeasurementResponse() const = 0;
    virtual report_id expectedCalibrationResponse() const = 0;

    void addMeasurementLineReceivedCallback(void *owner, std::function<void(const std::string &)> &&callback);
    void removeMeasurementLineReceivedCallback(void *owner);

    static hid_report_t buildTrigger(int16_t signal, int16_t reference, TriggerKind kind, uint8_t flags);

protected:
    // Makes `requestId` the request of the measurement in progress. The one it
    // replaces ends at once through the engine: its caller hears Cancelled,
    // and its request number stays out of use while others are free, as the
    // reader may still answer under it. Also ends the calibration run.
    // Answers the count of resets it was made under.
    uint64_t replaceMeasurementRequest(uint32_t requestId);
    // Sends the measurement trigger as request `requestId`.
    void sendMeasurement(uint32_t requestId, int16_t signal, int16_t reference, uint8_t flags,
                         OptionalResultCallback &&callback);
    // Whether the awaiting reply `replyId` belongs to the measurement in progress.
    bool answersMeasurement(const std::optional<int> &replyId) const;
    void notifyMeasurementLine(const std::string &line) const { m_measurementLineReceivedCallbacks.call(line); }

private:
    OwnerCallbacks<const std::string &> m_measurementLineReceivedCallbacks;
    // Guards the calibration run and the measurement's request: calibrate and
    // measure come from the task worker, replies, completions and the
    // engine's reset from the protocol thread.
    mutable std::mutex m_mutex;
    std::optional<int> m_lastCalibrationSignal;
    std::optional<uint32_t> m_measurementRequestId;
    // Counts the engine's resets, so a measurement whose request was made
    // before one and queued after it can tell.
    uint64_t m_resets = 0;
};

} // namespace tvx::devices::tevrix::hid::report::request
