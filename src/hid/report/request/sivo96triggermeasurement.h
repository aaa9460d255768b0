/*
 * Declares the 96-well fluorescence measurement as a thin class over one instantiation of the
 * plate measurement template, which the matching source file provides.
 */
#pragma once

#include "hid/report/request/fluorescencereports.h"
#include "hid/report/request/triggerplatemultimeasurement.h"

namespace tvx::devices::tevrix::hid::report::request {

using Sivo96PlateMeasurement = TriggerPlateMultiMeasurement<flu_trigger_measurement_out_t, sivo96_measurement_in_t, 96, 1>;
// Must name the same four arguments as the alias above and the definition in the source file, or
// users fail to link.
extern template class TriggerPlateMultiMeasurement<flu_trigger_measurement_out_t, sivo96_measurement_in_t, 96, 1>;

// Fluorescence measurement of the 96-well reader.
class Sivo96TriggerMeasurement : public Sivo96PlateMeasurement {
public:
    static constexpr char INTERFACE[] = "Sivo96TriggerMeasurement";

    explicit Sivo96TriggerMeasurement(ProtocolHandler &handler);

    void measure(std::chrono::microseconds integration, const std::vector<uint8_t> &filterIndices, uint8_t flags,
                 const std::array<bool, 96> &wells, OptionalResultCallback &&callback);
};

} // namespace tvx::devices::tevrix::hid::report::request
