#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

using DataFieldValue = std::variant<uint32_t, float, bool, std::string, std::vector<uint8_t>>;

enum class DataFieldType : int32_t {
    Bytes = 0,
    UInt32 = 1,
    String = 2,
    Bool = 3,
    Float = 4,
};

inline constexpr uint16_t DATA_FIELD_QUEUE_DEPTH = 7;

// The device's data fields. For now it turns a read reply (0x200) into a
// Field record, which is what the handler's queue-depth read relies on.
class DataFields : public RequestReport {
public:
    static constexpr char INTERFACE[] = "DataFields";

    struct Field {
        std::string name;
        std::optional<DataFieldValue> value;
        DataFieldType type = DataFieldType::Bytes;
        uint8_t rawType = 0;
        uint8_t access = 0;
    };

    explicit DataFields(ProtocolHandler &handler);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;

    static DataFieldType typeForCode(uint8_t code);
    static DataFieldValue decodeValue(DataFieldType type, const hid_report_t &report, std::size_t offset,
                                      std::size_t size);
};

} // namespace tvx::devices::tevrix::hid::report::request
