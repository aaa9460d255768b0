#include "serviceexchange.h"

#include "hid/report/request/datafields.h"
#include "hid/report/request/supportedrpcs.h"

namespace tvx::fuzz {

using namespace tvx::devices::tevrix::hid::report::request;

ServiceExchange::ServiceExchange(ProtocolHandler &handler, InputReports &inputs)
    : m_handler(handler), m_inputs(inputs), m_fields(std::make_shared<DataFields>(handler)),
      m_rpcs(std::make_shared<SupportedRpcs>(handler))
{
    m_inputs.setReports({m_fields, m_rpcs});
}

ServiceExchange::~ServiceExchange() { m_inputs.setReports({}); }

void ServiceExchange::request()
{
    m_handler.initialize(ProtocolHandler::InitializeCallback([this](int) {
        if (m_closed) {
            return;
        }
        m_fields->readDataFieldIds(std::nullopt);
        m_fields->readDataFieldValue(DATA_FIELD_LABEL);
        m_rpcs->sendRead(std::nullopt);
    }));
}

} // namespace tvx::fuzz
