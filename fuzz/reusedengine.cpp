#include "reusedengine.h"

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/request/bulkdatalog.h"
#include "hid/report/request/requestreport.h"
#include "hid/report/response/responsereport.h"

namespace tvx::fuzz {

using namespace tvx::devices::tevrix::hid;

ReusedEngine::ReusedEngine(Setup setup, Teardown teardown) : m_setup(std::move(setup)), m_teardown(std::move(teardown))
{
    rebuild();
}

ReusedEngine::~ReusedEngine() = default;

bool ReusedEngine::clear()
{
    ProtocolHandler &handler = *m_handler;
    handler.clearState(std::nullopt);
    handler.processReports();
    while (!handler.sendQueueEmpty()) {
        (void)handler.takeFromSendQueue();
    }
    // Not a registered report, so the engine's reset leaves it.
    handler.bulkDataLog().clearState();
    return handler.awaitingReplyQueue().empty() && !handler.nextReportTimeout();
}

void ReusedEngine::rebuild()
{
    // What is bound to the old engine goes before it, and it goes before
    // the new one comes: its reports unsubscribe from it.
    if (m_handler && m_teardown) {
        m_teardown();
    }
    m_handler.reset();
    m_handler = std::make_unique<ProtocolHandler>(std::make_unique<report::ReportHandler<report::request::RequestReport>>(),
                                                  std::make_unique<report::ReportHandler<report::response::ResponseReport>>(),
                                                  0x4000, 1, true);
    if (m_setup) {
        m_setup(*m_handler);
    }
}

} // namespace tvx::fuzz
