#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "hid/report/report.h"

// How the fuzz targets that take device reports read their input, shared
// with the seed generator so that the seeds are laid out as the targets read.
namespace tvx::fuzz {

using tvx::devices::tevrix::hid::hid_report_t;
using tvx::devices::tevrix::hid::kReportSize;
namespace ids = tvx::devices::tevrix::hid;

// The services target reads whole reports, 64 bytes each, as the transport
// hands them over; bytes short of a whole report are left over.
template <typename Take>
void forEachReport(std::span<const uint8_t> input, Take &&take)
{
    for (std::size_t at = 0; at + kReportSize <= input.size(); at += kReportSize) {
        hid_report_t report;
        std::memcpy(&report, input.data() + at, kReportSize);
        take(report);
    }
}

// The commands and measurements targets read records: a selector byte, then
// the 64 bytes of a report whose id the selector picks from the target's
// table, so that most inputs reach a parser rather than being turned away
// by id.
inline constexpr std::size_t kRecordSize = 1 + kReportSize;

template <typename Take>
void forEachRecord(std::span<const uint8_t> input, Take &&take)
{
    for (std::size_t at = 0; at + kRecordSize <= input.size(); at += kRecordSize) {
        hid_report_t report;
        std::memcpy(&report, input.data() + at + 1, kReportSize);
        take(input[at], report);
    }
}

// The reply ids the device commands take.
inline constexpr std::array<uint16_t, 17> kCommandReplyIds{
    ids::REPORT_ID_STATUS,           ids::REPORT_ID_VERSIONS,        ids::REPORT_ID_ENVIRONMENT,
    ids::REPORT_ID_PROGRESS,         ids::REPORT_ID_ESP_STATUS,      ids::REPORT_ID_ABS_WAVELENGTH,
    ids::REPORT_ID_ABS_MODULE_DATA,  ids::REPORT_ID_FLU_FILTER_SET,  ids::REPORT_ID_FILES,
    ids::REPORT_ID_FILE_READ,        ids::REPORT_ID_BULK_DATA,       ids::REPORT_ID_LED_BAR_EFFECTS,
    ids::REPORT_ID_BOOTLOADER_FLASH, ids::REPORT_ID_BOOTLOADER_CHECKSUM, ids::REPORT_ID_BOOTLOADER_ESP_FLASH,
    ids::REPORT_ID_FLASH,            ids::REPORT_ID_FLASH_LOCATIONS};

// The page ids of the measurement classes.
inline constexpr std::array<uint16_t, 5> kMeasurementPageIds{
    ids::REPORT_ID_OVRASOLO_MEASUREMENT, ids::REPORT_ID_OVRA96_MEASUREMENT, ids::REPORT_ID_DORV96_MEASUREMENT,
    ids::REPORT_ID_DORV384_MEASUREMENT, ids::REPORT_ID_SIVO96_MEASUREMENT};

// Measurement selectors from here on carry no page: 0xFF resets the
// measurement classes as the engine's abort does, the others start a new
// measurement of every model with the setting in their low four bits.
inline constexpr uint8_t kFirstMeasurementControl = 0xF0;
inline constexpr uint8_t kResetMeasurements = 0xFF;

// The selector that picks `id` from a table; none when the table lacks it.
template <std::size_t N>
std::optional<uint8_t> selectorOf(const std::array<uint16_t, N> &table, uint16_t id)
{
    const auto it = std::find(table.begin(), table.end(), id);
    if (it == table.end()) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(it - table.begin());
}

} // namespace tvx::fuzz
