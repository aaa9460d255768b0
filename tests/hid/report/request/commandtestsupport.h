#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/report.h"
#include "hid/report/request/requestreport.h"
#include "hid/report/response/responsereport.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::devices::tevrix::hid::report::request;

// Bytes written into a report at an offset.
struct Bytes {
    std::size_t offset;
    std::vector<uint8_t> bytes;
};

inline hid_report_t reportWith(uint16_t id, std::initializer_list<Bytes> fields, uint16_t requestInfo = 0)
{
    hid_report_t report = makeReport(id);
    for (const auto &field : fields) {
        writeBytes(report, field.offset, field.bytes);
    }
    report.request_info = requestInfo;
    return report;
}

inline std::vector<uint8_t> text(const std::string &characters)
{
    return std::vector<uint8_t>(characters.begin(), characters.end());
}

inline std::unique_ptr<ProtocolHandler> makeHandler()
{
    return std::make_unique<ProtocolHandler>(std::make_unique<ReportHandler<RequestReport>>(),
                                             std::make_unique<ReportHandler<response::ResponseReport>>(), 0x4000, 1,
                                             true);
}

// A handler with one command registered, for calling the reply parser
// directly; replies match no request unless a test puts one in the queue.
template <typename Command>
class DecodeBench {
public:
    DecodeBench() : m_handler(makeHandler()), m_command(m_handler->requestHandler().registerReport<Command>(*m_handler))
    {
    }

    ProtocolHandler &handler() { return *m_handler; }
    Command &command() { return *m_command; }
    RequestReport::ProcessingResult offer(const hid_report_t &report) { return m_command->processIncomingReply(report); }

    // Offers the report and answers the decoded value of a Finished result.
    template <typename Result>
    Result decode(const hid_report_t &report)
    {
        const auto result = offer(report);
        EXPECT_EQ(result.status, ProcessingStatus::Finished);
        EXPECT_EQ(result.returnCode, Report::ReturnCode::Success);
        const auto *value = std::any_cast<Result>(&result.data);
        EXPECT_NE(value, nullptr);
        return value ? *value : Result{};
    }

    // An acknowledged request awaiting `expected`, stamped with `requestInfo`.
    int awaitRequest(uint16_t id, std::vector<uint16_t> expected, uint16_t requestInfo, uint32_t requestId = 0)
    {
        AwaitingReplyQueue::ReportQueueItem item;
        item.report = makeReport(id);
        item.report.request_info = requestInfo;
        item.requestId = requestId;
        item.expectedReplyIds = std::move(expected);
        return m_handler->awaitingReplyQueue().append(item);
    }

private:
    std::unique_ptr<ProtocolHandler> m_handler;
    std::shared_ptr<Command> m_command;
};

} // namespace tvx::test
