/*
 * Packs an effect with its colour, state, flags and minimum duration into one report and sends it
 * on the priority path instead of through sendReport().
 */
#include "hid/report/request/ledbareffects.h"

#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

LedBarEffects::LedBarEffects(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_LED_BAR_EFFECTS}) {}

void LedBarEffects::trigger(led_effects effect, const colour_t &colour, uint8_t effectState, led_flags flags,
                            std::chrono::milliseconds minimumDuration, OptionalResultCallback &&callback)
{
    auto report = makeReport(REPORT_ID_LED_BAR_EFFECTS);
    // Six single bytes fill offsets 2 to 7, so the four-byte duration takes 8 to 11.
    writeLe<uint8_t>(report, 2, static_cast<uint8_t>(effect));
    writeLe<uint8_t>(report, 3, colour.r);
    writeLe<uint8_t>(report, 4, colour.g);
    writeLe<uint8_t>(report, 5, colour.b);
    writeLe<uint8_t>(report, 6, effectState);
    writeLe<uint8_t>(report, 7, static_cast<uint8_t>(flags));
    // The device counts in 32 bits; longer durations keep their low bits.
    writeLe<uint32_t>(report, 8, static_cast<uint32_t>(minimumDuration.count()));
    // With dropOnTimeout set the callback may never run, so no state of this class may depend on
    // it.
    protocolHandler().sendPriorityReport(std::move(report), {}, std::move(callback), /*atFront=*/true,
                                         /*dropOnTimeout=*/true);
}

RequestReport::ProcessingResult LedBarEffects::processIncomingReply(const hid_report_t & /*report*/) { return {}; }

} // namespace tvx::devices::tevrix::hid::report::request
