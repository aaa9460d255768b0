/*
 * Fetches the module records and turns the raw reply bytes into structs. Reading and set-up share
 * one send path and differ only in the report id they send. Either way the answers arrive as
 * module data pages, which are matched to the awaiting request, decoded and handed to the paged
 * list, and observers are registered on that same list.
 */
#include "hid/report/request/absmoduledata.h"

#include "hid/report/protocolhandler.h"
#include "hid/report/reporthelperfunctions.h"
#include "hid/report/request/commandreply.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

// The fields lie back to back, so changing one width shifts the offsets after it: the texts take
// 11, 12 and 11 bytes from offset 5, giving 5, 16, 28 and then 39.
AbsModuleData::ModuleDataResult decodeModule(const hid_report_t &report)
{
    AbsModuleData::ModuleDataResult module;
    module.slot_index = readLe<uint8_t>(report, 4);
    module.ref_number = report_text::textAt<11>(report, 5);
    module.serial_number = report_text::textAt<12>(report, 16);
    module.production_date = report_text::textAt<11>(report, 28);
    module.mask_supported_positions = readLe<uint8_t>(report, 39);
    module.wavelength = readLe<uint16_t>(report, 40);
    module.fwhm = readLe<int16_t>(report, 42);
    module.ampacity = readLe<uint8_t>(report, 44);
    module.num_setup_attempts = readLe<uint32_t>(report, 45);
    module.calibrated_slot_index = readLe<uint8_t>(report, 49);
    module.module_state = readLe<uint8_t>(report, 50);
    return module;
}

} // namespace

AbsModuleData::AbsModuleData(ProtocolHandler &handler)
    : RequestReport(handler, {REPORT_ID_ABS_MODULE_DATA}), m_modules(awaitingReplyQueue())
{
    // Set for the set-up id alone, so a plain read keeps its own timeout.
    setDataTimeout(REPORT_ID_ABS_MODULE_SETUP, std::chrono::seconds(80));
}

void AbsModuleData::request(OptionalResultCallback &&callback) { send(REPORT_ID_ABS_MODULE_DATA, std::move(callback)); }

void AbsModuleData::triggerSetup(OptionalResultCallback &&callback)
{
    // The flags byte at offset 2 stays 0.
    send(REPORT_ID_ABS_MODULE_SETUP, std::move(callback));
}

void AbsModuleData::send(report_id id, OptionalResultCallback &&callback)
{
    protocolHandler().sendReport(makeReport(id), {REPORT_ID_ABS_MODULE_DATA}, std::move(callback));
}

RequestReport::ProcessingResult AbsModuleData::processIncomingReply(const hid_report_t &report)
{
    // A default result leaves reports of other ids alone.
    if (report.id != REPORT_ID_ABS_MODULE_DATA) {
        return {};
    }
    auto result = matchedReply(*this, report);
    m_modules.takePage(readLe<uint8_t>(report, 2), readLe<uint8_t>(report, 3), decodeModule(report), result);
    return result;
}

void AbsModuleData::addModuleDataChangedCallback(
    std::function<void(const std::vector<ModuleDataResult> &)> &&callback)
{
    m_modules.addObserver(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
