#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hid/report/callbacklist.h"
#include "hid/report/request/bulkreadbuffer.h"
#include "hid/report/request/endedbulkreads.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// The order of the alternatives is not that of the type codes: a type code
// names its alternative through DataFieldType, never through the index.
using DataFieldValue = std::variant<uint32_t, float, bool, std::string, std::vector<uint8_t>>;

// Also the device's type codes 0 to 4; codes 5 to 15 are held as String.
enum class DataFieldType : int32_t {
    Bytes = 0,
    UInt32 = 1,
    String = 2,
    Bool = 3,
    Float = 4,
};

inline constexpr uint16_t DATA_FIELD_LABEL = 3;
inline constexpr uint16_t DATA_FIELD_VERSION_TEXT = 4;
inline constexpr uint16_t DATA_FIELD_QUEUE_DEPTH = 7;
inline constexpr uint16_t DATA_FIELD_REFERENCE_NUMBER = 8;
inline constexpr uint16_t DATA_FIELD_STM_REVISION = 10;
inline constexpr uint16_t DATA_FIELD_ESP_REVISION = 12;
inline constexpr uint16_t DATA_FIELD_UPDATE_COUNTER = 13;
inline constexpr uint16_t DATA_FIELD_PARTS_ALIGNED = 0x1002;
inline constexpr uint16_t DATA_FIELD_AUTO_MODE = 0x1002;

// The host's copy of the device's table of named values, and all traffic
// about it: enumeration, reads (continued as bulk data when long), writes and
// the device's own change notifications.
//
// The table is reached from the protocol thread (replies, clearing) and from
// the task worker (requests, lookups), so it lives behind a mutex that is
// never held while sending or calling back; lookups and observers get copies.
class DataFields : public RequestReport {
public:
    static constexpr char INTERFACE[] = "DataFields";

    struct Field {
        std::string name;
        std::optional<DataFieldValue> value;
        DataFieldType type = DataFieldType::Bytes;
        uint8_t rawType = 0;
        // Bit 0 readable; bit 1 the device's second access flag, kept as given.
        uint8_t access = 0;
    };

    using FieldTable = std::unordered_map<uint16_t, Field>;
    using DataFieldChangedCallback = std::function<void(uint16_t, const Field &)>;
    using DataFieldsClearedCallback = std::function<void()>;

    // A continued read value is never assembled beyond this many bytes.
    static constexpr uint32_t kMaxContinuedLength = 64 * 1024;

    explicit DataFields(ProtocolHandler &handler);

    void readDataFieldIds(OptionalResultCallback &&callback);
    void readDataFieldValue(uint16_t fieldId, OptionalResultCallback &&callback = std::nullopt);
    void readDataFieldValues(OptionalResultCallback &&callback);
    void readDataFieldValues(std::vector<uint16_t> fieldIds, OptionalResultCallback &&callback);
    void writeDataField(uint16_t fieldId, const Field &record, OptionalResultCallback &&callback);

    Field dataField(uint16_t fieldId) const;
    bool has_field(uint16_t fieldId) const;
    FieldTable dataFields() const;
    bool enumerated() const;

    void addDataFieldChangedCallback(DataFieldChangedCallback &&callback);
    void addDataFieldsClearedCallback(DataFieldsClearedCallback &&callback);

    void clearState() override;
    ProcessingResult processIncomingReply(const hid_report_t &report) override;

private:
    // A read whose value continues in bulk chunks: the bytes from 52 on,
    // placed by offset once the first chunk told the whole length.
    struct BulkRead {
        uint16_t fieldId = 0;
        int replyId = 0; // the awaiting read the chunks continue
        std::optional<BulkReadBuffer> rest;
    };

    ProcessingResult processEnumerationReply(const hid_report_t &report, ProcessingResult &&result);
    ProcessingResult processReadReply(const hid_report_t &report, ProcessingResult &&result);
    ProcessingResult processNotification(const hid_report_t &report, ProcessingResult &&result);
    ProcessingResult processContinuation(const hid_report_t &report, ProcessingResult &&result);
    ProcessingResult handleOldApiMissmatch(ProcessingResult &&result, const hid_report_t &report);

    mutable std::mutex m_mutex;
    std::atomic<bool> m_enumerated{false};
    FieldTable m_fields;
    // Keyed by the requester and request-number bits of the announcing reply;
    // an entry lives only as long as its read awaits.
    std::unordered_map<uint16_t, BulkRead> m_bulkReads;
    // Where those reads ended, for the chunks the device still sends.
    EndedBulkReads m_endedReads;
    CallbackList<uint16_t, const Field &> m_changedCallbacks;
    CallbackList<> m_clearedCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
