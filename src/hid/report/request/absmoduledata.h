#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hid/report/request/pagedlist.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Reads the records of the absorbance modules fitted to the 96-well reader,
// one module per reply page (report 0x371), and can start the device's module
// set-up (report 0x370), which answers with the same pages.
class AbsModuleData : public RequestReport {
public:
    static constexpr char INTERFACE[] = "AbsModuleData";

    // Values as the device sends them, unscaled.
    struct ModuleDataResult {
        uint8_t slot_index = 0;
        std::string ref_number;
        std::string serial_number;
        std::string production_date;
        uint8_t mask_supported_positions = 0;
        uint16_t wavelength = 0; // nm
        int16_t fwhm = 0;        // tenths of a nm
        uint8_t ampacity = 0;    // units of 10 mA
        uint32_t num_setup_attempts = 0;
        uint8_t calibrated_slot_index = 0;
        uint32_t module_state = 0;
    };

    explicit AbsModuleData(ProtocolHandler &handler);

    // Both callbacks receive a std::vector<ModuleDataResult> in page order.
    void request(OptionalResultCallback &&callback);
    // The set-up takes the device up to 80 s before the first page.
    void triggerSetup(OptionalResultCallback &&callback);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;
    void addModuleDataChangedCallback(std::function<void(const std::vector<ModuleDataResult> &)> &&callback);

private:
    void send(report_id id, OptionalResultCallback &&callback);

    PagedList<ModuleDataResult> m_modules;
};

} // namespace tvx::devices::tevrix::hid::report::request
