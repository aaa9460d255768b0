/*
 * Gives the 96-well measurement template its single instantiation and adds a small class that
 * supplies the base's texts and passes measurements through.
 */
#include "hid/report/request/dorv96triggermeasurement.h"

#include "hid/report/errorprefix.h"

namespace tvx::devices::tevrix::hid::report::request {

// The header's extern declaration relies on this line: its type arguments must stay the same as
// there, or linking fails.
template class TriggerPlateMeasurement<lum_trigger_measurement_out_t, dorv96_measurement_in_t, 96, 1>;

Dorv96TriggerMeasurement::Dorv96TriggerMeasurement(ProtocolHandler &handler)
    : Dorv96PlateMeasurement(handler, "Luminescence", "dorv96_measurement_in_t",
                              errorIdentifier("-Dorv96-mismatched-luminescence-measurement-report"))
{
}

void Dorv96TriggerMeasurement::measure(std::chrono::microseconds integration, uint8_t flags,
                                        const std::array<bool, 96> &wells, OptionalResultCallback &&callback)
{
    Dorv96PlateMeasurement::measure(integration, flags, wells, std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
