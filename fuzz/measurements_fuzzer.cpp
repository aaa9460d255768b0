// Feeds arbitrary measurement pages to every reader model's measurement class
// while a measurement of each is under way, so that plates, filter-set caches,
// order checks and resends are driven by hostile input. The first byte of each
// record picks the page id, and a few of its values start a new measurement or
// reset the classes as the engine's abort does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/dorv384triggermeasurement.h"
#include "hid/report/request/dorv96triggermeasurement.h"
#include "hid/report/request/ovra1triggermeasurement.h"
#include "hid/report/request/ovra96triggermeasurement.h"
#include "hid/report/request/sivo96triggermeasurement.h"
#include "hid/report/response/responsereport.h"

using namespace std::chrono_literals;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::devices::tevrix::hid::report::request;

namespace {

struct Readers {
    explicit Readers(ProtocolHandler &handler)
        : ovra96(std::make_shared<Ovra96TriggerMeasurement>(handler)),
          ovra1(std::make_shared<Ovra1TriggerMeasurement>(handler)),
          dorv96(std::make_shared<Dorv96TriggerMeasurement>(handler)),
          dorv384(std::make_shared<Dorv384TriggerMeasurement>(handler)),
          sivo96(std::make_shared<Sivo96TriggerMeasurement>(handler))
    {
    }

    void measure(uint8_t selector)
    {
        std::array<bool, 96> wells96{};
        std::array<bool, 384> wells384{};
        wells96.fill(true);
        wells384.fill(true);
        const auto integration = std::chrono::microseconds(selector * 1000);
        ovra96->measure(static_cast<int16_t>(400 + selector), static_cast<int16_t>(selector % 2 ? 620 : 0), 1,
                        std::nullopt);
        dorv96->measure(integration, 0, wells96, std::nullopt);
        dorv384->measure(integration, 0, wells384, std::nullopt);
        std::vector<uint8_t> sets;
        for (uint8_t set = 0; set < selector % 4; ++set) {
            sets.push_back(set);
        }
        sivo96->measure(integration, sets, 0, wells96, std::nullopt);
    }

    void clear()
    {
        for (const auto &reader : all()) {
            reader->clearState();
        }
    }

    std::vector<std::shared_ptr<RequestReport>> all() const { return {ovra96, ovra1, dorv96, dorv384, sivo96}; }

    std::shared_ptr<Ovra96TriggerMeasurement> ovra96;
    std::shared_ptr<Ovra1TriggerMeasurement> ovra1;
    std::shared_ptr<Dorv96TriggerMeasurement> dorv96;
    std::shared_ptr<Dorv384TriggerMeasurement> dorv384;
    std::shared_ptr<Sivo96TriggerMeasurement> sivo96;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    hid_logger_function = nullptr;
    ProtocolHandler handler(std::make_unique<ReportHandler<RequestReport>>(),
                            std::make_unique<ReportHandler<response::ResponseReport>>(), 0x4000, 1, true);
    Readers readers(handler);
    // One acknowledged request that waits for every page id, standing in for
    // the triggers, which are queued but never sent here.
    AwaitingReplyQueue::ReportQueueItem awaiting;
    awaiting.report = makeReport(REPORT_ID_LUM_TRIGGER);
    awaiting.expectedReplyIds = {REPORT_ID_OVRASOLO_MEASUREMENT, REPORT_ID_OVRA96_MEASUREMENT,
                                 REPORT_ID_DORV96_MEASUREMENT, REPORT_ID_DORV384_MEASUREMENT,
                                 REPORT_ID_SIVO96_MEASUREMENT};
    handler.awaitingReplyQueue().append(awaiting);
    readers.measure(1);

    static constexpr uint16_t kIds[] = {REPORT_ID_OVRASOLO_MEASUREMENT, REPORT_ID_OVRA96_MEASUREMENT,
                                        REPORT_ID_DORV96_MEASUREMENT, REPORT_ID_DORV384_MEASUREMENT,
                                        REPORT_ID_SIVO96_MEASUREMENT};
    const auto all = readers.all();
    constexpr std::size_t kStep = 1 + kReportSize;
    for (std::size_t at = 0; at + kStep <= size; at += kStep) {
        const uint8_t selector = data[at];
        if (selector == 0xFF) {
            readers.clear();
        } else if (selector >= 0xF0) {
            readers.measure(static_cast<uint8_t>(selector & 0x0F));
        }
        hid_report_t report{};
        std::memcpy(&report, data + at + 1, kReportSize);
        report.id = kIds[selector % std::size(kIds)];
        for (const auto &reader : all) {
            if (reader->processIncomingReply(report).status != ProcessingStatus::Unhandled) {
                break;
            }
        }
    }
    return 0;
}
