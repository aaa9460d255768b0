/*
 * Asks the reader for its wavelength table and reduces the fixed-size reply to a list of the
 * usable entries. The same list goes to the registered observers first and then, as the result, to
 * the caller who asked.
 */
#include "hid/report/request/abswavelength.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hid/report/logging.h"
#include "hid/report/request/commandreply.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {
constexpr std::size_t kFirstEntryOffset = 2;
// Two bytes each from offset 2, so the last entry starts at 2 + 2 * 29 = 60.
constexpr std::size_t kEntryCount = 30;
} // namespace

AbsWavelength::AbsWavelength(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_ABS_WAVELENGTH}) {}

void AbsWavelength::request(OptionalResultCallback &&callback)
{
    sendPlainRequest(protocolHandler(), REPORT_ID_ABS_WAVELENGTH, std::move(callback));
}

RequestReport::ProcessingResult AbsWavelength::processIncomingReply(const hid_report_t &report)
{
    return finishSingleReply(*this, report, REPORT_ID_ABS_WAVELENGTH, [this](const hid_report_t &reply) {
        std::vector<int> wavelengths;
        for (std::size_t i = 0; i < kEntryCount; ++i) {
            // Empty slots (0 or less) may stand anywhere in the table.
            const int wavelength = readLe<int16_t>(reply, kFirstEntryOffset + 2 * i);
            // Dropping empty slots loses the slot position: 450, 0, 600 becomes 450, 600, and a
            // table without positive entries gives an empty list.
            if (wavelength > 0) {
                wavelengths.push_back(wavelength);
            }
        }
        m_wavelengthsCallbacks.call(wavelengths);
        hidLog(HidLogLevel::Info, "Available wavelengths: {}", fmt::join(wavelengths, " "));
        return wavelengths;
    });
}

void AbsWavelength::addWavelengthsChangedCallback(std::function<void(std::vector<int>)> &&callback)
{
    m_wavelengthsCallbacks.add(std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
