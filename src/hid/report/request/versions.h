#pragma once

#include <cstdint>
#include <functional>

#include "hid/report/callbacklist.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Reads the firmware versions of the device's two processors and its
// bootloader (report 0x80).
class Versions : public RequestReport {
public:
    static constexpr char INTERFACE[] = "Versions";

    struct VersionsResult {
        uint32_t sys = 0;
        uint32_t stm = 0;
        uint32_t stmDev = 0;
        uint32_t esp = 0;
        uint32_t espDev = 0;
        uint32_t stmBoot = 0;
    };

    explicit Versions(ProtocolHandler &handler);

    // The callback receives a VersionsResult.
    void request(OptionalResultCallback &&callback);
    ProcessingResult processIncomingReply(const hid_report_t &report) override;
    void addVersionsChangedCallback(std::function<void(const VersionsResult &)> &&callback);

private:
    CallbackList<const VersionsResult &> m_versionsCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
