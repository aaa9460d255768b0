/*
 * Lays out the fluorescence trigger sent to the device and the page that comes back, as byte
 * offsets in a report. build() fills a trigger from its arguments, and decode() copies a page into
 * a struct without interpreting its page number or flags. Both use the shared plate helpers, one
 * for the well mask and the other for the twelve values.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "hid/report/report.h"
#include "hid/report/request/measurementplates.h"

namespace tvx::devices::tevrix::hid::report::request {

// Fluorescence trigger, one per filter set of a measurement.
struct flu_trigger_measurement_out_t {
    static constexpr report_id kId = REPORT_ID_FLU_TRIGGER;
    static constexpr std::size_t kWells = 96;
    static constexpr std::size_t kMaskOffset = 7;
    static constexpr std::size_t kFlagsOffset = 20;

    static hid_report_t build(uint8_t position, uint8_t count, uint8_t filterSet, uint16_t integrationMs, uint8_t flags,
                              const std::array<bool, kWells> &wells)
    {
        auto report = makeReport(kId);
        writeLe<uint8_t>(report, 2, position);
        writeLe<uint8_t>(report, 3, count);
        writeLe<uint8_t>(report, 4, filterSet);
        writeLe<uint16_t>(report, 5, integrationMs);
        // The 96 wells take 12 bytes, offsets 7 to 18. Well 13 sets bit 5 of the byte at 8, since
        // 13 / 8 is 1 and 13 mod 8 is 5.
        writeWellMask(report, kMaskOffset, wells);
        writeLe<uint8_t>(report, kFlagsOffset, flags);
        return report;
    }
};

// Fluorescence page: numbered over the whole sequence, tagged with its filter set.
struct sivo96_measurement_in_t {
    static constexpr report_id kId = REPORT_ID_SIVO96_MEASUREMENT;

    uint8_t page = 0;
    uint8_t pageCount = 0;
    uint8_t filterSet = 0;
    uint16_t integration = 0;
    uint32_t duration = 0;
    PageValues values{};
    uint8_t flags = 0;
    uint8_t progress = 0;

    static sivo96_measurement_in_t decode(const hid_report_t &report)
    {
        sivo96_measurement_in_t page;
        page.page = readLe<uint8_t>(report, 2);
        page.pageCount = readLe<uint8_t>(report, 3);
        page.filterSet = readLe<uint8_t>(report, 4);
        page.integration = readLe<uint16_t>(report, 5);
        page.duration = readLe<uint32_t>(report, 7);
        // Twelve four-byte floats fill offsets 11 to 58, which puts the flags at 59.
        page.values = readPageValues(report, 11);
        page.flags = readLe<uint8_t>(report, 59);
        page.progress = readLe<uint8_t>(report, 60);
        return page;
    }
};

} // namespace tvx::devices::tevrix::hid::report::request
