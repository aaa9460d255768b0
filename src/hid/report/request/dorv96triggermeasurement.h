/*
 * Binds the shared plate measurement template to the 96-well report types and derives a class with
 * one measure call from it.
 */
#pragma once

#include "hid/report/request/luminescencereports.h"
#include "hid/report/request/triggerplatemeasurement.h"

namespace tvx::devices::tevrix::hid::report::request {

using Dorv96PlateMeasurement = TriggerPlateMeasurement<lum_trigger_measurement_out_t, dorv96_measurement_in_t, 96, 1>;
// Must name the same arguments as the alias above, or it no longer covers the base class in use.
extern template class TriggerPlateMeasurement<lum_trigger_measurement_out_t, dorv96_measurement_in_t, 96, 1>;

// Luminescence measurement of the 96-well reader.
class Dorv96TriggerMeasurement : public Dorv96PlateMeasurement {
public:
    static constexpr char INTERFACE[] = "Dorv96TriggerMeasurement";

    explicit Dorv96TriggerMeasurement(ProtocolHandler &handler);

    // Hides the base's measure and takes exactly one bool per well.
    void measure(std::chrono::microseconds integration, uint8_t flags, const std::array<bool, 96> &wells,
                 OptionalResultCallback &&callback);
};

} // namespace tvx::devices::tevrix::hid::report::request
