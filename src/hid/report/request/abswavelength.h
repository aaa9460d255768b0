#pragma once

#include <functional>
#include <vector>

#include "hid/report/callbacklist.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Reads the wavelengths an absorbance reader can measure at (report 0x330).
class AbsWavelength : public RequestReport {
public:
    static constexpr char INTERFACE[] = "AbsWavelength";

    explicit AbsWavelength(ProtocolHandler &handler);

    // The callback receives a std::vector<int>: the wavelengths in nm, in
    // the order the device lists them.
    void request(OptionalResultCallback &&callback);
    ProcessingResult processIncomingReply(const hid_report_t &report) override;
    void addWavelengthsChangedCallback(std::function<void(std::vector<int>)> &&callback);

private:
    CallbackList<std::vector<int>> m_wavelengthsCallbacks;
};

} // namespace tvx::devices::tevrix::hid::report::request
