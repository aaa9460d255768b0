/*
 * Renders a HID report as log text in two stages. reportToString asks payloadText for the body,
 * which picks a layout by the report's id and reads each field at a fixed byte offset through the
 * small readers in report_text. It then puts the id in front and the parts of request_info behind.
 * ReportText and its fmt formatter start the same path from inside a log call. Offsets count from
 * the start of the report, so the payload covers bytes 2 to 61 and a layout must end before
 * request_info at 62.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "hid/report/report.h"

// One-line text of a report for the traffic log. Every value is read through
// the bounds-checked helpers of report.h, so any 64 bytes render without
// reading past the report, and nothing here keeps state or logs.
namespace tvx::devices::tevrix::hid {

// Primary form for enumerations that have no text of their own: the number.
template <typename Enum>
std::string enumToString(int value)
{
    // Enum cannot be deduced from an int argument, so callers name it explicitly. A value that
    // matches no enumerator still prints as its number.
    static_assert(std::is_enum_v<Enum>);
    return fmt::format("{}", value);
}

// Report ids are written in hexadecimal everywhere, as the firmware lists them.
template <>
inline std::string enumToString<report_id>(int value)
{
    // No padding is applied, so 0x20 prints as "0x20" and 0x1000 as "0x1000".
    return fmt::format("0x{:X}", value);
}

// Text fields of a report are zero-padded but need not hold a zero at all
// when the text fills the field, so the field length caps the text.
template <typename Char, std::size_t N>
std::string chars_to_string(const Char (&chars)[N])
{
    static_assert(std::is_same_v<Char, char>, "chars_to_string is for char arrays; use bytes_to_string");
    // std::find answers chars + N when there is no zero, so a completely filled field gives all N
    // characters. Bytes after the first zero are dropped.
    const Char *const end = std::find(chars, chars + N, Char{0});
    return std::string(chars, end);
}

// The unsigned char twin of chars_to_string, with the same rule for the end of the text. The array
// is taken by reference so that N is the real field width; a plain pointer would lose that limit.
template <typename Byte, std::size_t N>
std::string bytes_to_string(const Byte (&bytes)[N])
{
    static_assert(std::is_same_v<Byte, unsigned char>, "bytes_to_string is for unsigned char arrays");
    const Byte *const end = std::find(bytes, bytes + N, Byte{0});
    // The length is passed explicitly because a full field has no terminator for std::string to
    // stop at.
    return std::string(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(end - bytes));
}

namespace report_text {

// These readers assemble the value byte by byte, so odd offsets such as the 32-bit field at 3 in
// REPORT_ID_FLASH need no alignment. A wrong offset that would leave the report shows up as 0 in
// the log, not as an error.
inline uint8_t u8(const hid_report_t &r, std::size_t offset) { return readLe<uint8_t>(r, offset); }
inline uint16_t u16(const hid_report_t &r, std::size_t offset) { return readLe<uint16_t>(r, offset); }
inline uint32_t u32(const hid_report_t &r, std::size_t offset) { return readLe<uint32_t>(r, offset); }
inline int16_t i16(const hid_report_t &r, std::size_t offset) { return readLe<int16_t>(r, offset); }
inline int32_t i32(const hid_report_t &r, std::size_t offset) { return readLe<int32_t>(r, offset); }

inline std::string hex(unsigned value) { return fmt::format("0x{:X}", value); }
// Any non-zero byte counts as yes, not just 1. Fields with a third state need their own function,
// as occupied does.
inline std::string_view yesno(uint8_t value) { return value != 0 ? "yes" : "no"; }
inline std::string reportIdAt(const hid_report_t &r, std::size_t offset)
{
    return enumToString<report_id>(u16(r, offset));
}

// Pages go over the wire from 0 but people count them from 1; a byte of 255
// must show as 256, not wrap, hence int.
inline int page(const hid_report_t &r) { return int{u8(r, 2)} + 1; }

template <std::size_t N>
std::array<uint8_t, N> bytesAt(const hid_report_t &r, std::size_t offset)
{
    // The array starts zeroed because readBytes stops at the end of the report. Bytes it could not
    // copy therefore read as 0 instead of being indeterminate.
    std::array<uint8_t, N> bytes{};
    readBytes(r, offset, bytes);
    return bytes;
}

// N is the width of the field in the report, not of the text. It must stop where the next field
// begins, or a text that fills its field would run on into that field's bytes.
template <std::size_t N>
std::string textAt(const hid_report_t &r, std::size_t offset)
{
    uint8_t field[N]{};
    readBytes(r, offset, field);
    return bytes_to_string(field);
}

// Chooses at compile time how channels writes each mask byte.
enum class Radix { Hex, Binary };

// The channel masks of the trigger reports, one value per byte, blank-separated.
// Formatted here because a join view must not outlive the bytes it points into.
template <std::size_t N, Radix radix>
std::string channels(const hid_report_t &r, std::size_t offset)
{
    const auto bytes = bytesAt<N>(r, offset);
    // Bytes appear in report order without leading zeros: 5 gives "101" in binary and "5" in
    // hexadecimal. The digits therefore do not line up in columns, and the lowest bit is the
    // rightmost digit of each group.
    if constexpr (radix == Radix::Binary) {
        return fmt::format("{:B}", fmt::join(bytes, " "));
    } else {
        return fmt::format("{:X}", fmt::join(bytes, " "));
    }
}

inline std::string_view occupied(uint8_t value)
{
    // 0 and every value from 3 up read as "no"; only 2 is reported as unknown.
    switch (value) {
    case 1:
        return "yes";
    case 2:
        return "unknown";
    default:
        return "no";
    }
}

inline std::string dataFieldEntries(const hid_report_t &r)
{
    // Ten entries of six bytes, a 16-bit id followed by a 32-bit value, fill the 60 payload bytes
    // exactly. The last entry starts at 2 + 6 * 9 = 56 and its value ends at byte 61, just before
    // request_info.
    constexpr std::size_t kEntries = 10;
    constexpr std::size_t kEntrySize = 6;
    constexpr uint16_t kUnusedEntry = 0xFFFF;
    std::string list;
    for (std::size_t k = 0; k < kEntries; ++k) {
        const std::size_t offset = 2 + kEntrySize * k;
        const uint16_t fieldId = u16(r, offset);
        if (fieldId == kUnusedEntry) {
            // Skips the slot instead of ending the loop, so used entries behind an unused one are
            // still listed.
            continue;
        }
        // Tests the text built so far rather than k, so skipped entries at the start leave no
        // stray separator.
        if (!list.empty()) {
            list += "; ";
        }
        list += fmt::format("{}={}", hex(fieldId), u32(r, offset + 2));
    }
    return list;
}

// The payload decoded by field name; empty for ids without a known layout.
inline std::string payloadText(const hid_report_t &r)
{
    // The switch runs on the raw 16-bit id, so a number outside the report_id enumeration is legal
    // here and ends in the default case.
    switch (r.id) {
    case REPORT_ID_SUPPORTED_REPORTS:
        // Only the page index is raised by one; the total is printed as sent. Index 0 with a total
        // of 2 shows as "1/2".
        return fmt::format("page={}/{}", page(r), u8(r, 3));
    case REPORT_ID_ACK: {
        // Only a NACK carries a text; whatever the field holds in a plain ACK means nothing.
        const uint16_t code = u16(r, 4);
        // The 56-byte text starts at 6 and so reaches exactly to byte 61, the last one of the
        // payload.
        return fmt::format("id={}; code=0x{:X};  msg={}", reportIdAt(r, 2), code,
                           code != 0 ? textAt<56>(r, 6) : std::string{});
    }
    case REPORT_ID_EXTEND_TIMEOUT:
        // The request_info inside the payload is printed whole and in decimal, the same form as
        // rq= at the end of each line, so the two can be compared directly.
        return fmt::format("id={}; request_info={}; timeout_s={}", reportIdAt(r, 2), u16(r, 4), u32(r, 6));
    case REPORT_ID_BULK_DATA:
        return fmt::format("offset={}; length={}", u32(r, 2), u32(r, 6));
    case REPORT_ID_HEARTBEAT:
        return fmt::format("enabled={}", yesno(u8(r, 2)));
    case REPORT_ID_API_VERSION:
        return fmt::format("version={}", u32(r, 2));
    case REPORT_ID_ABORT:
        return fmt::format("id={}", reportIdAt(r, 2));
    case REPORT_ID_DIAGNOSTICS:
        return fmt::format("level={}; offset={}; length={}", hex(u8(r, 2)), u32(r, 3), u32(r, 7));
    case REPORT_ID_VERSIONS:
        return fmt::format("sys={}; stm={}; stmDev={}; esp={}; espDev={}; stmBoot={}", u32(r, 2), u32(r, 6),
                           u32(r, 10), u32(r, 14), u32(r, 18), u32(r, 22));
    case REPORT_ID_FLASH:
        // The offset here is hexadecimal without a prefix, while REPORT_ID_BULK_DATA prints its
        // offset in decimal: 4096 appears as 1000 in this line and as 4096 in that one.
        return fmt::format("slot_index={}; offset={:X}; is_dangerous_to_flash={}; erase_first={}; "
                           "stream_framing={}; stream_encoding={}; stream_length={}; "
                           "decompressed_image_length={}; erase_page_count={}",
                           u8(r, 2), u32(r, 3), u8(r, 7), u8(r, 8), u8(r, 9), u8(r, 10), u32(r, 11), u32(r, 15),
                           u8(r, 19));
    case REPORT_ID_FLASH_LOCATIONS:
        // Address, size and crc32 are hexadecimal without a prefix, whereas type goes through hex
        // and carries 0x. The 30-byte name occupies 5 to 34, which puts the address at the odd
        // offset 35.
        return fmt::format("seq={}; seq_len={}; slot_index={}; location_name={}; flash_address={:X}; "
                           "size_in_bytes={:X}; is_dangerous_to_flash={}; needs_reboot_to_bootloader={}; "
                           "is_empty={}; crc32={:X}; type= {}",
                           u8(r, 2), u8(r, 3), u8(r, 4), textAt<30>(r, 5), u32(r, 35), u32(r, 39), u8(r, 43),
                           u8(r, 44), u8(r, 45), u32(r, 46), hex(u8(r, 50)));
    case REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT:
        return fmt::format("target={}; update_counter={}", hex(u8(r, 2)), u32(r, 3));
    case REPORT_ID_PARTITION_STATE:
        return fmt::format("update_counter={}; partition_state={}", u32(r, 2), hex(u8(r, 6)));
    case REPORT_ID_BOOTLOADER_CHECKSUM:
        return fmt::format("checksum={}", u32(r, 2));
    case REPORT_ID_DATA_READ:
    case REPORT_ID_DATA_WRITE:
        return fmt::format("index={}; flags=0x{:X}", hex(u16(r, 2)), u8(r, 4));
    case REPORT_ID_DATA_FIELDS:
        // The name takes bytes 6 to 60 and the flags follow at 61, although the flags are printed
        // first.
        return fmt::format("index={}; count={}; flags=0x{:X}; name={};", hex(u16(r, 2)), u16(r, 4), u8(r, 61),
                           textAt<55>(r, 6));
    case REPORT_ID_DATA_FIELDS_NOTIFY:
        return fmt::format("fields=[{}]", dataFieldEntries(r));
    case REPORT_ID_FILE_READ:
    case REPORT_ID_FILE_WRITE:
        return fmt::format("index={}; size={}; flags=0x{:X}", hex(u16(r, 2)), u32(r, 5), u8(r, 4));
    case REPORT_ID_FILES:
        // The name is four bytes shorter than in REPORT_ID_DATA_FIELDS, because a 32-bit size sits
        // at 57 to 60, between the name and the flags.
        return fmt::format("index={}; count={}; size={}; flags=0x{:X}; name={};", hex(u16(r, 2)), u16(r, 4),
                           u32(r, 57), u8(r, 61), textAt<51>(r, 6));
    case REPORT_ID_FILE_CHANNEL:
        return fmt::format("file_channel={}; name_size={}; file_size={}, receipt_required = {}", u16(r, 2),
                           u32(r, 4), u32(r, 8), yesno(u8(r, 12)));
    case REPORT_ID_FILE_CHANNEL_RESULT:
        return fmt::format("file_channel={}; success={}; ", u16(r, 2), u8(r, 4));
    case REPORT_ID_SUPPORTED_RPCS:
        return fmt::format("index={}; count={}; name={}; flags=0x{:X}", u16(r, 2), u16(r, 4), textAt<55>(r, 6),
                           u8(r, 61));
    case REPORT_ID_RPC_EXECUTE:
        return fmt::format("index={}", u16(r, 2));
    case REPORT_ID_STATUS:
        // Print order differs from byte order: measuring is read at 9, behind the uptime at 5 to
        // 8, while error comes from 4. Match offsets to names, not to positions in the text.
        return fmt::format("initialized={}; occupied={}; measuring={}; error=0x{:X}; uptime={}; boot_completed={}",
                           yesno(u8(r, 2)), occupied(u8(r, 3)), yesno(u8(r, 9)), u8(r, 4), u32(r, 5),
                           yesno(u8(r, 10)));
    case REPORT_ID_ENVIRONMENT:
        // Signed reads keep negative values negative. The numbers are the raw words, with no
        // scaling or unit applied.
        return fmt::format("temperature={}; humidity={}; acceleration_xyz={} {} {}", i16(r, 2), i16(r, 4),
                           i16(r, 6), i16(r, 8), i16(r, 10));
    case REPORT_ID_ABS_TRIGGER:
        return fmt::format("sig={}nm; ref={}nm; is_ref={}; flags=0x{:X}", i16(r, 2), i16(r, 4), yesno(u8(r, 6)),
                           u8(r, 7));
    case REPORT_ID_LUM_TRIGGER:
        // The twelve mask bytes lie at 6 to 17, between the integration time and is_ref at 18,
        // though they are printed last.
        return fmt::format("integration={}us; is_ref={}; flags=0x{:X}; channels_selected: {}", i32(r, 2),
                           yesno(u8(r, 18)), u8(r, 19), channels<12, Radix::Hex>(r, 6));
    case REPORT_ID_DORV384_TRIGGER:
        // Each group of three bytes is written with a leading blank after a
        // text that already ends in one, hence the double blank.
        return fmt::format("integration={}us; is_ref={}; flags=0x{:X}; channels_selected:  {}", i32(r, 2),
                           yesno(u8(r, 54)), u8(r, 55), channels<48, Radix::Binary>(r, 6));
    case REPORT_ID_FLU_TRIGGER:
        return fmt::format("page={}/{}; filter_set={}; integration={}ms; is_ref={}; flags=0x{:X}; "
                           "channels_selected: {}",
                           page(r), u8(r, 3), u8(r, 4), i16(r, 5), yesno(u8(r, 19)), u8(r, 20),
                           channels<12, Radix::Hex>(r, 7));
    case REPORT_ID_LED_BAR_EFFECTS:
        return fmt::format("effect={}; color=r{} g{} b{}; effect_state={}; flags=0x{:X}; minimum duration={}ms",
                           hex(u8(r, 2)), u8(r, 3), u8(r, 4), u8(r, 5), u8(r, 6), u8(r, 7), u32(r, 8));
    case REPORT_ID_PROGRESS:
        return fmt::format("measurement_time_remaining_ms ={}; measurement_progress_percent={}", u32(r, 2),
                           u8(r, 6));
    case REPORT_ID_ABS_MODULE_SETUP:
        return fmt::format("flags=0x{:X}", u8(r, 2));
    case REPORT_ID_ABS_MODULE_DATA:
        // The module sends FWHM in tenths of a nanometre and ampacity in units of 10 mA.
        return fmt::format("seq={}; seq_len={}; slot_index={}; ref_number={}; serial_number={}; "
                           "production_date={}; mask_supported_positions=0x{:X}; wavelength={} nm; "
                           "FWHM={:.2f} nm; ampacity={} mA; num_setup_attempts={}; calibrated_slot_index={}; "
                           "module_state={}",
                           u8(r, 2), u8(r, 3), u8(r, 4), textAt<11>(r, 5), textAt<12>(r, 16), textAt<11>(r, 28),
                           u8(r, 39), u16(r, 40), u16(r, 42) * 0.1, int{u8(r, 44)} * 10, u32(r, 45), u8(r, 49),
                           u8(r, 50));
    case REPORT_ID_FLU_FILTER_SET:
        // Each bracket shows the word at the higher offset first, on purpose:
        // the line is a fixed text that log readers match, so keep the order.
        return fmt::format("page={}/{}; index={}; exc=[{}, {}]nm; meas=[{}, {}]nm", page(r), u8(r, 3), u8(r, 4),
                           u16(r, 7), u16(r, 5), u16(r, 11), u16(r, 9));
    case REPORT_ID_OVRASOLO_MEASUREMENT:
        return fmt::format("sig={}; ref={}; sig0={}; ref0={}; duration={}; nm={}; flags=0x{:X}", i32(r, 2),
                           i32(r, 6), i32(r, 10), i32(r, 14), u32(r, 18), u16(r, 22), u8(r, 24));
    case REPORT_ID_OVRA96_MEASUREMENT:
        return fmt::format("page={}/{}; sig={}nm; ref={}nm; duration={}ms; flags=0x{:X}; progress={}%", page(r),
                           u8(r, 3), i16(r, 4), i16(r, 6), u32(r, 8), u8(r, 60), u8(r, 61));
    case REPORT_ID_DORV96_MEASUREMENT:
    case REPORT_ID_DORV384_MEASUREMENT:
        return fmt::format("page={}/{}; integration:{}us; duration={}ms; flags=0x{:X}; progress={}%", page(r),
                           u8(r, 3), u32(r, 4), u32(r, 8), u8(r, 60), u8(r, 61));
    case REPORT_ID_SIVO96_MEASUREMENT:
        // Flags and progress sit at 59 and 60 here, one byte earlier than in the other paged
        // measurement reports, and the integration time is 16 bits wide. This case cannot share
        // their line.
        return fmt::format("page={}/{}; filter_set={}; integration:{}ms; flags=0x{:X}; progress={}%", page(r),
                           u8(r, 3), u8(r, 4), u16(r, 5), u8(r, 59), u8(r, 60));
    case REPORT_ID_MODE:
        return fmt::format("mode={}", hex(u8(r, 2)));
    case REPORT_ID_ERROR_FILE:
        return fmt::format("error_code=0x{:X}; file_created={}", u8(r, 2), yesno(u8(r, 3)));
    case REPORT_ID_ESP_STATUS:
        return fmt::format("connection_state={}; last_connection_error={}; is_connected_to_cloud={}; "
                           "last_cloud_connection_error={}; self_test_status={}; self_test_errors=0x{:X}; "
                           "wifi_mode={}; wifi_rssi={}dBm",
                           hex(u8(r, 2)), hex(u8(r, 3)), u8(r, 4), u32(r, 5), hex(u8(r, 9)), u32(r, 10),
                           hex(u8(r, 14)), i16(r, 15));
    default:
        // The empty text is a signal to reportToString to leave out the parentheses. Each case
        // above contains fixed text, so a known layout never yields an empty string, even when all
        // its fields are zero.
        return {};
    }
}

} // namespace report_text

inline std::string reportToString(const hid_report_t &report)
{
    using namespace report_text;
    const std::string payload = payloadText(report);
    const uint16_t rq = report.request_info;
    const std::string id = enumToString<report_id>(report.id);
    // The requester keeps its place in the top two bits, while the other two numbers are shifted
    // down or masked. For example, 0x4283 gives requester=0x4000, requestNo=5, messageNo=3 and
    // rq=17027.
    const std::string requester = hex(request_info::requester(rq));
    const unsigned requestNo = request_info::requestNo(rq);
    const unsigned messageNo = request_info::messageNo(rq);
    if (payload.empty()) {
        return fmt::format("{} [requester={}, requestNo={}, messageNo={}, rq={}]", id, requester, requestNo,
                           messageNo, rq);
    }
    return fmt::format("{} ({}) [requester={}, requestNo={}, messageNo={}, rq={}]", id, payload, requester,
                       requestNo, messageNo, rq);
}

// A report as a log line's argument: its text is built only when the line is
// formatted, which a sink that drops the line spares.
struct ReportText {
    // A reference, not a copy: the report must stay alive and unchanged until the line has been
    // formatted.
    const hid_report_t &report;
};

} // namespace tvx::devices::tevrix::hid

// Inheriting the string_view formatter brings its parse along, so width, fill and alignment in a
// format string apply to the whole report text.
template <>
struct fmt::formatter<tvx::devices::tevrix::hid::ReportText> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const tvx::devices::tevrix::hid::ReportText &text, FormatContext &ctx) const
    {
        // The temporary string lives until the end of this full expression, so the view made from
        // it stays valid while the base formatter copies the characters to the output.
        return fmt::formatter<std::string_view>::format(tvx::devices::tevrix::hid::reportToString(text.report), ctx);
    }
};
