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
// the order a session asks: the engine's start-up (the device's report
// list, its API version, its queue depth), then the data-field enumeration,
// a read of the label (whose text goes through the label's serial and
// reference readers) and the list of procedures. The data fields and the
// procedure list are the input's own objects, offered the engine's replies
// through the engine's InputReports while they live. The seeds are recorded
// from virtual readers answering the same requests.
class ServiceExchange {
public:
    ServiceExchange(ProtocolHandler &handler, InputReports &inputs);
    ~ServiceExchange();
    ServiceExchange(const ServiceExchange &) = delete;
    ServiceExchange &operator=(const ServiceExchange &) = delete;

    // Starts the start-up; the other requests follow its result, whatever
    // it is, since a reader may answer them all the same.
    void request();
    // Before the engine's reset: a start-up it cancels asks for nothing more.
    void close() { m_closed = true; }

private:
    ProtocolHandler &m_handler;
    InputReports &m_inputs;
    std::shared_ptr<devices::tevrix::hid::report::request::DataFields> m_fields;
    std::shared_ptr<devices::tevrix::hid::report::request::SupportedRpcs> m_rpcs;
    bool m_closed = false;
};

} // namespace tvx::fuzz
