/*
 * Describes the luminescence triggers and pages of two readers with one template each, so the
 * variants differ only in report id and, for triggers, in well count. A trigger's later offsets
 * are computed from the well count. A page's offsets are fixed, because it carries twelve values
 * whatever the plate size: 8 pages fill a 96-well plate and 32 a 384-well one.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "hid/report/report.h"
#include "hid/report/request/measurementplates.h"

namespace tvx::devices::tevrix::hid::report::request {

// Luminescence trigger: integration time in microseconds at offset 2, the
// well mask from offset 6, then is_ref and flags.
template <report_id Id, std::size_t Wells>
struct LuminescenceTrigger {
    static constexpr report_id kId = Id;
    static constexpr std::size_t kWells = Wells;
    static constexpr std::size_t kIntegrationOffset = 2;
    static constexpr std::size_t kMaskOffset = 6;
    // The mask takes 12 bytes for 96 wells and 48 for 384, so this offset is 18 or 54. Wells must
    // be a multiple of 8: writeWellMask() rounds its byte count up, and the last mask byte would
    // otherwise land here.
    static constexpr std::size_t kIsRefOffset = kMaskOffset + Wells / 8;
    static constexpr std::size_t kFlagsOffset = kIsRefOffset + 1;

    static hid_report_t build(uint32_t integrationUs, uint8_t flags, const std::array<bool, Wells> &wells)
    {
        auto report = makeReport(kId);
        writeLe<uint32_t>(report, kIntegrationOffset, integrationUs);
        writeWellMask(report, kMaskOffset, wells);
        writeLe<uint8_t>(report, kFlagsOffset, flags);
        return report;
    }
};

// Luminescence page; both readers send the same layout under their own id.
template <report_id Id>
struct LuminescencePage {
    static constexpr report_id kId = Id;

    uint8_t page = 0;
    uint8_t pageCount = 0;
    uint32_t integration = 0;
    uint32_t duration = 0;
    PageValues values{};
    uint8_t flags = 0;
    uint8_t progress = 0;

    static LuminescencePage decode(const hid_report_t &report)
    {
        LuminescencePage page;
        page.page = readLe<uint8_t>(report, 2);
        page.pageCount = readLe<uint8_t>(report, 3);
        page.integration = readLe<uint32_t>(report, 4);
        page.duration = readLe<uint32_t>(report, 8);
        // Twelve floats take 48 bytes, offsets 12 to 59, which puts the flags at 60.
        page.values = readPageValues(report, 12);
        page.flags = readLe<uint8_t>(report, 60);
        page.progress = readLe<uint8_t>(report, 61);
        return page;
    }
};

using lum_trigger_measurement_out_t = LuminescenceTrigger<REPORT_ID_LUM_TRIGGER, 96>;
using dorv384_trigger_measurement_out_t = LuminescenceTrigger<REPORT_ID_DORV384_TRIGGER, 384>;
using dorv96_measurement_in_t = LuminescencePage<REPORT_ID_DORV96_MEASUREMENT>;
using dorv384_measurement_in_t = LuminescencePage<REPORT_ID_DORV384_MEASUREMENT>;

// Pins the computed offsets, so a change to the constants above that moves the flags fails to
// build.
static_assert(lum_trigger_measurement_out_t::kFlagsOffset == 19);
static_assert(dorv384_trigger_measurement_out_t::kFlagsOffset == 55);

} // namespace tvx::devices::tevrix::hid::report::request
