/*
 * Builds and sends the absorbance trigger for measurements and calibrations, while a derived class
 * names the reports expected in answer. A measurement records its request id before sending, so a
 * reply can later be tied to it, and starting another cancels the earlier one. Calibrations
 * instead remember the last signal wavelength to decide whether a run is opened or continued. One
 * mutex guards both pieces of state and the reset count.
 */
#include "hid/report/request/abstriggermeasurement.h"

#include <utility>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/pagedmeasurement.h"

namespace tvx::devices::tevrix::hid::report::request {

AbsTriggerMeasurement::AbsTriggerMeasurement(ProtocolHandler &handler, const std::vector<uint16_t> &claimedReportIds)
    : RequestReport(handler, claimedReportIds)
{
}

// Both wavelengths are little-endian 16-bit values: a signal of 450 (0x01C2) puts C2 01 at offsets
// 2 and 3.
hid_report_t AbsTriggerMeasurement::buildTrigger(int16_t signal, int16_t reference, TriggerKind kind, uint8_t flags)
{
    auto report = makeReport(REPORT_ID_ABS_TRIGGER);
    writeLe<int16_t>(report, kSignalOffset, signal);
    writeLe<int16_t>(report, kReferenceOffset, reference);
    writeLe<uint8_t>(report, kIsRefOffset, static_cast<uint8_t>(kind));
    writeLe<uint8_t>(report, kFlagsOffset, flags);
    return report;
}

// Forgets the run and the request but cancels nothing itself.
void AbsTriggerMeasurement::clearState()
{
    std::lock_guard lock(m_mutex);
    m_lastCalibrationSignal.reset();
    m_measurementRequestId.reset();
    ++m_resets;
}

void AbsTriggerMeasurement::measure(int16_t signal, int16_t reference, uint8_t flags, OptionalResultCallback &&callback)
{
    const uint32_t requestId = protocolHandler().newRequestId();
    // Recorded before the trigger goes out, since a reply arriving earlier would not be recognised
    // by answersMeasurement.
    const uint64_t resets = replaceMeasurementRequest(requestId);
    sendMeasurement(requestId, signal, reference, flags, std::move(callback));
    // A reset may fall between recording and sending. If the count was 3 when recorded and is 4
    // now, this request belongs to the time before the reset.
    cancelIfOvertaken(protocolHandler(), m_mutex, m_resets, resets, requestId);
}

uint64_t AbsTriggerMeasurement::replaceMeasurementRequest(uint32_t requestId)
{
    std::optional<uint32_t> earlier;
    uint64_t resets = 0;
    {
        std::lock_guard lock(m_mutex);
        m_lastCalibrationSignal.reset();
        earlier = std::exchange(m_measurementRequestId, requestId);
        resets = m_resets;
    }
    if (earlier) {
        // Done after the lock is released: a callback run by the cancellation that came back into
        // this class would lock the same non-recursive mutex twice.
        protocolHandler().cancelRequest(*earlier);
    }
    return resets;
}

void AbsTriggerMeasurement::sendMeasurement(uint32_t requestId, int16_t signal, int16_t reference, uint8_t flags,
                                            OptionalResultCallback &&callback)
{
    protocolHandler().sendReport(requestId, buildTrigger(signal, reference, TriggerKind::Measure, flags),
                                 {static_cast<uint16_t>(expectedMeasurementResponse())}, std::move(callback));
}

bool AbsTriggerMeasurement::answersMeasurement(const std::optional<int> &replyId) const
{
    std::lock_guard lock(m_mutex);
    // False when the reply has no id or no measurement is recorded; these tests must precede the
    // dereferences.
    return replyId && m_measurementRequestId &&
           awaitingReplyQueue().requestIdForReplyId(*replyId) == *m_measurementRequestId;
}

void AbsTriggerMeasurement::calibrate(int16_t signal, int16_t reference, uint8_t flags,
                                      OptionalResultCallback &&callback)
{
    // Signals 450 then 600 send 1 then 2, while 450 directly after 450 sends 1 again, as only the
    // last signal is compared.
    TriggerKind kind = TriggerKind::OpenCalibrationRun;
    {
        std::lock_guard lock(m_mutex);
        // A repeated first wavelength opens a new run, as does the first one.
        if (m_lastCalibrationSignal && *m_lastCalibrationSignal != signal) {
            kind = TriggerKind::ContinueCalibrationRun;
        }
        m_lastCalibrationSignal = signal;
    }
    // Holds this, so the object must outlive the pending request.
    ResultCallback completion = [this, caller = std::move(callback)](ReturnCode code, const std::any &data,
                                                                       unsigned requestId) {
        if (code != ReturnCode::Success) {
            std::lock_guard lock(m_mutex);
            // The signal was stored before sending, so a failure must clear it; the next
            // calibration then opens a new run.
            m_lastCalibrationSignal.reset();
        }
        // Called without the lock, so the caller may start the next calibration from here.
        callIfValid(caller, code, data, requestId);
    };
    protocolHandler().sendReport(buildTrigger(signal, reference, kind, flags),
                                 {static_cast<uint16_t>(expectedCalibrationResponse())}, std::move(completion));
}

void AbsTriggerMeasurement::addMeasurementLineReceivedCallback(void *owner,
                                                               std::function<void(const std::string &)> &&callback)
{
    m_measurementLineReceivedCallbacks.add(owner, std::move(callback));
}

void AbsTriggerMeasurement::removeMeasurementLineReceivedCallback(void *owner)
{
    m_measurementLineReceivedCallbacks.remove(owner);
}

} // namespace tvx::devices::tevrix::hid::report::request
