/*
 * Checks how pages of twelve values become well plates, and how triggers and measurement pages are
 * laid out in bytes. PagedPlates puts a page where its number says, while RowPlates fills rows in
 * order of arrival; both add plates as needed and refuse pages beyond kMaxPagesPerSequence. The
 * layout tests write or read raw offsets, so a shifted field shows up at once.
 */
#include <gtest/gtest.h>

#include "hid/report/request/fluorescencereports.h"
#include "hid/report/request/luminescencereports.h"
#include "hid/report/request/measurementplates.h"
#include "hid/report/request/ovra96triggermeasurement.h"

namespace {

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report::request;

// Gives every column its own value, base plus 0 to 11, so that swapped or shifted wells are
// noticed.
PageValues rowOf(float base)
{
    PageValues values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = base + static_cast<float>(i);
    }
    return values;
}

struct Placement {
    std::size_t page;
    std::size_t plate;
    std::size_t firstWell;
};

// Places a single page on empty plates. Plates before the target must then exist too, filled with
// zeros, and no plate may follow it.
template <std::size_t N>
void expectPlacement(const Placement &p)
{
    PagedPlates<N> plates;
    ASSERT_TRUE(plates.place(p.page, rowOf(1000.0F)));
    ASSERT_EQ(plates.plates().size(), p.plate + 1);
    const auto &plate = plates.plates()[p.plate];
    for (std::size_t well = 0; well < N; ++well) {
        const bool inRow = well >= p.firstWell && well < p.firstWell + kValuesPerPage;
        EXPECT_EQ(plate[well], inRow ? 1000.0F + static_cast<float>(well - p.firstWell) : 0.0F) << well;
    }
    for (std::size_t other = 0; other < p.plate; ++other) {
        EXPECT_EQ(plates.plates()[other], Plate<N>{});
    }
}

// A plate of 96 wells takes 8 pages of 12. Page 9 is 9 / 8 = plate 1 with remainder 1, so it
// starts at well 12; page 255 is plate 31, row 7, well 84.
TEST(PagedPlates, PlaceNinetySixWellPages)
{
    for (const auto &p : {Placement{0, 0, 0}, Placement{3, 0, 36}, Placement{7, 0, 84}, Placement{9, 1, 12},
                          Placement{255, 31, 84}}) {
        SCOPED_TRACE(p.page);
        expectPlacement<96>(p);
    }
}

// Here 32 pages fill a plate: page 33 lands on plate 1 at well 12, and page 255 on plate 7 with
// remainder 31, so at 31 * 12 = 372.
TEST(PagedPlates, PlaceThreeHundredEightyFourWellPages)
{
    for (const auto &p : {Placement{0, 0, 0}, Placement{31, 0, 372}, Placement{33, 1, 12}, Placement{255, 7, 372}}) {
        SCOPED_TRACE(p.page);
        expectPlacement<384>(p);
    }
}

// Page numbers count from 0, so the maximum count is itself out of range. The refusal must come
// before any plate is created.
TEST(PagedPlates, RefusesPagesNoSequenceCanCarry)
{
    PagedPlates<96> plates;
    EXPECT_FALSE(plates.place(kMaxPagesPerSequence, rowOf(1.0F)));
    EXPECT_TRUE(plates.plates().empty());
}

TEST(RowPlates, FillsRowsByArrivalAndStartsANewPlateAfterEight)
{
    RowPlates<96> plates;
    for (int page = 0; page < 10; ++page) {
        ASSERT_TRUE(plates.append(rowOf(static_cast<float>(page * 100))));
    }
    ASSERT_EQ(plates.plates().size(), 2U);
    // rows() counts within the current plate: of ten pages eight filled the first one.
    EXPECT_EQ(plates.rows(), 2);
    // Each value is page * 100 + column. Well 60 is row 5, column 0, so 500; well 23 of the second
    // plate is page 9, column 11, so 911.
    EXPECT_EQ(plates.plates()[0][60], 500.0F);
    EXPECT_EQ(plates.plates()[1][0], 800.0F);
    EXPECT_EQ(plates.plates()[1][23], 911.0F);
    EXPECT_EQ(plates.plates()[1][24], 0.0F);
}

TEST(RowPlates, StopsGrowingAtWhatASequenceCanAddress)
{
    RowPlates<96> plates;
    for (std::size_t page = 0; page < kMaxPagesPerSequence; ++page) {
        ASSERT_TRUE(plates.append(rowOf(1.0F)));
    }
    EXPECT_FALSE(plates.append(rowOf(1.0F)));
    EXPECT_EQ(plates.plates().size(), kMaxPagesPerSequence / 8);
}

TEST(WellMask, SetsOneBitPerSelectedWell)
{
    std::array<bool, 96> wells{};
    wells[0] = wells[9] = wells[95] = true;
    const auto trigger = lum_trigger_measurement_out_t::build(1000, 0, wells);
    for (std::size_t offset = 6; offset < 18; ++offset) {
        // Well w sets bit w % 8 of byte 6 + w / 8. Well 9 gives bit 1 at offset 7 (0x02), and well
        // 95 gives bit 7 at offset 17 (0x80).
        const uint8_t expected = offset == 6 ? 0x01 : offset == 7 ? 0x02 : offset == 17 ? 0x80 : 0x00;
        EXPECT_EQ(readLe<uint8_t>(trigger, offset), expected) << offset;
    }
}

TEST(Triggers, LayoutOfTheLuminescenceAndFluorescenceTriggers)
{
    std::array<bool, 384> wells384{};
    wells384[383] = true;
    const auto dorv384 = dorv384_trigger_measurement_out_t::build(0x01020304, 0x5, wells384);
    EXPECT_EQ(dorv384.id, REPORT_ID_DORV384_TRIGGER);
    EXPECT_EQ(readLe<uint32_t>(dorv384, 2), 0x01020304U);
    // The mask of 384 wells takes 48 bytes, 6 to 53, so the last well is the top bit of byte 53.
    EXPECT_EQ(readLe<uint8_t>(dorv384, 53), 0x80);
    EXPECT_EQ(readLe<uint8_t>(dorv384, 54), 0);
    EXPECT_EQ(readLe<uint8_t>(dorv384, 55), 0x5);

    std::array<bool, 96> wells{};
    wells[8] = true;
    const auto flu = flu_trigger_measurement_out_t::build(1, 2, 7, 1500, 0x4, wells);
    EXPECT_EQ(flu.id, REPORT_ID_FLU_TRIGGER);
    EXPECT_EQ(readLe<uint8_t>(flu, 2), 1);
    EXPECT_EQ(readLe<uint8_t>(flu, 3), 2);
    EXPECT_EQ(readLe<uint8_t>(flu, 4), 7);
    EXPECT_EQ(readLe<uint16_t>(flu, 5), 1500);
    // The well mask starts at byte 7 in this report, one later than for luminescence, so well 8 is
    // bit 0 of byte 8.
    EXPECT_EQ(readLe<uint8_t>(flu, 8), 0x01);
    EXPECT_EQ(readLe<uint8_t>(flu, 20), 0x4);
    for (std::size_t offset = 21; offset < 62; ++offset) {
        EXPECT_EQ(readLe<uint8_t>(flu, offset), 0) << offset;
    }
}

TEST(Pages, DecodeEveryModelsLayout)
{
    auto lum = makeReport(REPORT_ID_DORV96_MEASUREMENT);
    writeLe<uint8_t>(lum, 2, 3);
    writeLe<uint8_t>(lum, 3, 8);
    writeLe<uint32_t>(lum, 4, 2'000'000);
    writeLe<uint32_t>(lum, 8, 12'500);
    // The last of the twelve values: they start at byte 12, so number 11 sits at 56 and the flags
    // follow at 60.
    writeFloatLe(lum, 12 + 11 * 4, 42.5F);
    writeLe<uint8_t>(lum, 60, 0x09);
    writeLe<uint8_t>(lum, 61, 77);
    const auto lumPage = dorv96_measurement_in_t::decode(lum);
    EXPECT_EQ(lumPage.page, 3);
    EXPECT_EQ(lumPage.pageCount, 8);
    EXPECT_EQ(lumPage.integration, 2'000'000U);
    EXPECT_EQ(lumPage.duration, 12'500U);
    EXPECT_EQ(lumPage.values[11], 42.5F);
    EXPECT_EQ(lumPage.flags, 0x09);
    EXPECT_EQ(lumPage.progress, 77);

    auto flu = makeReport(REPORT_ID_SIVO96_MEASUREMENT);
    writeLe<uint8_t>(flu, 4, 12);
    writeLe<uint16_t>(flu, 5, 1500);
    writeLe<uint32_t>(flu, 7, 900);
    // The values start at 11 here, which moves flags and progress to 59 and 60, one byte earlier
    // than in the luminescence page.
    writeFloatLe(flu, 11, -1.25F);
    writeLe<uint8_t>(flu, 59, 0x01);
    writeLe<uint8_t>(flu, 60, 50);
    const auto fluPage = sivo96_measurement_in_t::decode(flu);
    EXPECT_EQ(fluPage.filterSet, 12);
    EXPECT_EQ(fluPage.integration, 1500);
    EXPECT_EQ(fluPage.duration, 900U);
    EXPECT_EQ(fluPage.values[0], -1.25F);
    EXPECT_EQ(fluPage.flags, 0x01);
    EXPECT_EQ(fluPage.progress, 50);

    auto abs = makeReport(REPORT_ID_OVRA96_MEASUREMENT);
    writeLe<int16_t>(abs, 4, 450);
    // This field is signed; read as unsigned, -1 would come back as 65535.
    writeLe<int16_t>(abs, 6, -1);
    writeFloatLe(abs, 12 + 4, 0.5F);
    writeLe<uint8_t>(abs, 60, 0x11);
    const auto absPage = ovra96_measurement_in_t::decode(abs);
    EXPECT_EQ(absPage.sig, 450);
    EXPECT_EQ(absPage.ref, -1);
    EXPECT_EQ(absPage.values[1], 0.5F);
    EXPECT_EQ(absPage.flags, 0x11);
}

} // namespace
