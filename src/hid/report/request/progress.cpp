/*
 * Asks the device for a measurement's remaining time and percentage, decodes the single reply,
 * informs the two observer lists and then returns both values as one result for the requester.
 */
#include "hid/report/request/progress.h"

#include "hid/report/request/commandreply.h"

namespace tvx::devices::tevrix::hid::report::request {

Progress::Progress(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_PROGRESS}) {}

void Progress::request(OptionalResultCallback &&callback)
{
    sendPlainRequest(protocolHandler(), REPORT_ID_PROGRESS, std::move(callback));
}

RequestReport::ProcessingResult Progress::processIncomingReply(const hid_report_t &report)
{
    return finishSingleReply(*this, report, REPORT_ID_PROGRESS, [this](const hid_report_t &reply) {
        // Widened without sign: all 32 bits set is about 49 days, not -1.
        const std::chrono::milliseconds remaining(static_cast<int64_t>(readLe<uint32_t>(reply, 2)));
        const auto percent = readLe<uint8_t>(reply, 6);
        // Both lists run before the ProgressResult is built, the time ahead of the percentage.
        // Bytes 60 EA 00 00 at offset 2 reach the observers as 60000 ms, one minute.
        m_timeRemainingCallbacks.call(remaining);
        m_percentCallbacks.call(percent);
        return ProgressResult{remaining, percent};
    });
}

void Progress::addMeasurementTimeRemainingReceivedCallback(std::function<void(std::chrono::milliseconds)> &&callback)
{
    m_timeRemainingCallbacks.add(std::move(callback));
}

void Progress::addMeasurementProgressInPercentReceivedCallback(std::function<void(uint8_t)> &&callback)
{
    m_percentCallbacks.add(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
