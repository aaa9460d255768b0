#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include "hid/report/callbacklist.h"
#include "hid/report/request/abstriggermeasurement.h"

namespace tvx::devices::tevrix::hid::report::request {

// Absorbance measurement of the single-sample reader: each reading carries
// four light values from which the optical density is computed.
class Ovra1TriggerMeasurement : public AbsTriggerMeasurement {
public:
    struct Ovra1MeasuremetResult {
        float od = 0.0F;
        bool valid = false;
        int32_t signal = 0;
        int32_t reference = 0;
        int32_t signalZero = 0;
        int32_t referenceZero = 0;
        std::chrono::milliseconds duration{0};
        std::array<uint8_t, 8> raw{};
    };

    struct OpticalDensity {
        float od = 0.0F;
        bool valid = false;
    };

    explicit Ovra1TriggerMeasurement(ProtocolHandler &handler);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;
    report_id expectedMeasurementResponse() const override { return REPORT_ID_OVRASOLO_MEASUREMENT; }
    report_id expectedCalibrationResponse() const override { return REPORT_ID_STATUS; }

    CallbackList<Ovra1MeasuremetResult, bool>::Token
    addMeasurementReceivedCallback(std::function<void(Ovra1MeasuremetResult, bool)> &&callback);

    // -log10((signal / signal zero) / (reference / reference zero)); a ratio
    // below 1e-5 reads as 5 OD. A zero divisor makes the reading invalid and
    // its density NaN, so no caller can take it for a real value.
    static OpticalDensity opticalDensity(int32_t signal, int32_t reference, int32_t signalZero, int32_t referenceZero);

private:
    CallbackList<Ovra1MeasuremetResult, bool> m_measurementReceivedCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
