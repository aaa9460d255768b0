#include "hid/report/request/datafields.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/bulkchunk.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/reporthelperfunctions.h"
#include "hid/report/request/namedentry.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

constexpr std::size_t kIndexPos = 2;
constexpr std::size_t kEnumFlagsPos = 61;
constexpr std::size_t kValueFlagsPos = 4;
constexpr std::size_t kValuePos = 5;
constexpr std::size_t kValueSize = 52;
constexpr uint8_t kTypeMask = 0x0F;
constexpr uint8_t kContinuesFlag = 0x10;
constexpr uint8_t kReadableFlag = 0x80;
constexpr uint8_t kSecondAccessFlag = 0x40;
constexpr uint8_t kAccessReadable = 0x01;
constexpr uint8_t kAccessSecond = 0x02;
constexpr std::size_t kNotifyEntries = 10;
constexpr std::size_t kNotifyFirstPos = 2;
constexpr std::size_t kNotifyEntrySize = 6;
constexpr uint16_t kNotifyUnusedEntry = 0xFFFF;
// Requester and request number: a chunk belongs to a continued read only
// when both match the reply that announced it.
constexpr uint16_t kBulkReadKeyMask = request_info::kRequesterMask | request_info::kRequestNoMask;

std::string hexId(uint16_t id) { return fmt::format("0x{:X}", id); }

DataFieldType typeFromCode(uint8_t code)
{
    return code < 5 ? static_cast<DataFieldType>(code) : DataFieldType::String;
}

// Index of the DataFieldValue alternative that a type keeps its value in.
std::optional<std::size_t> alternativeOf(DataFieldType type)
{
    switch (type) {
    case DataFieldType::UInt32:
        return 0;
    case DataFieldType::Float:
        return 1;
    case DataFieldType::Bool:
        return 2;
    case DataFieldType::String:
        return 3;
    case DataFieldType::Bytes:
        return 4;
    }
    return std::nullopt;
}

std::string dataFieldVariant2String(const DataFieldValue &value)
{
    struct Visitor {
        std::string operator()(uint32_t v) const { return fmt::format("{}", v); }
        std::string operator()(float v) const { return fmt::format("{:f}", static_cast<double>(v)); }
        std::string operator()(bool v) const { return v ? "1" : "0"; }
        std::string operator()(const std::string &v) const { return v; }
        std::string operator()(const std::vector<uint8_t> &v) const { return std::string(v.begin(), v.end()); }
    };
    return std::visit(Visitor{}, value);
}

std::string valueText(const DataFields::Field &field)
{
    return field.value ? dataFieldVariant2String(*field.value) : std::string();
}

DataFieldValue decodeValue(const hid_report_t &report, uint8_t code)
{
    switch (code) {
    case 0: {
        std::vector<uint8_t> bytes(kValueSize);
        readBytes(report, kValuePos, bytes);
        return bytes;
    }
    case 1:
        return readLe<uint32_t>(report, kValuePos);
    case 2:
        return report_text::textAt<kValueSize>(report, kValuePos);
    case 3:
        return readLe<uint8_t>(report, kValuePos) != 0;
    case 4:
        return readFloatLe(report, kValuePos);
    default:
        hidLog(HidLogLevel::Warning, "Unknown data field type: 0x{:X}", code);
        return uint32_t{0};
    }
}

// A write request and the bytes that continue it as bulk data.
struct EncodedWrite {
    hid_report_t report{};
    std::vector<uint8_t> continuation;
};

void encodeLong(EncodedWrite &write, std::span<const uint8_t> bytes)
{
    const std::size_t head = std::min(bytes.size(), kValueSize);
    writeBytes(write.report, kValuePos, bytes.first(head));
    if (bytes.size() > kValueSize) {
        writeLe<uint8_t>(write.report, kValueFlagsPos, kContinuesFlag);
        write.continuation.assign(bytes.begin() + static_cast<std::ptrdiff_t>(kValueSize), bytes.end());
    }
}

// Nothing is encoded unless the record carries a value of its own type: the
// device must never receive a value the caller did not give.
std::optional<EncodedWrite> encodeWrite(uint16_t fieldId, const DataFields::Field &record)
{
    if (!record.value) {
        hidLog(HidLogLevel::Error, "Write request for {} with empty value.", hexId(fieldId));
        return std::nullopt;
    }
    const auto alternative = alternativeOf(record.type);
    if (!alternative) {
        hidLog(HidLogLevel::Warning, "Unknown data field type: {:X}", static_cast<int32_t>(record.type));
        return std::nullopt;
    }
    if (record.value->index() != *alternative) {
        hidLog(HidLogLevel::Error, "Write request for {} with incompatible value type.", hexId(fieldId));
        return std::nullopt;
    }
    EncodedWrite write;
    write.report = makeReport(REPORT_ID_DATA_WRITE);
    writeLe<uint16_t>(write.report, kIndexPos, fieldId);
    const DataFieldValue &value = *record.value;
    if (const auto *bytes = std::get_if<std::vector<uint8_t>>(&value)) {
        encodeLong(write, *bytes);
    } else if (const auto *text = std::get_if<std::string>(&value)) {
        encodeLong(write, std::span(reinterpret_cast<const uint8_t *>(text->data()), text->size()));
    } else if (const auto *number = std::get_if<uint32_t>(&value)) {
        writeLe<uint32_t>(write.report, kValuePos, *number);
    } else if (const auto *flag = std::get_if<bool>(&value)) {
        writeLe<uint8_t>(write.report, kValuePos, *flag ? 1 : 0);
    } else if (const auto *real = std::get_if<float>(&value)) {
        writeFloatLe(write.report, kValuePos, *real);
    }
    return write;
}

// Observer calls and log lines collected under the table's lock and run
// after it is released.
class Deferred {
public:
    void add(std::function<void()> action) { m_actions.push_back(std::move(action)); }
    void run()
    {
        for (auto &action : m_actions) {
            action();
        }
        m_actions.clear();
    }

private:
    std::vector<std::function<void()>> m_actions;
};

} // namespace

DataFields::DataFields(ProtocolHandler &handler)
    : RequestReport(handler, {REPORT_ID_DATA_FIELDS, REPORT_ID_DATA_READ})
{
}

void DataFields::readDataFieldIds(OptionalResultCallback &&callback)
{
    protocolHandler().sendReport(makeReport(REPORT_ID_DATA_FIELDS), {REPORT_ID_DATA_FIELDS},
                                 afterSuccess([this] { m_enumerated = true; }, std::move(callback)));
}

void DataFields::readDataFieldValue(uint16_t fieldId, OptionalResultCallback &&callback)
{
    std::optional<uint8_t> access;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_fields.find(fieldId); it != m_fields.end()) {
            access = it->second.access;
        }
    }
    if (access && (*access & kAccessReadable) == 0) {
        hidLog(HidLogLevel::Debug, "Skipping read of write-only field {}", hexId(fieldId));
        callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    if (!access) {
        hidLog(HidLogLevel::Warning, "Read request for an unknown data field.");
    }
    hidLog(HidLogLevel::Debug, "Reading data field {}", hexId(fieldId));
    hid_report_t report = makeReport(REPORT_ID_DATA_READ);
    writeLe<uint16_t>(report, kIndexPos, fieldId);
    protocolHandler().sendReport(std::move(report), {REPORT_ID_DATA_READ}, std::move(callback));
}

void DataFields::readDataFieldValues(OptionalResultCallback &&callback)
{
    std::vector<uint16_t> ids;
    {
        std::lock_guard lock(m_mutex);
        ids.reserve(m_fields.size());
        for (const auto &entry : m_fields) {
            ids.push_back(entry.first);
        }
    }
    readDataFieldValues(std::move(ids), std::move(callback));
}

void DataFields::readDataFieldValues(std::vector<uint16_t> fieldIds, OptionalResultCallback &&callback)
{
    if (fieldIds.empty()) {
        callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    // Only the last read reports back; the others reach the table.
    for (std::size_t i = 0; i + 1 < fieldIds.size(); ++i) {
        readDataFieldValue(fieldIds[i]);
    }
    readDataFieldValue(fieldIds.back(), std::move(callback));
}

void DataFields::writeDataField(uint16_t fieldId, const Field &record, OptionalResultCallback &&callback)
{
    auto write = encodeWrite(fieldId, record);
    if (!write) {
        callIfValid(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    if (write->continuation.empty()) {
        protocolHandler().sendReport(std::move(write->report), {}, std::move(callback));
        // Read back, so that the table holds what the device now has.
        readDataFieldValue(fieldId);
        return;
    }
    // The rest of the value goes out only once the device took the write
    // report: a write it refuses sends none of it. The read-back follows the
    // rest, so it reads what the device holds afterwards.
    auto rest = std::make_shared<const std::vector<uint8_t>>(std::move(write->continuation));
    protocolHandler().sendReport(
        std::move(write->report), {},
        ResultCallback([this, fieldId, rest, callback = std::move(callback)](ReturnCode code, const std::any &data,
                                                                             unsigned requestId) mutable {
            if (code == ReturnCode::Success) {
                sendBulkData(requestId, rest, std::move(callback), uint64_t{kValueSize}, {});
            } else {
                callIfValid(callback, code, data, requestId);
            }
            readDataFieldValue(fieldId);
        }));
}

DataFields::Field DataFields::dataField(uint16_t fieldId) const
{
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_fields.find(fieldId); it != m_fields.end()) {
            return it->second;
        }
    }
    hidLog(HidLogLevel::Error, "Data field data requested unkown field {}.", hexId(fieldId));
    return {};
}

bool DataFields::has_field(uint16_t fieldId) const
{
    std::lock_guard lock(m_mutex);
    return m_fields.contains(fieldId);
}

DataFields::FieldTable DataFields::dataFields() const
{
    std::lock_guard lock(m_mutex);
    return m_fields;
}

bool DataFields::enumerated() const
{
    return m_enumerated;
}

void DataFields::addDataFieldChangedCallback(DataFieldChangedCallback &&callback)
{
    m_changedCallbacks.add(std::move(callback));
}

void DataFields::addDataFieldsClearedCallback(DataFieldsClearedCallback &&callback)
{
    m_clearedCallbacks.add(std::move(callback));
}

void DataFields::clearState()
{
    {
        std::lock_guard lock(m_mutex);
        m_enumerated = false;
        m_fields.clear();
        for (const auto &read : m_bulkReads) {
            m_endedReads.add(read.first);
        }
        m_bulkReads.clear();
    }
    m_clearedCallbacks.call();
    // The start-up reads the queue depth right after clearing and needs
    // the field known, readable and of the type the reply carries.
    std::lock_guard lock(m_mutex);
    Field &queueDepth = m_fields[DATA_FIELD_QUEUE_DEPTH];
    queueDepth = Field{};
    queueDepth.type = DataFieldType::UInt32;
    queueDepth.rawType = 1;
    queueDepth.access = kAccessReadable;
}

DataFields::ProcessingResult DataFields::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    result.replyId = awaitingReplyQueue().replyIdForRequestInfoId(report, AwaitingReplyQueue::AckStatus::Acknowledged);
    switch (report.id) {
    case REPORT_ID_DATA_FIELDS:
        return processEnumerationReply(report, std::move(result));
    case REPORT_ID_DATA_READ:
        return processReadReply(report, std::move(result));
    case REPORT_ID_DATA_FIELDS_NOTIFY:
        return processNotification(report, std::move(result));
    case REPORT_ID_BULK_DATA:
        return processContinuation(report, std::move(result));
    default:
        return result;
    }
}

DataFields::ProcessingResult DataFields::processEnumerationReply(const hid_report_t &report, ProcessingResult &&result)
{
    if (!result.replyId && protocolHandler().deviceApiVersion() == 1) {
        result.replyId =
            awaitingReplyQueue().replyIdForRequestInfoId(report, AwaitingReplyQueue::AckStatus::Unacknowledged);
    }
    const auto entry = NamedEntry::read(report);
    const auto flags = readLe<uint8_t>(report, kEnumFlagsPos);
    Field copy;
    {
        std::lock_guard lock(m_mutex);
        Field &field = m_fields[entry.index];
        field.name = entry.name;
        field.rawType = flags & kTypeMask;
        field.type = typeFromCode(field.rawType);
        field.access = static_cast<uint8_t>(((flags & kReadableFlag) != 0 ? kAccessReadable : 0) |
                                            ((flags & kSecondAccessFlag) != 0 ? kAccessSecond : 0));
        copy = field;
    }
    result.status = incReceivedMessagesAndCheckExpectation(result.replyId, entry.count) ? ProcessingStatus::Finished
                                                                                         : ProcessingStatus::Waiting;
    result.data = copy;
    m_changedCallbacks.call(entry.index, copy);
    return result;
}

DataFields::ProcessingResult DataFields::processReadReply(const hid_report_t &report, ProcessingResult &&result)
{
    const auto index = readLe<uint16_t>(report, kIndexPos);
    const auto flags = readLe<uint8_t>(report, kValueFlagsPos);
    const uint8_t code = flags & kTypeMask;
    DataFieldValue value = decodeValue(report, code);
    std::optional<uint8_t> differingOldType;
    Field copy;
    {
        std::lock_guard lock(m_mutex);
        auto [entry, created] = m_fields.try_emplace(index);
        Field &field = entry->second;
        field.value = std::move(value);
        if (created) {
            // Known only from this reply: it answered a read, so it is readable,
            // also when its code matches the default type and nothing below says so.
            field.access |= kAccessReadable;
        }
        if (code != field.rawType) {
            differingOldType = field.rawType;
            field.rawType = code;
            field.access |= kAccessReadable;
            field.type = typeFromCode(code);
        }
        copy = field;
    }
    if (differingOldType) {
        hidLog(HidLogLevel::Warning,
               "The datafield ({}) type of data_fields_in_t({}) and data_read_in_t({}) differ. Using the latter. ",
               index, *differingOldType, code);
    }

    if (result.replyId) {
        const hid_report_t request = awaitingReplyQueue().report(*result.replyId);
        const auto requestedId = readLe<uint16_t>(request, kIndexPos);
        if (request.id == REPORT_ID_DATA_READ && requestedId != index) {
            hidLog(HidLogLevel::Warning,
                   "Something weird happend. Processing a reply from another request.\n requested field id: {}  "
                   "replyed field id: {} \n This is probably because of a former timeout that got the acknowledge "
                   "chain in disarray. Will self correct over time.",
                   hexId(requestedId), hexId(index));
            if (protocolHandler().deviceApiVersion() >= 2) {
                result.replyId.reset();
                return result;
            }
            result = handleOldApiMissmatch(std::move(result), report);
            if (!result.replyId) {
                return result;
            }
            // Re-attributed: completed below like a reply that matched at once.
        }
    }

    if ((flags & kContinuesFlag) != 0) {
        // Only a read that awaits can take chunks; those of a reply nobody
        // awaits are left to whoever else expects them, or to the device log.
        if (result.replyId) {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_bulkReads, [&](const auto &entry) {
                if (awaitingReplyQueue().contains(entry.second.replyId)) {
                    return false;
                }
                m_endedReads.add(entry.first);
                return true;
            });
            m_endedReads.forget(report.request_info);
            m_bulkReads[report.request_info & kBulkReadKeyMask] = BulkRead{index, *result.replyId, std::nullopt};
            result.expectedReplyIds = std::vector<uint16_t>{REPORT_ID_BULK_DATA};
        }
        result.status = ProcessingStatus::Waiting;
        return result;
    }
    result.status = ProcessingStatus::Finished;
    result.data = copy;
    hidLog(HidLogLevel::Debug, "Device data field {}({}) set to {}", copy.name, hexId(index), valueText(copy));
    m_changedCallbacks.call(index, copy);
    return result;
}

DataFields::ProcessingResult DataFields::handleOldApiMissmatch(ProcessingResult &&result, const hid_report_t &report)
{
    const auto index = readLe<uint16_t>(report, kIndexPos);
    std::vector<int> passedOver;
    std::optional<int> taken;
    for (const int replyId : awaitingReplyQueue().unacknowledgedReplyIds(REPORT_ID_DATA_READ)) {
        if (readLe<uint16_t>(awaitingReplyQueue().report(replyId), kIndexPos) == index) {
            taken = replyId;
            break;
        }
        passedOver.push_back(replyId);
    }
    if (!taken) {
        result.replyId.reset();
        return result;
    }
    passedOver.push_back(*result.replyId);
    result.replyId = taken;
    result.status = ProcessingStatus::Finished;
    // Their replies went astray; the usual retry rules send them again.
    for (const int replyId : passedOver) {
        protocolHandler().timeoutReply(replyId);
    }
    return result;
}

DataFields::ProcessingResult DataFields::processNotification(const hid_report_t &report, ProcessingResult &&result)
{
    Deferred deferred;
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < kNotifyEntries; ++i) {
            const std::size_t pos = kNotifyFirstPos + i * kNotifyEntrySize;
            const auto index = readLe<uint16_t>(report, pos);
            if (index == kNotifyUnusedEntry) {
                continue;
            }
            auto it = m_fields.find(index);
            if (it == m_fields.end()) {
                deferred.add([index] {
                    hidLog(HidLogLevel::Warning, "Multi-field notification for unknown data field {}", hexId(index));
                });
                continue;
            }
            Field &field = it->second;
            switch (field.type) {
            case DataFieldType::Bool:
                field.value = readLe<uint8_t>(report, pos + 2) != 0;
                break;
            case DataFieldType::Float:
                field.value = readFloatLe(report, pos + 2);
                break;
            case DataFieldType::UInt32:
                field.value = readLe<uint32_t>(report, pos + 2);
                break;
            default:
                deferred.add([index] {
                    hidLog(HidLogLevel::Warning, "Multi-field notification for unsupported data field type on {}",
                           hexId(index));
                });
                continue;
            }
            deferred.add([this, index, copy = field] {
                hidLog(HidLogLevel::Debug, "Device data field {}({}) set to {}", copy.name, hexId(index),
                       valueText(copy));
                m_changedCallbacks.call(index, copy);
            });
        }
    }
    deferred.run();
    result.status = ProcessingStatus::Finished;
    return result;
}

DataFields::ProcessingResult DataFields::processContinuation(const hid_report_t &report, ProcessingResult &&result)
{
    const uint16_t key = report.request_info & kBulkReadKeyMask;
    const auto header = bulk::readHeader(report);
    std::array<uint8_t, bulk::kChunkDataSize> bytes{};
    readBytes(report, bulk::kDataPos, bytes);

    enum class Outcome { Waiting, Complete, Misplaced, CannotContinue } outcome = Outcome::Waiting;
    uint16_t fieldId = 0;
    Field copy;
    {
        std::lock_guard lock(m_mutex);
        auto read = m_bulkReads.find(key);
        if (read != m_bulkReads.end() && !awaitingReplyQueue().contains(read->second.replyId)) {
            // The read ended (timed out, cancelled): its number may now be
            // another request's, whose chunk this is.
            m_bulkReads.erase(read);
            m_endedReads.add(key);
            read = m_bulkReads.end();
        }
        if (read == m_bulkReads.end()) {
            // Another request's bulk data, the device's log, or a late chunk
            // of a read that ended, which goes nowhere.
            ProcessingResult passed;
            if (m_endedReads.dropsLateChunk(report, awaitingReplyQueue())) {
                passed.status = ProcessingStatus::Finished;
            }
            return passed;
        }
        // The read that announced the chunks; on a device that matches by
        // report id alone the first match may be another request's.
        result.replyId = read->second.replyId;
        fieldId = read->second.fieldId;
        Field &field = m_fields[fieldId];
        const bool wantsText = field.type == DataFieldType::String;
        const bool holdsAlternative =
            field.value && (wantsText ? std::holds_alternative<std::string>(*field.value)
                                      : std::holds_alternative<std::vector<uint8_t>>(*field.value));
        auto &rest = read->second.rest;
        if (!holdsAlternative || (!rest && (header.length > kMaxContinuedLength || header.length <= kValueSize))) {
            outcome = Outcome::CannotContinue;
        } else {
            if (!rest) {
                rest.emplace(header.length, static_cast<uint32_t>(kValueSize));
            }
            switch (rest->place(header.offset, header.length, bytes)) {
            case BulkReadBuffer::Outcome::Incomplete:
                break;
            case BulkReadBuffer::Outcome::Failed:
                outcome = Outcome::Misplaced;
                break;
            case BulkReadBuffer::Outcome::Complete: {
                const auto tail = rest->take();
                if (auto *text = std::get_if<std::string>(&*field.value)) {
                    text->append(tail.begin(), tail.end());
                } else {
                    auto &value = std::get<std::vector<uint8_t>>(*field.value);
                    value.insert(value.end(), tail.begin(), tail.end());
                }
                outcome = Outcome::Complete;
                break;
            }
            }
        }
        copy = field;
        if (outcome != Outcome::Waiting) {
            m_bulkReads.erase(read);
            m_endedReads.add(key);
        }
    }

    switch (outcome) {
    case Outcome::Waiting:
        result.status = ProcessingStatus::Waiting;
        break;
    case Outcome::CannotContinue:
        hidLog(HidLogLevel::Warning, "Bulk data for data field {} cannot continue its value; read failed.",
               hexId(fieldId));
        result.status = ProcessingStatus::Finished;
        result.returnCode = ReturnCode::Failed;
        break;
    case Outcome::Misplaced:
        hidLog(HidLogLevel::Warning,
               "Continued read of data field {} failed at the chunk for offset {} of {} bytes: content lost, "
               "repeated or out of place.",
               hexId(fieldId), header.offset, header.length);
        result.status = ProcessingStatus::Finished;
        result.returnCode = ReturnCode::Failed;
        break;
    case Outcome::Complete:
        result.status = ProcessingStatus::Finished;
        result.data = copy;
        hidLog(HidLogLevel::Debug, "Device data field {} {} set to {}", hexId(fieldId), copy.name, valueText(copy));
        m_changedCallbacks.call(fieldId, copy);
        break;
    }
    return result;
}

} // namespace tvx::devices::tevrix::hid::report::request
