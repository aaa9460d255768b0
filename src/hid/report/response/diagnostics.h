#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hid/report/logging.h"
#include "hid/report/messagebuffer.h"
#include "hid/report/ownercallbacks.h"
#include "hid/report/response/responsereport.h"

namespace tvx::devices::tevrix::hid::report::response {

// The device's diagnostic messages: a severity and a text in pieces, each
// message keyed by its requester and request number so that messages may
// interleave.
class Diagnostics : public ResponseReport {
public:
    static constexpr char INTERFACE[] = "Diagnostics";
    using DiagnosticsReceivedCallback = std::function<void(unsigned char, const std::string &)>;

    explicit Diagnostics(ProtocolHandler &handler);

    void clearState() override;
    int processIncomingRequest(const hid_report_t &report) override;

    void addDiagnosticsReceivedCallback(const void *owner, DiagnosticsReceivedCallback &&callback);
    void removeDiagnosticsReceivedCallback(const void *owner) noexcept;

    static HidLogLevel logLevel(uint8_t deviceLevel);

private:
    void acknowledge(const hid_report_t &report);

    std::mutex m_mutex;
    std::unordered_map<uint16_t, MessageBuffer> m_partialMessages;
    OwnerCallbacks<unsigned char, const std::string &> m_callbacks;
};

} // namespace tvx::devices::tevrix::hid::report::response
