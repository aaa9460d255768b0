#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "hid/report/messagebuffer.h"
#include "hid/report/ownercallbacks.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report {

// Joins the device's own log text, which arrives as bulk chunks that answer
// no request, and hands each finished text to the device-log category and to
// the owners' callbacks.
class BulkDataLog : public request::RequestReport {
public:
    static constexpr char INTERFACE[] = "BulkDataLog";
    using LogReceivedCallback = std::function<void(const std::string &)>;

    explicit BulkDataLog(ProtocolHandler &handler);

    void clearState() override;
    ProcessingResult processIncomingReply(const hid_report_t &report) override;

    void addLogReceivedCallback(const void *owner, LogReceivedCallback &&callback);
    void removeLogReceivedCallback(const void *owner);

private:
    // An owner may clear from its own thread while the protocol thread joins chunks.
    std::mutex m_mutex;
    MessageBuffer m_buffer;
    OwnerCallbacks<const std::string &> m_callbacks;
};

} // namespace tvx::devices::tevrix::hid::report
