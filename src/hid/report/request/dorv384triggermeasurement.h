/*
 * Names the 384-well form of the shared plate measurement template and derives a class from it
 * that exposes one measure call.
 */
#pragma once

#include "hid/report/request/luminescencereports.h"
#include "hid/report/request/triggerplatemeasurement.h"

namespace tvx::devices::tevrix::hid::report::request {

using Dorv384PlateMeasurement = TriggerPlateMeasurement<dorv384_trigger_measurement_out_t, dorv384_measurement_in_t, 384, 1>;
// Keeps each including file from instantiating the template's members again.
extern template class TriggerPlateMeasurement<dorv384_trigger_measurement_out_t, dorv384_measurement_in_t, 384, 1>;

// Luminescence measurement of the 384-well reader.
class Dorv384TriggerMeasurement : public Dorv384PlateMeasurement {
public:
    static constexpr char INTERFACE[] = "Dorv384TriggerMeasurement";

    explicit Dorv384TriggerMeasurement(ProtocolHandler &handler);

    // Hides the base's measure; the array type fixes the well count, so a 96-well selection does
    // not compile.
    void measure(std::chrono::microseconds integration, uint8_t flags, const std::array<bool, 384> &wells,
                 OptionalResultCallback &&callback);
};

} // namespace tvx::devices::tevrix::hid::report::request
