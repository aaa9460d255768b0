/*
 * Holds the one compiled copy of the 384-well measurement template, and a thin class over it that
 * hands the base its fixed texts and forwards each measurement.
 */
#include "hid/report/request/dorv384triggermeasurement.h"

#include "hid/report/errorprefix.h"

namespace tvx::devices::tevrix::hid::report::request {

// Pairs with the extern declaration in the header; without it, code using the template's members
// would find no definition when linking.
template class TriggerPlateMeasurement<dorv384_trigger_measurement_out_t, dorv384_measurement_in_t, 384, 1>;

Dorv384TriggerMeasurement::Dorv384TriggerMeasurement(ProtocolHandler &handler)
    : Dorv384PlateMeasurement(handler, "Luminescence", "dorv384_measurement_in_t",
                              errorIdentifier("-Dorv384-mismatched-luminescence-measurement-report"))
{
}

void Dorv384TriggerMeasurement::measure(std::chrono::microseconds integration, uint8_t flags,
                                        const std::array<bool, 384> &wells, OptionalResultCallback &&callback)
{
    Dorv384PlateMeasurement::measure(integration, flags, wells, std::move(callback));
}

} // namespace tvx::devices::tevrix::hid::report::request
