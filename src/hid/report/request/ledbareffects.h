#pragma once

#include <chrono>
#include <cstdint>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid {

// Effect and flag values are the device's; the library passes them through.
enum class led_effects : uint8_t {};
enum class led_flags : uint8_t {};

struct colour_t {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

} // namespace tvx::devices::tevrix::hid

namespace tvx::devices::tevrix::hid::report::request {

// Shows an effect on the device's LED bar (report 0x351). Fire and forget:
// the report goes ahead of every queued request, is finished by its
// acknowledgement and vanishes without a callback when none comes in time.
class LedBarEffects : public RequestReport {
public:
    static constexpr char INTERFACE[] = "LedBarEffects";

    explicit LedBarEffects(ProtocolHandler &handler);

    // The callback runs only when the device acknowledges (Success or its
    // NACK code); a lost acknowledgement leaves it uncalled for good. Callers
    // must therefore never wait for it alone: continue on a timer or on other
    // traffic as well.
    void trigger(led_effects effect, const colour_t &colour, uint8_t effectState, led_flags flags,
                 std::chrono::milliseconds minimumDuration, OptionalResultCallback &&callback);

    // The device sends no 0x351 of its own; every report is left to others.
    ProcessingResult processIncomingReply(const hid_report_t &report) override;
};

} // namespace tvx::devices::tevrix::hid::report::request
