#pragma once

#include <cstdint>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid {

// Which slot the device is to prepare; the values are the device's, the
// library sends 0 (the slot written last).
enum class flash_target_id : uint8_t {};

} // namespace tvx::devices::tevrix::hid

namespace tvx::devices::tevrix::hid::report::request {

// Prepares the device's flash slots for the next reboot (report 0x92): the
// target and the update counter the device is to store. The device only
// acknowledges it.
class FlashPreparePartitionForReboot : public RequestReport {
public:
    static constexpr char INTERFACE[] = "FlashPreparePartitionForReboot";

    explicit FlashPreparePartitionForReboot(ProtocolHandler &handler);

    // The callback gets the acknowledgement's code and the sent report.
    void preparePartitionForReboot(flash_target_id target, uint32_t updateCounter, OptionalResultCallback &&callback);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;
};

} // namespace tvx::devices::tevrix::hid::report::request
