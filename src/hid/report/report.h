#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>

namespace tvx::devices::tevrix::hid {

// One HID report in either direction: 64 bytes, little-endian, no padding.
struct hid_report_t {
    uint16_t id;
    uint8_t payload[60];
    uint16_t request_info;
};
static_assert(sizeof(hid_report_t) == 64, "a HID report is exactly 64 bytes");
static_assert(offsetof(hid_report_t, payload) == 2);
static_assert(offsetof(hid_report_t, request_info) == 62);
static_assert(std::is_trivially_copyable_v<hid_report_t>);

inline constexpr std::size_t kReportSize = sizeof(hid_report_t);

enum report_id : uint16_t {
    REPORT_ID_SUPPORTED_REPORTS = 0x10,
    REPORT_ID_ACK = 0x20,
    REPORT_ID_EXTEND_TIMEOUT = 0x21,
    REPORT_ID_BULK_DATA = 0x30,
    REPORT_ID_HEARTBEAT = 0x40,
    REPORT_ID_API_VERSION = 0x50,
    REPORT_ID_ABORT = 0x60,
    REPORT_ID_DIAGNOSTICS = 0x70,
    REPORT_ID_VERSIONS = 0x80,
    REPORT_ID_FLASH = 0x90,
    REPORT_ID_FLASH_LOCATIONS = 0x91,
    REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT = 0x92,
    REPORT_ID_PARTITION_STATE = 0x93,
    REPORT_ID_BOOTLOADER_REBOOT = 0x100,
    REPORT_ID_BOOTLOADER_FLASH = 0x110,
    REPORT_ID_BOOTLOADER_ESP_FLASH = 0x111,
    REPORT_ID_BOOTLOADER_CHECKSUM = 0x120,
    REPORT_ID_BOOTLOADER_LOCK = 0x130,
    REPORT_ID_DATA_READ = 0x200,
    REPORT_ID_DATA_WRITE = 0x210,
    REPORT_ID_DATA_FIELDS = 0x220,
    REPORT_ID_DATA_FIELDS_NOTIFY = 0x222,
    REPORT_ID_FILE_READ = 0x240,
    REPORT_ID_FILE_WRITE = 0x250,
    REPORT_ID_FILES = 0x260,
    REPORT_ID_FILE_CHANNEL = 0x270,
    REPORT_ID_FILE_CHANNEL_RESULT = 0x271,
    REPORT_ID_SUPPORTED_RPCS = 0x280,
    REPORT_ID_RPC_EXECUTE = 0x290,
    REPORT_ID_STATUS = 0x300,
    REPORT_ID_ENVIRONMENT = 0x310,
    REPORT_ID_ABS_TRIGGER = 0x320,
    REPORT_ID_ABS_WAVELENGTH = 0x330,
    REPORT_ID_LUM_TRIGGER = 0x340,
    REPORT_ID_DORV384_TRIGGER = 0x341,
    REPORT_ID_FLU_TRIGGER = 0x342,
    REPORT_ID_LED_BAR_EFFECTS = 0x351,
    REPORT_ID_PROGRESS = 0x360,
    REPORT_ID_ABS_MODULE_SETUP = 0x370,
    REPORT_ID_ABS_MODULE_DATA = 0x371,
    REPORT_ID_FLU_FILTER_SET = 0x372,
    REPORT_ID_OVRASOLO_MEASUREMENT = 0x400,
    REPORT_ID_OVRA96_MEASUREMENT = 0x500,
    REPORT_ID_DORV96_MEASUREMENT = 0x600,
    REPORT_ID_DORV384_MEASUREMENT = 0x610,
    REPORT_ID_SIVO96_MEASUREMENT = 0x620,
    REPORT_ID_MODE = 0x700,
    REPORT_ID_ERROR_FILE = 0x710,
    REPORT_ID_ESP_STATUS = 0x1000,
};

// request_info: bits 15-14 requester (kept in place), 13-7 requestNo, 6-0 messageNo.
namespace request_info {
inline constexpr uint16_t kRequesterMask = 0xC000;
inline constexpr uint16_t kRequestNoMask = 0x3F80;
inline constexpr uint16_t kMessageNoMask = 0x007F;

constexpr uint16_t requester(uint16_t info) { return static_cast<uint16_t>(info & kRequesterMask); }
constexpr uint8_t requestNo(uint16_t info) { return static_cast<uint8_t>((info >> 7) & 0x7F); }
constexpr uint8_t messageNo(uint16_t info) { return static_cast<uint8_t>(info & kMessageNoMask); }
constexpr uint16_t make(uint16_t requesterBits, uint8_t requestNumber, uint8_t messageNumber)
{
    return static_cast<uint16_t>((requesterBits & kRequesterMask) | ((requestNumber & 0x7F) << 7) |
                                 (messageNumber & 0x7F));
}
} // namespace request_info

// Byte view of a report. Every field access below goes through these and is
// bounds-checked against the 64 bytes, so a layout error can never reach
// memory outside the report.
inline std::span<const uint8_t, kReportSize> reportBytes(const hid_report_t &report)
{
    return std::span<const uint8_t, kReportSize>(reinterpret_cast<const uint8_t *>(&report), kReportSize);
}
inline std::span<uint8_t, kReportSize> reportBytes(hid_report_t &report)
{
    return std::span<uint8_t, kReportSize>(reinterpret_cast<uint8_t *>(&report), kReportSize);
}

namespace detail {
template <typename T, bool = std::is_enum_v<T>>
struct UnsignedOfImpl {
    using type = std::make_unsigned_t<T>;
};
template <typename T>
struct UnsignedOfImpl<T, true> {
    using type = std::make_unsigned_t<std::underlying_type_t<T>>;
};
template <typename T>
using UnsignedOf = typename UnsignedOfImpl<T>::type;
} // namespace detail

// Little-endian read of an integer at a byte offset of the report. An access
// that would leave the report yields 0.
template <typename T>
T readLe(const hid_report_t &report, std::size_t offset)
{
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
    using U = detail::UnsignedOf<T>;
    if (offset > kReportSize || kReportSize - offset < sizeof(U)) {
        return T{};
    }
    const auto bytes = reportBytes(report);
    U value = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        value = static_cast<U>(value | (static_cast<U>(bytes[offset + i]) << (8 * i)));
    }
    return static_cast<T>(value);
}

// Little-endian write of an integer at a byte offset; a write that would
// leave the report writes nothing and answers false.
template <typename T>
bool writeLe(hid_report_t &report, std::size_t offset, T value)
{
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
    using U = detail::UnsignedOf<T>;
    if (offset > kReportSize || kReportSize - offset < sizeof(U)) {
        return false;
    }
    auto bytes = reportBytes(report);
    auto raw = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        bytes[offset + i] = static_cast<uint8_t>(raw >> (8 * i));
    }
    return true;
}

inline float readFloatLe(const hid_report_t &report, std::size_t offset)
{
    const auto raw = readLe<uint32_t>(report, offset);
    float value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

inline bool writeFloatLe(hid_report_t &report, std::size_t offset, float value)
{
    uint32_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    return writeLe<uint32_t>(report, offset, raw);
}

// Copies up to out.size() bytes starting at offset; answers how many were copied.
inline std::size_t readBytes(const hid_report_t &report, std::size_t offset, std::span<uint8_t> out)
{
    if (offset >= kReportSize || out.empty()) {
        return 0;
    }
    const std::size_t n = std::min(out.size(), kReportSize - offset);
    if (n != 0) { // an empty span may carry a null pointer, which memcpy must not get
        std::memcpy(out.data(), reportBytes(report).data() + offset, n);
    }
    return n;
}

// Writes the bytes at offset, cut at the end of the report; answers how many were written.
inline std::size_t writeBytes(hid_report_t &report, std::size_t offset, std::span<const uint8_t> data)
{
    if (offset >= kReportSize || data.empty()) {
        return 0;
    }
    const std::size_t n = std::min(data.size(), kReportSize - offset);
    if (n != 0) { // an empty span may carry a null pointer, which memcpy must not get
        std::memcpy(reportBytes(report).data() + offset, data.data(), n);
    }
    return n;
}

inline hid_report_t makeReport(uint16_t id)
{
    hid_report_t report{};
    report.id = id;
    return report;
}

namespace report {

class ProtocolHandler;

enum class ProcessingStatus : int {
    Waiting = 0,
    Finished = 1,
    Unhandled = 2,
    Resend = 3,
};

// Base of every report class: bound to one protocol handler for its whole life.
class Report {
public:
    enum class ReturnCode : int {
        Success = 0,
        Nack1 = 1,
        Nack2 = 2,
        Nack3 = 3,
        Nack4 = 4,
        Cancelled = 5,
        Failed = 6,
        Timeout = 7,
        NotSupported = 8,
        ReconnectFailed = 9,
    };

    explicit Report(ProtocolHandler &handler) : m_protocolHandler(handler) {}
    virtual ~Report() = default;
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    virtual void clearState() {}

    ProtocolHandler &protocolHandler() const { return m_protocolHandler; }

private:
    ProtocolHandler &m_protocolHandler;
};

using ResultCallback = std::function<void(Report::ReturnCode, const std::any &, unsigned)>;
using OptionalResultCallback = std::optional<ResultCallback>;

} // namespace report
} // namespace tvx::devices::tevrix::hid
