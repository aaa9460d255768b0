#pragma once

#include <cstdint>
#include <string>

#include "hid/report/report.h"
#include "hid/report/reporthelperfunctions.h"

namespace tvx::devices::tevrix::hid::report::request {

// One reply of a list the device sends one entry per report (its data fields,
// its remote procedures): the entry's index, the length of the whole list and
// the entry's name, zero-padded in 55 bytes.
struct NamedEntry {
    uint16_t index = 0;
    uint16_t count = 0;
    std::string name;

    static NamedEntry read(const hid_report_t &report)
    {
        return {readLe<uint16_t>(report, 2), readLe<uint16_t>(report, 4), report_text::textAt<55>(report, 6)};
    }
};

} // namespace tvx::devices::tevrix::hid::report::request
