#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "hid/report/report.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Pieces shared by the device command classes, which all send a plain request
// and decode the replies of their own report ids.

// Sends the request of `id` with an all-zero payload, waiting for a reply of
// the same id.
void sendPlainRequest(ProtocolHandler &handler, report_id id, OptionalResultCallback &&callback,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// The result for a reply of one of the class's own ids: it names the
// acknowledged request that awaits the reply, or none for a report the device
// sent on its own (which is decoded all the same).
RequestReport::ProcessingResult matchedReply(const RequestReport &command, const hid_report_t &report);

// A reply that completes its request on its own: decodes it with `decode`
// and finishes the request with the value. Foreign ids stay unhandled.
template <typename Decode>
RequestReport::ProcessingResult finishSingleReply(const RequestReport &command, const hid_report_t &report,
                                                  report_id id, Decode &&decode)
{
    if (report.id != id) {
        return {};
    }
    auto result = matchedReply(command, report);
    result.data = std::forward<Decode>(decode)(report);
    result.status = ProcessingStatus::Finished;
    return result;
}

} // namespace tvx::devices::tevrix::hid::report::request
