/*
 * Collects the pieces of device messages until one reaches its end, then logs the text and hands
 * it to the registered callbacks. processIncomingRequest() takes one piece per call; unfinished
 * texts wait in m_partialMessages, with their summed size in m_openBytes. m_mutex guards both and
 * the opening counter, and is released before anything is logged or called back.
 */
#include "hid/report/response/diagnostics.h"

#include <algorithm>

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
// A full piece fills positions 11 to 60 of the report.
constexpr std::size_t kPieceSize = 50;
} // namespace

Diagnostics::Diagnostics(ProtocolHandler &handler) : ResponseReport(handler, {REPORT_ID_DIAGNOSTICS}) {}

HidLogLevel Diagnostics::logLevel(uint8_t deviceLevel)
{
    // Compares whole values, not bits: 6 matches no case and becomes Debug.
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
    // Map and byte count are reset together, or makeRoom() would count bytes no message holds.
    // m_nextOpened runs on.
    std::lock_guard lock(m_mutex);
    m_partialMessages.clear();
    m_openBytes = 0;
}

std::size_t Diagnostics::makeRoom(uint16_t keep, std::size_t incoming)
{
    std::size_t dropped = 0;
    // Each round drops one message. With 1048560 bytes open and 50 incoming, the sum is 34 over
    // the limit; if the oldest held 30, the next oldest goes too. The loop ends early when only
    // `keep` is left.
    while (m_openBytes + incoming > kMaxOpenBytes) {
        auto oldest = m_partialMessages.end();
        for (auto it = m_partialMessages.begin(); it != m_partialMessages.end(); ++it) {
            if (it->first != keep && (oldest == m_partialMessages.end() || it->second.opened < oldest->second.opened)) {
                oldest = it;
            }
        }
        if (oldest == m_partialMessages.end()) {
            break;
        }
        // The size must be read before erase() destroys the entry.
        m_openBytes -= oldest->second.text.size();
        m_partialMessages.erase(oldest);
        ++dropped;
    }
    return dropped;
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
    // With the message number cleared, all pieces of one message share a key.
    const auto key = static_cast<uint16_t>(report.request_info & ~request_info::kMessageNoMask);
    const auto level = readLe<uint8_t>(report, kLevelPos);
    const auto offset = readLe<uint32_t>(report, kOffsetPos);
    const auto length = readLe<uint32_t>(report, kLengthPos);
    const std::size_t n = bulk::significantBytes(offset, length, kPieceSize);

    std::string text;
    bool dropped = false;
    bool complete = false;
    std::size_t droppedMessages = 0;
    {
        std::lock_guard lock(m_mutex);
        auto [it, opened] = m_partialMessages.try_emplace(key);
        auto &message = it->second;
        if (opened) {
            message.opened = m_nextOpened++;
        }
        // What the message itself will keep of the piece; erasing the others
        // leaves `it` valid.
        const std::size_t room = message.text.capacity() - message.text.size();
        // Only bytes that will be stored may push others out: a message with 20 bytes of room asks
        // for 20, not 50, and a full one for none.
        const std::size_t incoming = offset != length ? std::min(n, room) : 0;
        droppedMessages = makeRoom(key, incoming);
        if (offset != length) {
            // append() may keep only part of the piece, so the count grows by the real change in
            // size, not by n.
            const std::size_t before = message.text.size();
            dropped = message.text.append(reportBytes(report).subspan(kTextPos, n));
            m_openBytes += message.text.size() - before;
        }
        complete = bulk::reachesEnd(offset, n, length);
        if (complete) {
            // Subtracted while the message still holds its text. After the erase, `it` and
            // `message` are dangling, and the next piece with this key opens a new message.
            m_openBytes -= message.text.size();
            text = message.text.take();
            m_partialMessages.erase(it);
        }
    }
    if (droppedMessages != 0) {
        hidLog(HidLogLevel::Warning,
               "Device diagnostics messages left open hold more than {} bytes; dropped the {} oldest.",
               kMaxOpenBytes, droppedMessages);
    }
    if (dropped) {
        hidLog(HidLogLevel::Warning, "Device diagnostics message longer than {} bytes; dropping the rest.",
               MessageBuffer::kDefaultCapacity);
    }
    if (!complete) {
        return static_cast<int>(ProcessingStatus::Waiting);
    }
    // The level comes from the piece that completed the message; those of earlier pieces are not
    // kept. Callbacks get the device's own number, not the mapped one.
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
