// Feeds arbitrary device reports through the protocol engine while a
// session starts and its service requests await their answers (the report
// list, the API version, the queue depth, the data fields, a field read, the
// procedure list): acknowledgements, replies, continued reads, the device's
// log text and its diagnostics, on either path of the engine as the API
// version decides. Whatever a reader sends must never crash, hang or grow
// without bound.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/response/diagnostics.h"
#include "inputreports.h"
#include "reportrecords.h"
#include "reusedengine.h"
#include "serviceexchange.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::fuzz;

namespace {

std::unique_ptr<ReusedEngine> engine;

// A pass of the protocol thread; the transport takes what it sent.
void sendAll(ProtocolHandler &handler)
{
    handler.processReports();
    while (!handler.sendQueueEmpty()) {
        (void)handler.takeFromSendQueue();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hid_logger_function = nullptr; // the fuzzer's own output only
    engine = std::make_unique<ReusedEngine>([](ProtocolHandler &handler) {
        handler.requestHandler().registerReport<InputReports>(handler);
        handler.responseHandler().registerReport<report::response::Diagnostics>(handler);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // The engine's own diagnostics object takes what no request took and
    // keeps unfinished messages; nothing resets it but a new engine.
    bool diagnostics = false;
    bool idle = true;
    {
        ProtocolHandler &handler = engine->handler();
        ServiceExchange exchange(handler, handler.requestHandler().report<InputReports>());
        exchange.request();
        forEachReport(std::span(data, size), [&](const hid_report_t &report) {
            sendAll(handler);
            diagnostics = diagnostics || report.id == REPORT_ID_DIAGNOSTICS;
            handler.addToRecieveQueue(hid_report_t(report));
        });
        sendAll(handler);
        exchange.close();
        idle = engine->clear();
    }
    if (diagnostics || !idle) {
        engine->rebuild();
    }
    return 0;
}
