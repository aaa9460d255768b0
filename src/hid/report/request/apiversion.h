/*
 * Declares the version request, whose reply serves both the caller of the request and observers
 * that stay registered across replies.
 */
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Reads the device's protocol API version (report 0x50); the handler keeps it.
class ApiVersion : public RequestReport {
public:
    static constexpr char INTERFACE[] = "ApiVersion";
    using VersionNumberChangedCallback = std::function<void(unsigned)>;

    explicit ApiVersion(ProtocolHandler &handler);

    void request(OptionalResultCallback &&callback);
    ProcessingResult processIncomingReply(const hid_report_t &report) override;
    void addVersionNumberChangedCallback(VersionNumberChangedCallback &&callback);

private:
    // Guards the observer list, which may be extended while a reply is being processed; hold it
    // for access, not while calling observers.
    std::mutex m_mutex;
    std::vector<VersionNumberChangedCallback> m_callbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
