#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "hid/report/request/pagedlist.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Reads the fluorescence reader's filter sets, one per reply page (report
// 0x372); their indices are what a multi-filter measurement is given.
class FluFilterSet : public RequestReport {
public:
    static constexpr char INTERFACE[] = "FluFilterSet";

    struct FilterSetResult {
        uint8_t index = 0;
        std::array<uint16_t, 2> exc{};  // excitation wavelengths, nm
        std::array<uint16_t, 2> meas{}; // measurement wavelengths, nm
    };

    explicit FluFilterSet(ProtocolHandler &handler);

    // The callback receives a std::vector<FilterSetResult> in page order.
    void request(OptionalResultCallback &&callback);
    ProcessingResult processIncomingReply(const hid_report_t &report) override;
    void addFilterSetChangedCallback(std::function<void(const std::vector<FilterSetResult> &)> &&callback);

private:
    PagedList<FilterSetResult> m_filterSets;
};

} // namespace tvx::devices::tevrix::hid::report::request
