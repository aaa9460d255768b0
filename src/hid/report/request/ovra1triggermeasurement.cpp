/*
 * Turns each reading of the single-sample reader into an optical density and passes it on.
 * processIncomingReply() decodes the report, computes the density, logs it and calls the observers
 * before it completes the result, so observers also see transient, invalid and unrequested
 * readings. A final reading yields the measurement's result; any other leaves the status at
 * waiting.
 */
#include "hid/report/request/ovra1triggermeasurement.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/logging.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

// Tested as a single bit, so other flags in the same byte do not matter.
constexpr uint8_t kFinalReading = 0x01;

struct ovrasolo_measurement_in_t {
    int32_t sig = 0;
    int32_t ref = 0;
    int32_t sig0 = 0;
    int32_t ref0 = 0;
    uint32_t duration = 0;
    uint16_t nm = 0;
    uint8_t flags = 0;
    std::array<uint32_t, 4> rawData{};

    static ovrasolo_measurement_in_t decode(const hid_report_t &report)
    {
        ovrasolo_measurement_in_t reading;
        reading.sig = readLe<int32_t>(report, 2);
        reading.ref = readLe<int32_t>(report, 6);
        reading.sig0 = readLe<int32_t>(report, 10);
        reading.ref0 = readLe<int32_t>(report, 14);
        reading.duration = readLe<uint32_t>(report, 18);
        reading.nm = readLe<uint16_t>(report, 22);
        reading.flags = readLe<uint8_t>(report, 24);
        // The four values start at offsets 26, 30, 34 and 38.
        for (std::size_t i = 0; i < reading.rawData.size(); ++i) {
            reading.rawData[i] = readLe<uint32_t>(report, 26 + 4 * i);
        }
        return reading;
    }
};

// Used for valid and invalid readings alike, so observers of the text lines can see the light
// values and which divisor was zero.
std::string dataFields(const ovrasolo_measurement_in_t &reading)
{
    return fmt::format("data_signal = {}\tdata_signal_zero = {}\tdata_reference ={}\tdata_reference_zero ={}"
                       "\tduration_ms={}\twavelenth={}\trawData={} {} {} {}",
                       reading.sig, reading.sig0, reading.ref, reading.ref0, reading.duration, reading.nm,
                       reading.rawData[0], reading.rawData[1], reading.rawData[2], reading.rawData[3]);
}

} // namespace

// The status id is in the list because expectedCalibrationResponse() names it as the answer to a
// calibration; processIncomingReply() decodes measurement reports only.
Ovra1TriggerMeasurement::Ovra1TriggerMeasurement(ProtocolHandler &handler)
    : AbsTriggerMeasurement(handler, {REPORT_ID_ABS_TRIGGER, REPORT_ID_OVRASOLO_MEASUREMENT, REPORT_ID_STATUS})
{
    setDataTimeout(REPORT_ID_OVRASOLO_MEASUREMENT, std::chrono::seconds(110));
}

CallbackList<Ovra1TriggerMeasurement::Ovra1MeasuremetResult, bool>::Token
Ovra1TriggerMeasurement::addMeasurementReceivedCallback(std::function<void(Ovra1MeasuremetResult, bool)> &&callback)
{
    return m_measurementReceivedCallbacks.add(std::move(callback));
}

Ovra1TriggerMeasurement::OpticalDensity Ovra1TriggerMeasurement::opticalDensity(int32_t signal, int32_t reference,
                                                                                int32_t signalZero,
                                                                                int32_t referenceZero)
{
    // All three end up as divisors, the reference through its ratio. A signal of zero is not
    // refused: its ratio of 0 falls under the limit below and reads as 5 OD.
    if (reference == 0 || referenceZero == 0 || signalZero == 0) {
        return {std::numeric_limits<float>::quiet_NaN(), false};
    }
    const double ratio = static_cast<double>(signal) / static_cast<double>(signalZero);
    // Decided before the logarithm, which has no finite value for 0 and no real one for a negative
    // ratio. The reference values do not affect the density in this case.
    if (ratio < 1e-5) {
        return {5.0F, true};
    }
    const double referenceRatio = static_cast<double>(reference) / static_cast<double>(referenceZero);
    // Signal 1000 against a zero value of 10000, with an unchanged reference, gives 0.1 / 1 and so
    // 1.0 OD. With the reference at half its zero value, 0.1 / 0.5 is 0.2, which gives about 0.7
    // OD.
    return {static_cast<float>(-std::log10(ratio / referenceRatio)), true};
}

RequestReport::ProcessingResult Ovra1TriggerMeasurement::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    if (report.id != REPORT_ID_OVRASOLO_MEASUREMENT) {
        return result;
    }
    result.replyId = awaitingReplyQueue().replyIdForRequestInfoId(report, AwaitingReplyQueue::AckStatus::Acknowledged);
    // A reading is only the answer of the measurement in progress; one of a
    // request it replaced is decoded like a reading nobody asked for.
    if (!answersMeasurement(result.replyId)) {
        result.replyId.reset();
    }
    const auto reading = ovrasolo_measurement_in_t::decode(report);
    const bool final = (reading.flags & kFinalReading) != 0;
    const auto density = opticalDensity(reading.sig, reading.ref, reading.sig0, reading.ref0);

    if (density.valid) {
        const std::string text =
            fmt::format("{} measurement received: {:5.3f} OD", final ? "Final" : "Transient", density.od);
        hidLog(HidLogLevel::Info, "{}", text);
        hidDeviceLog(HidLogLevel::Info, "{}", text);
        notifyMeasurementLine(text);
        notifyMeasurementLine(dataFields(reading));
    } else {
        const std::string text = fmt::format("Invalid measurement received, divisor is zero.\tdata_signal_zero = {}"
                                             "\tdata_reference ={}\tdata_reference_zero ={}",
                                             reading.sig0, reading.ref, reading.ref0);
        hidLog(HidLogLevel::Info, "{}", text);
        hidDeviceLog(HidLogLevel::Info, "{}", text);
        notifyMeasurementLine("Invalid measurement received, divisor is zero.\t" + dataFields(reading));
    }

    Ovra1MeasuremetResult observed{density.od,        density.valid, reading.sig, reading.ref, reading.sig0,
                                   reading.ref0,      std::chrono::milliseconds(reading.duration), {}};
    readBytes(report, 30, observed.raw);
    m_measurementReceivedCallbacks.call(observed, final);

    if (final) {
        hidDeviceLog(HidLogLevel::Info, "Measurement finished.");
        // Alternative 0 holds a single density. An invalid final reading finishes as well, with
        // NaN as its value, so receivers must be ready for that.
        result.data = AbsMeasurementResult(std::in_place_index<0>, density.od);
        result.status = ProcessingStatus::Finished;
    } else {
        result.status = ProcessingStatus::Waiting;
    }
    return result;
}

} // namespace tvx::devices::tevrix::hid::report::request
