/*
 * Sends a session's opening requests through the protocol engine and owns the two report objects
 * behind them. The constructor lends these to InputReports, request() issues the reads from the
 * start-up's callback, and the destructor withdraws them.
 */
#include "serviceexchange.h"

#include <any>
#include <string>
#include <variant>

#include "device/features/devicelabel.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/supportedrpcs.h"

namespace tvx::fuzz {

using namespace tvx::devices::tevrix::hid::report::request;
using tvx::devices::tevrix::hid::report::Report;

namespace {

// The label's text goes through the readers the device information takes
// its serial and reference numbers with, as a session's would.
void readLabel(Report::ReturnCode code, const std::any &result, unsigned /*request*/)
{
    const auto *field = std::any_cast<DataFields::Field>(&result);
    // The pointer form of any_cast gives null for another type instead of throwing, so the null
    // test must come before value is read.
    if (code != Report::ReturnCode::Success || field == nullptr || !field->value) {
        return;
    }
    if (const auto *text = std::get_if<std::string>(&*field->value)) {
        namespace features = tevrix::device::library::detail::device::features;
        static_cast<void>(features::serialFromLabel(*text));
        static_cast<void>(features::referenceFromLabel(*text));
    }
}

} // namespace

ServiceExchange::ServiceExchange(ProtocolHandler &handler, InputReports &inputs)
    : m_handler(handler), m_inputs(inputs), m_fields(std::make_shared<DataFields>(handler)),
      m_rpcs(std::make_shared<SupportedRpcs>(handler))
{
    m_inputs.setReports({m_fields, m_rpcs});
}

// The engine's InputReports goes on to serve later inputs, so the list is emptied here.
ServiceExchange::~ServiceExchange() { m_inputs.setReports({}); }

void ServiceExchange::request()
{
    // The callback captures a bare this: the exchange must outlive it, until the engine has run or
    // dropped it.
    m_handler.initialize(ProtocolHandler::InitializeCallback([this](int) {
        if (m_closed) {
            return;
        }
        m_fields->readDataFieldIds(std::nullopt);
        m_fields->readDataFieldValue(DATA_FIELD_LABEL, tvx::devices::tevrix::hid::report::ResultCallback(readLabel));
        m_rpcs->sendRead(std::nullopt);
    }));
}

} // namespace tvx::fuzz
