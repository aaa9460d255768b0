#include "hid/report/response/diagnostics.h"

#include "hid/report/bulkchunk.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/response/acknowledge.h"

namespace tvx::devices::tevrix::hid::report::response {

namespace {
constexpr std::size_t kLevelPos = 2;
constexpr std::size_t kOffsetPos = 3;
constexpr std::size_t kLengthPos = 7;
constexpr std::size_t kTextPos = 11;
constexpr std::size_t kPieceSize = 50;
} // namespace

Diagnostics::Diagnostics(ProtocolHandler &handler) : ResponseReport(handler, {REPORT_ID_DIAGNOSTICS}) {}

HidLogLevel Diagnostics::logLevel(uint8_t deviceLevel)
{
    switch (deviceLevel) {
    case 2:
        return HidLogLevel::Info;
    case 4:
        return HidLogLevel::Warning;
    case 8:
        return HidLogLevel::Error;
    default:
        return HidLogLevel::Debug;
    }
}

void Diagnostics::clearState()
{
    std::lock_guard lock(m_mutex);
    m_partialMessages.clear();
}

void Diagnostics::acknowledge(const hid_report_t &report)
{
    if (auto acknowledge = protocolHandler().responseHandler().reportPtr<Acknowledge>()) {
        acknowledge->ack(report);
    }
}

int Diagnostics::processIncomingRequest(const hid_report_t &report)
{
    if (report.id != REPORT_ID_DIAGNOSTICS) {
        return static_cast<int>(ProcessingStatus::Unhandled);
    }
    if (report.request_info > 0x3FFF) {
        acknowledge(report);
    }
    const auto key = static_cast<uint16_t>(report.request_info & ~request_info::kMessageNoMask);
    const auto level = readLe<uint8_t>(report, kLevelPos);
    const auto offset = readLe<uint32_t>(report, kOffsetPos);
    const auto length = readLe<uint32_t>(report, kLengthPos);
    const std::size_t n = bulk::significantBytes(offset, length, kPieceSize);

    std::string text;
    bool dropped = false;
    bool complete = false;
    {
        std::lock_guard lock(m_mutex);
        auto &message = m_partialMessages[key];
        if (offset != length) {
            dropped = message.append(reportBytes(report).subspan(kTextPos, n));
        }
        complete = bulk::reachesEnd(offset, n, length);
        if (complete) {
            text = message.take();
            m_partialMessages.erase(key);
        }
    }
    if (dropped) {
        hidLog(HidLogLevel::Warning, "Device diagnostics message longer than {} bytes; dropping the rest.",
               MessageBuffer::kDefaultCapacity);
    }
    if (!complete) {
        return static_cast<int>(ProcessingStatus::Waiting);
    }
    logLine(logLevel(level), LOG_C_HID_DEVICE_LOG, text);
    m_callbacks.call(level, text);
    return static_cast<int>(ProcessingStatus::Finished);
}

void Diagnostics::addDiagnosticsReceivedCallback(const void *owner, DiagnosticsReceivedCallback &&callback)
{
    m_callbacks.add(owner, std::move(callback));
}

void Diagnostics::removeDiagnosticsReceivedCallback(const void *owner) noexcept { m_callbacks.remove(owner); }

} // namespace tvx::devices::tevrix::hid::report::response
