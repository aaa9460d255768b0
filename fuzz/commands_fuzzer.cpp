// Feeds arbitrary device reports to every device command's reply parser, with
// requests awaiting every reply id the commands take, so that paged lists
// (the flash slot list among them), file tables and file contents are
// assembled from hostile input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/absmoduledata.h"
#include "hid/report/request/abswavelength.h"
#include "hid/report/request/bootloaderespflash.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/bootloaderreboot.h"
#include "hid/report/request/environment.h"
#include "hid/report/request/espstatus.h"
#include "hid/report/request/files.h"
#include "hid/report/request/flash.h"
#include "hid/report/request/flashlocation.h"
#include "hid/report/request/flufilterset.h"
#include "hid/report/request/ledbareffects.h"
#include "hid/report/request/ovra96status.h"
#include "hid/report/request/progress.h"
#include "hid/report/request/versions.h"
#include "hid/report/response/responsereport.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::devices::tevrix::hid::report::request;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    hid_logger_function = nullptr;
    ProtocolHandler handler(std::make_unique<ReportHandler<RequestReport>>(),
                            std::make_unique<ReportHandler<response::ResponseReport>>(), 0x4000, 1, true);
    auto &registry = handler.requestHandler();
    const std::vector<std::shared_ptr<RequestReport>> commands{
        registry.registerReport<Ovra96Status>(handler), registry.registerReport<Versions>(handler),
        registry.registerReport<Environment>(handler),  registry.registerReport<Progress>(handler),
        registry.registerReport<EspStatus>(handler),    registry.registerReport<AbsWavelength>(handler),
        registry.registerReport<AbsModuleData>(handler), registry.registerReport<FluFilterSet>(handler),
        registry.registerReport<LedBarEffects>(handler), registry.registerReport<Files>(handler),
        registry.registerReport<BootloaderReboot>(handler), registry.registerReport<BootloaderFlash>(handler),
        registry.registerReport<BootloaderEspFlash>(handler), registry.registerReport<Flash>(handler),
        registry.registerReport<FlashLocations>(handler)};
    AwaitingReplyQueue::ReportQueueItem awaiting;
    awaiting.report = makeReport(REPORT_ID_FILE_READ);
    awaiting.expectedReplyIds = {REPORT_ID_FILE_READ,          REPORT_ID_BULK_DATA,           REPORT_ID_FILES,
                                 REPORT_ID_ABS_MODULE_DATA,    REPORT_ID_FLU_FILTER_SET,      REPORT_ID_BOOTLOADER_FLASH,
                                 REPORT_ID_BOOTLOADER_CHECKSUM, REPORT_ID_BOOTLOADER_ESP_FLASH, REPORT_ID_FLASH,
                                 REPORT_ID_FLASH_LOCATIONS};
    handler.awaitingReplyQueue().append(awaiting);

    // The first byte picks the report id from those the commands take, so
    // most inputs reach a parser rather than being turned away by id.
    static constexpr uint16_t kIds[] = {REPORT_ID_STATUS,         REPORT_ID_VERSIONS,       REPORT_ID_ENVIRONMENT,
                                        REPORT_ID_PROGRESS,       REPORT_ID_ESP_STATUS,     REPORT_ID_ABS_WAVELENGTH,
                                        REPORT_ID_ABS_MODULE_DATA, REPORT_ID_FLU_FILTER_SET, REPORT_ID_FILES,
                                        REPORT_ID_FILE_READ,      REPORT_ID_BULK_DATA,      REPORT_ID_LED_BAR_EFFECTS,
                                        REPORT_ID_BOOTLOADER_FLASH, REPORT_ID_BOOTLOADER_CHECKSUM,
                                        REPORT_ID_BOOTLOADER_ESP_FLASH, REPORT_ID_FLASH, REPORT_ID_FLASH_LOCATIONS};
    constexpr std::size_t kStep = 1 + kReportSize;
    for (std::size_t at = 0; at + kStep <= size; at += kStep) {
        hid_report_t report{};
        std::memcpy(&report, data + at + 1, kReportSize);
        report.id = kIds[data[at] % std::size(kIds)];
        for (const auto &command : commands) {
            if (command->processIncomingReply(report).status != ProcessingStatus::Unhandled) {
                break;
            }
        }
    }
    return 0;
}
