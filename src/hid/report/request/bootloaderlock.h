#pragma once

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Locks the bootloader (report 0x130, no parameters); the device only
// acknowledges it. Part of the command set of every device; nothing in the
// library sends it on its own.
class BootloaderLock : public RequestReport {
public:
    static constexpr char INTERFACE[] = "BootloaderLock";

    explicit BootloaderLock(ProtocolHandler &handler);

    // The callback gets the acknowledgement's code and the sent report.
    void lock(OptionalResultCallback &&callback);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;
};

} // namespace tvx::devices::tevrix::hid::report::request
