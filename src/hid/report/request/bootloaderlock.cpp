/*
 * Sends the bootloader lock command with an empty list of reply ids, so the acknowledgement ends
 * the request and no incoming report is processed as its answer.
 */
#include "hid/report/request/bootloaderlock.h"

#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

BootloaderLock::BootloaderLock(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_BOOTLOADER_LOCK}) {}

void BootloaderLock::lock(OptionalResultCallback &&callback)
{
    protocolHandler().sendReport(makeReport(REPORT_ID_BOOTLOADER_LOCK), {}, std::move(callback));
}

RequestReport::ProcessingResult BootloaderLock::processIncomingReply(const hid_report_t &) { return {}; }

} // namespace tvx::devices::tevrix::hid::report::request
