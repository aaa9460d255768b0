#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "hid/report/report.h"
#include "virtualreader.h"

namespace tvx::test {

// Pages a virtual reader sends while it measures, or the final ones.
enum class Phase {
    Final,
    Preview,
};

// What the virtual readers measure: plates as a bench assay gives them, in
// each row a sample diluted step by step from the first column on and the
// last column blanks, every well with a little noise of its own, which tells
// wells, plates, wavelengths, filter sets, integration times and phases
// apart. Wells are numbered on across plates (96 is the second plate's
// first well on a 96-well reader).
// Optical density, 0.04 to 3.3, highest in the violet and blue.
float absorbanceValue(std::size_t well, int wavelength, Phase phase = Phase::Final);
// Relative light units, counted over the integration time; a preview holds
// the count half-way through.
float luminescenceValue(std::size_t well, std::size_t wellsPerPlate, uint32_t integrationUs,
                        Phase phase = Phase::Final);
// Relative fluorescence units under a filter set, counted likewise.
float fluorescenceValue(std::size_t well, uint32_t filterSet, uint32_t integrationMs, Phase phase = Phase::Final);

// Faults of the page sequences a virtual reader sends.
struct SequenceFaults {
    static constexpr int kForever = VirtualReader::kForever;

    std::optional<uint8_t> skipPage{};
    std::optional<uint8_t> repeatPage{};
    // The page and the one after it change places.
    std::optional<uint8_t> swapWithNext{};
    // Final sequences that carry the page fault above before the device recovers.
    int faultySequences = 1;
    // The last final page reports another wavelength or integration time.
    bool mismatchLastPage = false;
    // A page at this position carries the done flag and ends the answer (96-well absorbance).
    std::optional<uint8_t> doneFlagAtPage{};
    // One more final page after the sequence completed.
    bool strayPageAfterCompletion = false;
    // Preview sequences before the final one.
    int previewSequences = 0;
    // Bit 3 of the page flags, copied into the result flag.
    bool resultFlag = false;
};

// The page numbers of one sequence in the order a device sends them.
std::vector<uint8_t> pageOrder(std::size_t pageCount, const SequenceFaults &faults, bool faulty);

// Shared bookkeeping of the model firmwares: faults, plates and what was triggered.
class MeasurementFirmware {
public:
    explicit MeasurementFirmware(VirtualReader &reader) : m_reader(reader) {}
    // A virtual reader owns its model's firmware through this base.
    virtual ~MeasurementFirmware() = default;
    MeasurementFirmware(const MeasurementFirmware &) = delete;
    MeasurementFirmware &operator=(const MeasurementFirmware &) = delete;

    void setFaults(const SequenceFaults &faults);
    void setPlates(std::size_t plates);
    std::size_t triggers() const;

protected:
    // Takes the faults for one final sequence and counts it.
    bool takeFaultySequence();

    // Sends the preview sequences the faults ask for, page by page.
    template <typename SendPage>
    void sendPreviews(std::size_t pageCount, SendPage sendPage) const
    {
        for (int preview = 0; preview < m_faults.previewSequences; ++preview) {
            for (std::size_t number = 0; number < pageCount; ++number) {
                sendPage(static_cast<uint8_t>(number));
            }
        }
    }

    VirtualReader &m_reader;
    mutable std::mutex m_mutex;
    SequenceFaults m_faults;
    std::size_t m_plates = 1;
    std::size_t m_triggers = 0;
};

// The luminescence readers: pages of twelve wells placed by page number.
class LuminescenceFirmware : public MeasurementFirmware {
public:
    LuminescenceFirmware(VirtualReader &reader, std::size_t wells);

private:
    void answer(const hid_report_t &trigger);

    std::size_t m_wells;
    uint16_t m_pageId;
};

// The fluorescence reader: one trigger per filter set, the last one answered
// by one page sequence over every set.
class FluorescenceFirmware : public MeasurementFirmware {
public:
    explicit FluorescenceFirmware(VirtualReader &reader);
    // A filter set the device measures but sends no page for.
    void setMissingFilterSet(std::optional<uint8_t> filterSet);
    // Every page names this filter set in place of the one measured.
    void setReportedFilterSet(std::optional<uint8_t> filterSet);

private:
    void answer(const hid_report_t &trigger);

    std::vector<uint8_t> m_filterSets;
    std::optional<uint8_t> m_missing;
    std::optional<uint8_t> m_reportedAs;
};

// The 96-well absorbance reader: calibrations answered with the done flag,
// measurements with preview and final pages, a status on request.
class Ovra96Firmware : public MeasurementFirmware {
public:
    explicit Ovra96Firmware(VirtualReader &reader);

private:
    void answer(const hid_report_t &trigger);
};

// The single-sample absorbance reader: transient readings, then a final one;
// calibrations answered by a status report.
class Ovra1Firmware : public MeasurementFirmware {
public:
    // Raw counts of the signal and reference detectors through the sample
    // and through air, as the reader takes them; by default a sample of
    // about 0.59 OD.
    struct Reading {
        int32_t sig = 531'000;
        int32_t ref = 1'962'000;
        int32_t sig0 = 2'104'000;
        int32_t ref0 = 1'987'000;
    };
    explicit Ovra1Firmware(VirtualReader &reader);
    void setReadings(std::size_t transients, Reading final);

private:
    void answer(const hid_report_t &trigger);

    std::size_t m_transients = 0;
    Reading m_final;
};

} // namespace tvx::test
