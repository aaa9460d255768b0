/*
 * Requests the wireless module's state and turns the reply into a result struct. The decoder hands
 * the struct to the observers and then returns it, so observers and requester see the same values.
 */
#include "hid/report/request/espstatus.h"

#include "hid/report/request/commandreply.h"

namespace tvx::devices::tevrix::hid::report::request {

EspStatus::EspStatus(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_ESP_STATUS}) {}

void EspStatus::request(OptionalResultCallback &&callback, std::chrono::milliseconds delay)
{
    sendPlainRequest(protocolHandler(), REPORT_ID_ESP_STATUS, std::move(callback), delay);
}

RequestReport::ProcessingResult EspStatus::processIncomingReply(const hid_report_t &report)
{
    return finishSingleReply(*this, report, REPORT_ID_ESP_STATUS, [this](const hid_report_t &reply) {
        EspStatusResult status;
        // The fields lie back to back from offset 2 to 16 without padding: the 32-bit error at 5
        // fills 5 to 8, and the self-test status follows at 9.
        status.connection_state = readLe<uint8_t>(reply, 2);
        status.last_connection_error = readLe<uint8_t>(reply, 3);
        status.is_connected_to_cloud = readLe<uint8_t>(reply, 4) != 0;
        status.last_cloud_connection_error = readLe<uint32_t>(reply, 5);
        status.self_test_status = readLe<uint8_t>(reply, 9);
        status.self_test_errors = readLe<uint32_t>(reply, 10);
        status.wifi_mode = readLe<uint8_t>(reply, 14);
        status.wifi_rssi = readLe<int16_t>(reply, 15);
        // Called for each decoded reply, whether or not the state changed.
        m_statusCallbacks.call(status);
        return status;
    });
}

void EspStatus::addEspStatusChangedCallback(std::function<void(const EspStatusResult &)> &&callback)
{
    m_statusCallbacks.add(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
