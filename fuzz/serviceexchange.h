#pragma once

#include <memory>

#include "hid/report/protocolhandler.h"
#include "inputreports.h"

namespace tvx::devices::tevrix::hid::report::request {
class DataFields;
class SupportedRpcs;
} // namespace tvx::devices::tevrix::hid::report::request

namespace tvx::fuzz {

// What the services target has waiting when an input's reports arrive, in
// the order a session asks: the device's report list, the data-field
// enumeration, a read of the label and the list of procedures. The data
// fields and the procedure list are the input's own objects, offered the
// engine's replies through the engine's InputReports while they live. The
// seeds are recorded from virtual readers answering the same requests.
class ServiceExchange {
public:
    ServiceExchange(ProtocolHandler &handler, InputReports &inputs);
    ~ServiceExchange();
    ServiceExchange(const ServiceExchange &) = delete;
    ServiceExchange &operator=(const ServiceExchange &) = delete;

    // Queues the requests; the engine sends them one after the other.
    void request();

private:
    ProtocolHandler &m_handler;
    InputReports &m_inputs;
    std::shared_ptr<devices::tevrix::hid::report::request::DataFields> m_fields;
    std::shared_ptr<devices::tevrix::hid::report::request::SupportedRpcs> m_rpcs;
};

} // namespace tvx::fuzz
