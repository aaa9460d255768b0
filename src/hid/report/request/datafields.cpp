#include "hid/report/request/datafields.h"

#include <algorithm>
#include <array>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/logging.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {
constexpr std::size_t kIndexOffset = 2;
constexpr std::size_t kFlagsOffset = 4;
constexpr std::size_t kValueOffset = 5;
constexpr std::size_t kValueSize = 52;
constexpr uint8_t kTypeMask = 0x0F;
} // namespace

DataFields::DataFields(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_DATA_FIELDS, REPORT_ID_DATA_READ})
{
}

DataFieldType DataFields::typeForCode(uint8_t code)
{
    return code <= static_cast<uint8_t>(DataFieldType::Float) ? static_cast<DataFieldType>(code)
                                                               : DataFieldType::String;
}

DataFieldValue DataFields::decodeValue(DataFieldType type, const hid_report_t &report, std::size_t offset,
                                       std::size_t size)
{
    std::array<uint8_t, kReportSize> raw{};
    const std::size_t n = readBytes(report, offset, std::span(raw).first(std::min(size, raw.size())));
    switch (type) {
    case DataFieldType::UInt32:
        return readLe<uint32_t>(report, offset);
    case DataFieldType::Bool:
        return raw[0] != 0;
    case DataFieldType::Float:
        return readFloatLe(report, offset);
    case DataFieldType::String: {
        const auto end = std::find(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n), uint8_t{0});
        return std::string(raw.begin(), end);
    }
    case DataFieldType::Bytes:
        break;
    }
    return std::vector<uint8_t>(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
}

RequestReport::ProcessingResult DataFields::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    if (report.id != REPORT_ID_DATA_READ) {
        return result;
    }
    result.replyId = awaitingReplyQueue().replyIdForRequestInfoId(report, AwaitingReplyQueue::AckStatus::Acknowledged);
    const auto code = static_cast<uint8_t>(readLe<uint8_t>(report, kFlagsOffset) & kTypeMask);
    Field field;
    field.type = typeForCode(code);
    field.rawType = code;
    field.access = 1;
    field.value = decodeValue(field.type, report, kValueOffset, kValueSize);
    hidLog(HidLogLevel::Debug, "Data field 0x{:X} read", readLe<uint16_t>(report, kIndexOffset));
    result.data = field;
    result.status = ProcessingStatus::Finished;
    return result;
}

} // namespace tvx::devices::tevrix::hid::report::request
