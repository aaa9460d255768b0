/*
 * Binds the shared plate measurement template to the 96-well fluorescence report types. The
 * constructor gives the template its label, the input type's name and the identifier for a
 * mismatched report; measure hands its arguments on unchanged.
 */
#include "hid/report/request/sivo96triggermeasurement.h"

#include "hid/report/errorprefix.h"

namespace tvx::devices::tevrix::hid::report::request {

// Supplies the code that the header's extern declaration keeps other files from generating.
template class TriggerPlateMultiMeasurement<flu_trigger_measurement_out_t, sivo96_measurement_in_t, 96, 1>;

Sivo96TriggerMeasurement::Sivo96TriggerMeasurement(ProtocolHandler &handler)
    : Sivo96PlateMeasurement(handler, "Fluorescence", "sivo96_measurement_in_t",
                             errorIdentifier("-Sivo96-mismatched-fluorescence-measurement-report"))
{
}

void Sivo96TriggerMeasurement::measure(std::chrono::microseconds integration, const std::vector<uint8_t> &filterIndices,
                                       uint8_t flags, const std::array<bool, 96> &wells,
                                       OptionalResultCallback &&callback)
{
    Sivo96PlateMeasurement::measure(integration, filterIndices, flags, wells, std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
