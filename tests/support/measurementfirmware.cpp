/*
 * Plays the measuring side of virtual readers: a handler takes a trigger report, and the answer
 * goes back through the reader as preview and final reports. Plate values are computed from the
 * well number, the phase and a key such as the wavelength, with nothing stored, so a test can call
 * the same value functions and compare. A plate measurement sends its previews first, then the
 * final pages in the order pageOrder gives, with page faults while takeFaultySequence grants them.
 * One mutex guards faults, plates, readings and the trigger count, and is held for a whole answer.
 */
#include "measurementfirmware.h"

#include <algorithm>
#include <cmath>

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;

namespace {

// Twelve 4-byte floats take 48 bytes of a report. A 96-well plate fills 8 pages of one row each, a
// 384-well plate 32 pages of half a row each.
constexpr std::size_t kValuesPerPage = 12;
constexpr uint8_t kFinal = 0x01;
constexpr uint8_t kResult = 0x08;

// The result bit depends on the faults alone, so previews carry it too: with resultFlag set a
// preview page gets 0x08 and a final one 0x09.
uint8_t pageFlags(bool final, const SequenceFaults &faults)
{
    return static_cast<uint8_t>((final ? kFinal : 0) | (faults.resultFlag ? kResult : 0));
}

Phase phaseOf(bool final) { return final ? Phase::Final : Phase::Preview; }

// Where a well stands: on which plate, in which row and column of how many.
struct Place {
    std::size_t plate;
    std::size_t row;
    std::size_t column;
    std::size_t rows;
    std::size_t columns;
};

// Splits a running well number into plate, row and column, all counted from 0. Well 100 at 96
// wells per plate is on plate 1 with 4 wells before it, so row 0, column 4. 384 wells give 16 rows
// of 24 columns; any other size is laid out in 12 columns.
Place placeOf(std::size_t well, std::size_t wellsPerPlate)
{
    const std::size_t columns = wellsPerPlate == 384 ? 24 : 12;
    const std::size_t within = well % wellsPerPlate;
    return {well / wellsPerPlate, within / columns, within % columns, wellsPerPlate / columns, columns};
}

// How much of its row's sample a well holds, 0 in the blanks: the series
// falls a thousandfold from the first column to the last but one, the
// samples grow weaker down the plate.
double amount(const Place &p)
{
    if (p.column + 1 == p.columns) {
        return 0.0;
    }
    // Falls from 1.0 in the first row to 0.3 in the last. The division needs at least two rows.
    const double sample = 1.0 - 0.7 * static_cast<double>(p.row) / static_cast<double>(p.rows - 1);
    // Plates 0 to 3 scale by 1.0, 0.95, 0.90 and 0.85. Plate 4 starts again at 1.0, so only the
    // noise tells it from plate 0.
    const double plate = 1.0 - 0.05 * static_cast<double>(p.plate % 4);
    // With 12 columns the exponent goes from 0 in column 0 to -10 in column 10, halving the amount
    // at each step down to 1/1024.
    return sample * plate * std::exp2(-10.0 * static_cast<double>(p.column) / static_cast<double>(p.columns - 2));
}

// A well's noise in [-1, 1), the same every time it is asked for.
double noise(std::size_t well, uint64_t key, Phase phase)
{
    // Adding 1 gives well 0, and key 0 below, a nonzero product to mix in. The products wrap
    // modulo 2^64, which is defined for unsigned types.
    uint64_t x = (static_cast<uint64_t>(well) + 1) * 0x9E3779B97F4A7C15ULL;
    x ^= (key + 1) * 0xC2B2AE3D27D4EB4FULL;
    x ^= phase == Phase::Preview ? 0x165667B19E3779F9ULL : 0;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    // The shift leaves 53 bits, as many as a double holds exactly. Scaling by 2^-52 gives [0, 2),
    // and subtracting 1 gives [-1, 1).
    return static_cast<double>(x >> 11) * 0x1.0p-52 - 1.0;
}

// How strongly the samples absorb: most in the violet and blue, hardly in
// the red, where a plate is read for its reference.
double absorptivity(int wavelength)
{
    // The fourth power makes a flat top with steep sides: 1 at 420 nm, 0.5 at 330 and 510 nm, and
    // 1/17 at 600 nm, where x is 2.
    const double x = (wavelength - 420) / 90.0;
    return 1.0 / (1.0 + x * x * x * x);
}

// Scales light counts only; an absorbance preview differs from its final value by noise alone.
double share(Phase phase) { return phase == Phase::Preview ? 0.5 : 1.0; }

} // namespace

float absorbanceValue(std::size_t well, int wavelength, Phase phase)
{
    const double spectrum = absorptivity(wavelength);
    const double e = noise(well, static_cast<uint64_t>(wavelength), phase);
    const double blank = 0.043 + 0.006 * spectrum + 0.003 * e;
    // The layout is that of a 96-well plate. Well 0 at 420 nm without noise has a blank of 0.049
    // and adds 3.2, giving 3.249.
    const double density = blank + 3.2 * amount(placeOf(well, 96)) * spectrum * (1.0 + 0.015 * e);
    // Four decimals, as a reader reports them.
    return static_cast<float>(std::round(density * 10'000.0) / 10'000.0);
}

float luminescenceValue(std::size_t well, std::size_t wellsPerPlate, uint32_t integrationUs, Phase phase)
{
    // Previews draw the noise of the final phase too, so a preview is half of the final count and
    // not an unrelated value.
    const double e = noise(well, 0, Phase::Final);
    // Well 0 without noise gives 2,500,180 counts per second, so 100,000 us yield 250,018 and
    // their preview 125,009.
    const double perSecond = 180.0 * (1.0 + 0.1 * e) + 2.5e6 * amount(placeOf(well, wellsPerPlate)) * (1.0 + 0.02 * e);
    return static_cast<float>(perSecond * static_cast<double>(integrationUs) * 1e-6 * share(phase));
}

float fluorescenceValue(std::size_t well, uint32_t filterSet, uint32_t integrationMs, Phase phase)
{
    const double e = noise(well, filterSet, Phase::Final);
    // The samples glow brightest under the first filter set.
    const double brightness = 1.0 / (1.0 + 0.8 * static_cast<double>(filterSet));
    const double perMs = 0.8 * (1.0 + 0.1 * e) + 450.0 * brightness * amount(placeOf(well, 96)) * (1.0 + 0.02 * e);
    // The offset does not grow with time and is not halved in a preview. Well 0 under filter set 0
    // for 10 ms, without noise, gives 40 + 4508 = 4548 as final value and 40 + 2254 = 2294 as
    // preview.
    const double offset = 40.0 * (1.0 + 0.05 * e);
    return static_cast<float>(offset + perMs * static_cast<double>(integrationMs) * share(phase));
}

// Faults apply in the order swap, repeat, skip, and one that names a page outside the sequence
// changes nothing. Page numbers are single bytes, so pageCount must not exceed 256.
std::vector<uint8_t> pageOrder(std::size_t pageCount, const SequenceFaults &faults, bool faulty)
{
    std::vector<uint8_t> order;
    for (std::size_t page = 0; page < pageCount; ++page) {
        order.push_back(static_cast<uint8_t>(page));
    }
    if (!faulty) {
        return order;
    }
    // Eight pages with swapWithNext 2 go out as 0, 1, 3, 2, 4 and so on. The last page has no
    // successor and stays where it is.
    if (faults.swapWithNext && *faults.swapWithNext + 1U < order.size()) {
        std::swap(order[*faults.swapWithNext], order[*faults.swapWithNext + 1U]);
    }
    // The copy goes in behind position repeatPage, which holds the page itself only if no swap
    // moved it: swap 2 with repeat 3 gives 0, 1, 3, 2, 3, 4.
    if (faults.repeatPage && *faults.repeatPage < order.size()) {
        order.insert(order.begin() + *faults.repeatPage + 1, *faults.repeatPage);
    }
    // Erases every copy, so skipping a page wins over repeating it.
    if (faults.skipPage) {
        std::erase(order, *faults.skipPage);
    }
    return order;
}

// Replaces the whole set, its count of faulty sequences included, so that count starts afresh. The
// lock makes a change from another thread wait until an answer in progress is sent.
void MeasurementFirmware::setFaults(const SequenceFaults &faults)
{
    std::lock_guard lock(m_mutex);
    m_faults = faults;
}

// Reports hold the page count in one byte, so it must stay within 255: at most 31 plates of 96
// wells or 7 of 384. For fluorescence, plates times filter sets must stay within 31.
void MeasurementFirmware::setPlates(std::size_t plates)
{
    std::lock_guard lock(m_mutex);
    m_plates = plates;
}

// Counts trigger reports, not measurements: a calibration counts, and so does the trigger of each
// filter set.
std::size_t MeasurementFirmware::triggers() const
{
    std::lock_guard lock(m_mutex);
    return m_triggers;
}

// The caller must already hold m_mutex, which is not recursive, so no lock is taken here. With the
// default count of 1 the first call returns true and later ones false until setFaults is called
// again.
bool MeasurementFirmware::takeFaultySequence()
{
    if (m_faults.faultySequences <= 0) {
        return false;
    }
    if (m_faults.faultySequences != SequenceFaults::kForever) {
        --m_faults.faultySequences;
    }
    return true;
}

// --- luminescence

LuminescenceFirmware::LuminescenceFirmware(VirtualReader &reader, std::size_t wells)
    : MeasurementFirmware(reader), m_wells(wells),
      m_pageId(wells == 96 ? REPORT_ID_DORV96_MEASUREMENT : REPORT_ID_DORV384_MEASUREMENT)
{
    // The handler keeps a pointer to this object, so the object must outlive the reader's use of
    // it. Any well count but 96 selects the 384-well reports.
    reader.setHandler(wells == 96 ? REPORT_ID_LUM_TRIGGER : REPORT_ID_DORV384_TRIGGER,
                      [this](VirtualReader &, const hid_report_t &trigger) { answer(trigger); });
}

void LuminescenceFirmware::answer(const hid_report_t &trigger)
{
    std::lock_guard lock(m_mutex);
    ++m_triggers;
    const auto integration = readLe<uint32_t>(trigger, 2);
    const std::size_t pagesPerPlate = m_wells / kValuesPerPage;
    const std::size_t pageCount = pagesPerPlate * m_plates;
    auto page = [&](uint8_t number, bool final, uint32_t echoed) {
        auto report = makeReport(m_pageId);
        writeLe<uint8_t>(report, 2, number);
        writeLe<uint8_t>(report, 3, static_cast<uint8_t>(pageCount));
        writeLe<uint32_t>(report, 4, echoed);
        writeLe<uint32_t>(report, 8, 12'500);
        for (std::size_t i = 0; i < kValuesPerPage; ++i) {
            // Page 9 of a 96-well reader is page 1 of plate 1 and starts at well 96 + 12 = 108.
            const std::size_t well = (number / pagesPerPlate) * m_wells + (number % pagesPerPlate) * kValuesPerPage + i;
            // Values use the triggered integration time even when the header echoes another, so a
            // mismatching page differs in its header alone.
            writeFloatLe(report, 12 + 4 * i, luminescenceValue(well, m_wells, integration, phaseOf(final)));
        }
        writeLe<uint8_t>(report, 60, pageFlags(final, m_faults));
        writeLe<uint8_t>(report, 61, static_cast<uint8_t>(final ? 100 : 50));
        m_reader.sendReply(trigger, report);
    };
    sendPreviews(pageCount, [&](uint8_t number) { page(number, false, integration); });
    // The count taken here limits only swapped, repeated and skipped pages. The mismatch and the
    // stray page below come with every answer while they are set.
    const auto order = pageOrder(pageCount, m_faults, takeFaultySequence());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Last in sending order, whichever page number the faults have put there.
        const bool last = i + 1 == order.size();
        page(order[i], true, last && m_faults.mismatchLastPage ? integration + 1 : integration);
    }
    if (m_faults.strayPageAfterCompletion) {
        page(0, true, integration);
    }
}

// --- fluorescence

FluorescenceFirmware::FluorescenceFirmware(VirtualReader &reader) : MeasurementFirmware(reader)
{
    reader.setHandler(REPORT_ID_FLU_TRIGGER, [this](VirtualReader &, const hid_report_t &trigger) { answer(trigger); });
}

void FluorescenceFirmware::setMissingFilterSet(std::optional<uint8_t> filterSet)
{
    std::lock_guard lock(m_mutex);
    m_missing = filterSet;
}

void FluorescenceFirmware::setReportedFilterSet(std::optional<uint8_t> filterSet)
{
    std::lock_guard lock(m_mutex);
    m_reportedAs = filterSet;
}

void FluorescenceFirmware::answer(const hid_report_t &trigger)
{
    std::lock_guard lock(m_mutex);
    ++m_triggers;
    const auto position = readLe<uint8_t>(trigger, 2);
    const auto count = readLe<uint8_t>(trigger, 3);
    const auto integration = readLe<uint16_t>(trigger, 5);
    // Position 0 starts a new list. With three filter sets, positions 0 and 1 are only collected
    // and position 2 is answered; sending position 2 again finds three sets stored, adds none and
    // gets a fresh answer over the same sets.
    if (position == 0) {
        m_filterSets.clear();
    }
    // A repeated last trigger asks for the measurement already made.
    if (m_filterSets.size() < count) {
        m_filterSets.push_back(readLe<uint8_t>(trigger, 4));
    }
    if (position + 1 != count) {
        return;
    }
    std::vector<uint8_t> measured;
    for (const uint8_t set : m_filterSets) {
        // An empty optional is unequal to every number, so with no missing set configured all of
        // them stay.
        if (set != m_missing) {
            measured.push_back(set);
        }
    }
    const std::size_t pagesPerSet = 8 * m_plates;
    const std::size_t pageCount = pagesPerSet * measured.size();
    auto page = [&](uint8_t number, bool final) {
        // With one plate, page 17 belongs to the third set (17 / 8 = 2) and is its page 1, wells
        // 12 to 23.
        const uint8_t set = measured[number / pagesPerSet];
        const std::size_t setPage = number % pagesPerSet;
        auto report = makeReport(REPORT_ID_SIVO96_MEASUREMENT);
        writeLe<uint8_t>(report, 2, number);
        writeLe<uint8_t>(report, 3, static_cast<uint8_t>(pageCount));
        // Only the reported number is replaced; the values below still come from the set that was
        // measured.
        writeLe<uint8_t>(report, 4, m_reportedAs.value_or(set));
        writeLe<uint16_t>(report, 5, integration);
        writeLe<uint32_t>(report, 7, 900);
        for (std::size_t i = 0; i < kValuesPerPage; ++i) {
            const std::size_t well = (setPage / 8) * 96 + (setPage % 8) * kValuesPerPage + i;
            writeFloatLe(report, 11 + 4 * i, fluorescenceValue(well, set, integration, phaseOf(final)));
        }
        writeLe<uint8_t>(report, 59, pageFlags(final, m_faults));
        writeLe<uint8_t>(report, 60, static_cast<uint8_t>(final ? 100 : 50));
        m_reader.sendReply(trigger, report);
    };
    sendPreviews(pageCount, [&](uint8_t number) { page(number, false); });
    for (const uint8_t number : pageOrder(pageCount, m_faults, takeFaultySequence())) {
        page(number, true);
    }
    // With every set missing there are no pages, and page 0 would index an empty list.
    if (m_faults.strayPageAfterCompletion && pageCount > 0) {
        page(0, true);
    }
}

// --- 96-well absorbance

Ovra96Firmware::Ovra96Firmware(VirtualReader &reader) : MeasurementFirmware(reader)
{
    reader.setHandler(REPORT_ID_ABS_TRIGGER, [this](VirtualReader &, const hid_report_t &trigger) { answer(trigger); });
}

void Ovra96Firmware::answer(const hid_report_t &trigger)
{
    std::lock_guard lock(m_mutex);
    ++m_triggers;
    const auto sig = readLe<int16_t>(trigger, 2);
    const auto ref = readLe<int16_t>(trigger, 4);
    const auto kind = readLe<uint8_t>(trigger, 6);
    const auto triggerFlags = readLe<uint8_t>(trigger, 7);
    auto page = [&](uint8_t number, std::size_t pageCount, uint8_t flags, int16_t echoedSig) {
        auto report = makeReport(REPORT_ID_OVRA96_MEASUREMENT);
        writeLe<uint8_t>(report, 2, number);
        writeLe<uint8_t>(report, 3, static_cast<uint8_t>(pageCount));
        writeLe<int16_t>(report, 4, echoedSig);
        writeLe<int16_t>(report, 6, ref);
        writeLe<uint32_t>(report, 8, 2500);
        for (std::size_t i = 0; i < kValuesPerPage; ++i) {
            const std::size_t well = (number / 8U) * 96 + (number % 8U) * kValuesPerPage + i;
            // The phase follows the final bit, so pages flagged 0x02 or 0x10 both carry preview
            // noise. The wavelength is the triggered one, even if the header echoes another.
            writeFloatLe(report, 12 + 4 * i, absorbanceValue(well, sig, phaseOf((flags & kFinal) != 0)));
        }
        writeLe<uint8_t>(report, 60, flags);
        m_reader.sendReply(trigger, report);
    };
    // A calibration gets a single page and returns before takeFaultySequence, so it uses up no
    // faulty sequence.
    if (kind != 0) {
        page(0, 1, 0x10, sig);
        return;
    }
    const std::size_t pageCount = 8 * m_plates;
    sendPreviews(pageCount, [&](uint8_t number) { page(number, pageCount, 0x02, sig); });
    // A trigger asking for the last measurement again restarts the final pages.
    const uint8_t restart = (triggerFlags & 0x08) != 0 ? 0x08 : 0x00;
    const auto order = pageOrder(pageCount, m_faults, takeFaultySequence());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Compared with the position in the sending order, not the page number. Returning here
        // also leaves out the stray page.
        if (m_faults.doneFlagAtPage && i == *m_faults.doneFlagAtPage) {
            page(order[i], pageCount, 0x10, sig);
            return;
        }
        const bool last = i + 1 == order.size();
        // The restart bit goes on the first page sent, whatever its number: with page 0 skipped,
        // page 1 carries 0x09.
        const uint8_t flags = static_cast<uint8_t>(kFinal | (i == 0 ? restart : 0));
        page(order[i], pageCount, flags, last && m_faults.mismatchLastPage ? static_cast<int16_t>(sig + 1) : sig);
    }
    if (m_faults.strayPageAfterCompletion) {
        page(0, pageCount, kFinal, sig);
    }
}

// --- single-sample absorbance

Ovra1Firmware::Ovra1Firmware(VirtualReader &reader) : MeasurementFirmware(reader)
{
    reader.setHandler(REPORT_ID_ABS_TRIGGER, [this](VirtualReader &, const hid_report_t &trigger) { answer(trigger); });
}

// Both values change under one lock, so an answer never mixes old and new settings.
void Ovra1Firmware::setReadings(std::size_t transients, Reading final)
{
    std::lock_guard lock(m_mutex);
    m_transients = transients;
    m_final = final;
}

void Ovra1Firmware::answer(const hid_report_t &trigger)
{
    std::lock_guard lock(m_mutex);
    ++m_triggers;
    // Calibrations are told apart by the same byte as on the 96-well reader, but send no reading.
    if (readLe<uint8_t>(trigger, 6) != 0) {
        auto status = makeReport(REPORT_ID_STATUS);
        writeLe<uint8_t>(status, 2, 1);
        writeLe<uint8_t>(status, 10, 1);
        m_reader.sendReply(trigger, status);
        return;
    }
    auto reading = [&](const Reading &values, bool final) {
        auto report = makeReport(REPORT_ID_OVRASOLO_MEASUREMENT);
        writeLe<int32_t>(report, 2, values.sig);
        writeLe<int32_t>(report, 6, values.ref);
        writeLe<int32_t>(report, 10, values.sig0);
        writeLe<int32_t>(report, 14, values.ref0);
        writeLe<uint32_t>(report, 18, 700);
        writeLe<uint16_t>(report, 22, static_cast<uint16_t>(readLe<int16_t>(trigger, 2)));
        writeLe<uint8_t>(report, 24, final ? 1 : 0);
        for (std::size_t i = 0; i < 4; ++i) {
            writeLe<uint32_t>(report, 26 + 4 * i, static_cast<uint32_t>(0x01020304U * (i + 1)));
        }
        m_reader.sendReply(trigger, report);
    };
    // The transient readings settle towards the final one.
    for (std::size_t i = 0; i < m_transients; ++i) {
        Reading transient = m_final;
        // Each step is a fiftieth of the final signal. With 531,000 and three transients the steps
        // of 10,620 give 562,860, 552,240 and 541,620 before the final reading. The product is
        // formed in 64 bits, but the sum must fit an int32_t.
        const auto settling = static_cast<int64_t>(m_final.sig / 50) * static_cast<int64_t>(m_transients - i);
        transient.sig = static_cast<int32_t>(m_final.sig + settling);
        reading(transient, false);
    }
    reading(m_final, true);
}

} // namespace tvx::test
