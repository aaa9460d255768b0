#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "hid/report/callbacklist.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Reads the state of the device's wireless module (report 0x1000).
class EspStatus : public RequestReport {
public:
    static constexpr char INTERFACE[] = "EspStatus";

    struct EspStatusResult {
        uint32_t connection_state = 0;
        uint32_t last_connection_error = 0;
        bool is_connected_to_cloud = false;
        uint32_t last_cloud_connection_error = 0;
        uint32_t self_test_status = 0;
        uint32_t self_test_errors = 0;
        uint32_t wifi_mode = 0;
        int16_t wifi_rssi = 0; // dBm
    };

    explicit EspStatus(ProtocolHandler &handler);

    // The callback receives an EspStatusResult. A positive delay parks the
    // request in the handler's delayed queue first.
    void request(OptionalResultCallback &&callback, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ProcessingResult processIncomingReply(const hid_report_t &report) override;
    void addEspStatusChangedCallback(std::function<void(const EspStatusResult &)> &&callback);

private:
    CallbackList<const EspStatusResult &> m_statusCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
