/*
 * Requests the device status and turns the reply into a StatusResult. A request goes out through
 * sendPlainRequest; processIncomingReply then decodes the reply at fixed offsets, records the
 * device's error state in the protocol handler, and calls the registered observers. The decoded
 * result is handed back to finishSingleReply as the outcome of the request.
 */
#include "hid/report/request/status.h"

#include <fmt/format.h>

#include "hid/report/errorprefix.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/commandreply.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

// Reply 0x300: fields unaligned, little-endian.
constexpr std::size_t kInitializedOffset = 2;
constexpr std::size_t kOccupiedOffset = 3;
constexpr std::size_t kErrorOffset = 4;
constexpr std::size_t kUptimeOffset = 5;
// The uptime takes four bytes, 5 to 8, so this field starts at 9.
constexpr std::size_t kMeasuringOffset = 9;
constexpr std::size_t kBootCompletedOffset = 10;

Status::StatusResult decodeStatus(const hid_report_t &report)
{
    // The remaining time and the progress are not decoded, so they stay at their default of zero
    // in the result.
    Status::StatusResult status;
    // Any non-zero byte counts as true, as for the other two flags: 0x02 also reads as
    // initialized.
    status.initialized = readLe<uint8_t>(report, kInitializedOffset) != 0;
    status.occupied = static_cast<slot_status>(readLe<uint8_t>(report, kOccupiedOffset));
    status.errorCode = readLe<uint8_t>(report, kErrorOffset);
    status.upTime = readLe<uint32_t>(report, kUptimeOffset);
    status.measuring = readLe<uint8_t>(report, kMeasuringOffset) != 0;
    status.bootDone = readLe<uint8_t>(report, kBootCompletedOffset) != 0;
    return status;
}

} // namespace

Status::Status(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_STATUS}) {}

void Status::request(OptionalResultCallback &&callback, std::chrono::milliseconds delay)
{
    sendPlainRequest(protocolHandler(), REPORT_ID_STATUS, std::move(callback), delay);
}

RequestReport::ProcessingResult Status::processIncomingReply(const hid_report_t &report)
{
    return finishSingleReply(*this, report, REPORT_ID_STATUS, [this](const hid_report_t &reply) {
        const StatusResult status = decodeStatus(reply);
        // Before the completion callback runs: the device layer's callback
        // reads the stored device error and must find this reply's verdict.
        if (status.errorCode != 0) {
            protocolHandler().setError(kDeviceReportedError, firmwareErrorId(status.errorCode));
        } else {
            // A zero code is recorded too, so that an error stored from an earlier reply is
            // replaced.
            protocolHandler().setError(kNoDeviceError, std::string());
        }
        // Observers run after the error is set, so one that reads it sees the state belonging to
        // this status.
        notifyObservers(status);
        return status;
    });
}

std::string Status::firmwareErrorId(uint8_t errorCode) const
{
    // Lower-case hex without padding: code 10 gives errorCode=0xa.
    return fmt::format("errorCode=0x{:x}", static_cast<unsigned>(errorCode));
}

// Searches the table in order, so the first entry wins if a code is listed twice, and an empty
// table makes every code unknown.
std::string Status::identifierFromTable(uint8_t errorCode, std::span<const ErrorName> table)
{
    for (const auto &name : table) {
        if (name.code == errorCode) {
            return errorIdentifier(name.suffix);
        }
    }
    return errorIdentifier("-UNKNOWN_ERROR");
}

// Passes each decoded field to its own list, in a fixed order from initialized to bootDone,
// whether or not the value has changed since the last reply.
void Status::notifyObservers(const StatusResult &status) const
{
    m_initializedCallbacks.call(status.initialized);
    m_occupiedCallbacks.call(status.occupied);
    m_errorCodeCallbacks.call(status.errorCode);
    m_upTimeCallbacks.call(status.upTime);
    m_measuringCallbacks.call(status.measuring);
    m_bootDoneCallbacks.call(status.bootDone);
}

void Status::addInitializedReceivedCallback(std::function<void(bool)> &&callback)
{
    m_initializedCallbacks.add(std::move(callback));
}

void Status::addOccupiedReceivedCallback(std::function<void(slot_status)> &&callback)
{
    m_occupiedCallbacks.add(std::move(callback));
}

void Status::addErrorCodeReceivedCallback(std::function<void(uint8_t)> &&callback)
{
    m_errorCodeCallbacks.add(std::move(callback));
}

void Status::addUpTimeReceivedCallback(std::function<void(uint32_t)> &&callback)
{
    m_upTimeCallbacks.add(std::move(callback));
}

void Status::addMeasuringReceivedCallback(std::function<void(bool)> &&callback)
{
    m_measuringCallbacks.add(std::move(callback));
}

void Status::addBootDoneReceivedCallback(std::function<void(bool)> &&callback)
{
    m_bootDoneCallbacks.add(std::move(callback));
}

// Callbacks added here or to the progress list below are not called by notifyObservers, so a
// status reply does not trigger them.
void Status::addMeasurementTimeRemainingReceivedCallback(std::function<void(std::chrono::milliseconds)> &&callback)
{
    m_measurementTimeRemainingCallbacks.add(std::move(callback));
}

void Status::addMeasurementProgressReceivedCallback(std::function<void(uint8_t)> &&callback)
{
    m_measurementProgressCallbacks.add(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
