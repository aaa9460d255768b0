/*
 * Sends one report carrying a flash target and an update counter, and claims no incoming report as
 * its own.
 */
#include "hid/report/request/flashpreparepartitionforreboot.h"

#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

FlashPreparePartitionForReboot::FlashPreparePartitionForReboot(ProtocolHandler &handler)
    : RequestReport(handler, {REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT})
{
}

void FlashPreparePartitionForReboot::preparePartitionForReboot(flash_target_id target, uint32_t updateCounter,
                                                               OptionalResultCallback &&callback)
{
    hid_report_t report = makeReport(REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT);
    // The target takes the single byte at offset 2, so the four-byte counter fills offsets 3 to 6.
    writeLe<uint8_t>(report, 2, static_cast<uint8_t>(target));
    writeLe<uint32_t>(report, 3, updateCounter);
    protocolHandler().sendReport(std::move(report), {}, std::move(callback));
}

// The result is empty for every report; the caller hears the outcome through the callback given to
// sendReport().
RequestReport::ProcessingResult FlashPreparePartitionForReboot::processIncomingReply(const hid_report_t &) { return {}; }

} // namespace tvx::devices::tevrix::hid::report::request
