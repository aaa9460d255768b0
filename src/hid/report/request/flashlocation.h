#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hid/report/request/pagedlist.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Lists the flash slots of a device whose application can run from either of
// two slots (report 0x91): one reply per slot, with the checksum the device
// computes over the whole slot.
class FlashLocations : public RequestReport {
public:
    static constexpr char INTERFACE[] = "FlashLocations";

    struct FlashLocationData {
        uint8_t slot_index = 0;
        std::string location_name;
        uint32_t flash_address = 0;
        uint32_t size_in_bytes = 0;
        bool is_dangerous_to_flash = false;
        // Set for the slot the device runs from.
        bool needs_reboot_to_bootloader = false;
        bool is_empty = false;
        uint32_t crc32 = 0;
        // 1 and 2 are the two application slots.
        uint8_t type = 0;
    };

    explicit FlashLocations(ProtocolHandler &handler);

    // The callback gets a std::vector<FlashLocationData> in the order of the
    // device's replies.
    void request(OptionalResultCallback &&callback);
    // Called with every completed list, before the request's own callback.
    void addFlashLocationDataChangedCallback(std::function<void(const std::vector<FlashLocationData> &)> &&callback);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;

private:
    PagedList<FlashLocationData> m_locations;
};

} // namespace tvx::devices::tevrix::hid::report::request
