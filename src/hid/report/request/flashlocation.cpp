/*
 * Requests the flash slot list with one plain report and gathers the answer from several replies.
 * Each reply is matched to its request, decoded into one FlashLocationData and handed to
 * m_locations, which assembles the list and completes the result.
 */
#include "hid/report/request/flashlocation.h"

#include "hid/report/protocolhandler.h"
#include "hid/report/reporthelperfunctions.h"
#include "hid/report/request/commandreply.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

// The fields are packed without padding: the name takes the 30 bytes from 5 to 34, so the address
// starts at 35, unaligned, and is read bytewise in little-endian order.
FlashLocations::FlashLocationData decodeLocation(const hid_report_t &report)
{
    FlashLocations::FlashLocationData location;
    location.slot_index = readLe<uint8_t>(report, 4);
    location.location_name = report_text::textAt<30>(report, 5);
    location.flash_address = readLe<uint32_t>(report, 35);
    location.size_in_bytes = readLe<uint32_t>(report, 39);
    location.is_dangerous_to_flash = readLe<uint8_t>(report, 43) != 0;
    location.needs_reboot_to_bootloader = readLe<uint8_t>(report, 44) != 0;
    location.is_empty = readLe<uint8_t>(report, 45) != 0;
    location.crc32 = readLe<uint32_t>(report, 46);
    location.type = readLe<uint8_t>(report, 50);
    return location;
}

} // namespace

// The list works on this report's own queue of awaiting replies.
FlashLocations::FlashLocations(ProtocolHandler &handler)
    : RequestReport(handler, {REPORT_ID_FLASH_LOCATIONS}), m_locations(awaitingReplyQueue())
{
}

void FlashLocations::request(OptionalResultCallback &&callback)
{
    sendPlainRequest(protocolHandler(), REPORT_ID_FLASH_LOCATIONS, std::move(callback));
}

void FlashLocations::addFlashLocationDataChangedCallback(
    std::function<void(const std::vector<FlashLocationData> &)> &&callback)
{
    m_locations.addObserver(std::move(callback));
}

RequestReport::ProcessingResult FlashLocations::processIncomingReply(const hid_report_t &report)
{
    // Other reports get an empty result and leave the list untouched.
    if (report.id != REPORT_ID_FLASH_LOCATIONS) {
        return {};
    }
    // Matched first, because takePage takes this result by reference and may change it.
    auto result = matchedReply(*this, report);
    m_locations.takePage(readLe<uint8_t>(report, 2), readLe<uint8_t>(report, 3), decodeLocation(report), result);
    return result;
}

} // namespace tvx::devices::tevrix::hid::report::request
