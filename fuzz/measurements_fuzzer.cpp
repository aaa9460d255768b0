// Feeds arbitrary measurement pages to every reader model's measurement class
// while a measurement of each is under way, so that plates, filter-set caches,
// order checks and resends are driven by hostile input. The selector of each
// record picks the page id; its top values start new measurements or reset
// the classes as the engine's abort does.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "measuringreaders.h"
#include "reportrecords.h"
#include "reusedengine.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::fuzz;

namespace {

std::unique_ptr<ReusedEngine> engine;
// Kept from one input to the next: each input starts their measurements
// afresh and ends with the reset the engine's abort gives them, and between
// the two nothing of theirs outlives a measurement.
std::unique_ptr<MeasuringReaders> readers;

// Starts measurements and lets the engine send every trigger they queue,
// which it does one at a time, then leaves them all awaiting their pages as
// acknowledged requests: a page counts only for the request of the
// measurement it answers.
void startMeasuring(ProtocolHandler &handler, const std::function<void()> &start)
{
    AwaitingReplyQueue &awaiting = handler.awaitingReplyQueue();
    // The requests of the measurements replaced leave the engine here; the
    // others stand aside while the engine sends, which it does only with
    // nothing awaited.
    start();
    std::vector<AwaitingReplyQueue::ReportQueueItem> earlier = awaiting.takeAll();
    std::vector<AwaitingReplyQueue::ReportQueueItem> sent;
    for (;;) {
        handler.processReports();
        if (handler.sendQueueEmpty()) {
            break;
        }
        while (!handler.sendQueueEmpty()) {
            (void)handler.takeFromSendQueue();
        }
        for (auto &item : awaiting.takeAll()) {
            sent.push_back(std::move(item));
        }
    }
    // The new requests first: a page goes to the first request awaiting its id.
    for (auto *items : {&sent, &earlier}) {
        for (auto &item : *items) {
            item.ackDeadline.reset();
            item.dataDeadline.reset();
            awaiting.append(std::move(item));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hid_logger_function = nullptr; // the fuzzer's own output only
    engine = std::make_unique<ReusedEngine>(
        [](ProtocolHandler &handler) { readers = std::make_unique<MeasuringReaders>(handler); }, [] { readers.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    ProtocolHandler &handler = engine->handler();
    startMeasuring(handler, [] { readers->startAll(1); });
    forEachRecord(std::span(data, size), [&](uint8_t selector, hid_report_t report) {
        if (selector == kResetMeasurements) {
            readers->clear();
            return;
        }
        if (selector >= kFirstMeasurementControl) {
            startMeasuring(handler, [selector] { readers->startAll(selector & 0x0F); });
            return;
        }
        report.id = kMeasurementPageIds[selector % kMeasurementPageIds.size()];
        readers->offer(report);
    });
    const bool idle = engine->clear();
    readers->clear();
    if (!idle) {
        engine->rebuild();
    }
    return 0;
}
