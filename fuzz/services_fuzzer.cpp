// Feeds arbitrary device reports to a handler with the service report classes
// registered and requests of theirs awaiting answers: whatever a reader sends
// must never crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "hid/report/protocolhandler.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/supportedrpcs.h"
#include "hid/report/response/diagnostics.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    hid_logger_function = nullptr;
    ProtocolHandler handler(std::make_unique<ReportHandler<request::RequestReport>>(),
                            std::make_unique<ReportHandler<response::ResponseReport>>(), 0x4000, 1, true);
    auto fields = handler.requestHandler().registerReport<request::DataFields>(handler);
    auto rpcs = handler.requestHandler().registerReport<request::SupportedRpcs>(handler);
    handler.responseHandler().registerReport<response::Diagnostics>(handler);
    fields->readDataFieldIds(std::nullopt);
    fields->readDataFieldValue(9);
    rpcs->sendRead(std::nullopt);

    for (std::size_t pos = 0; pos + kReportSize <= size; pos += kReportSize) {
        handler.processReports();
        while (!handler.sendQueueEmpty()) {
            (void)handler.takeFromSendQueue();
        }
        hid_report_t report;
        std::memcpy(&report, data + pos, kReportSize);
        handler.addToRecieveQueue(std::move(report));
    }
    handler.processReports();
    return 0;
}
