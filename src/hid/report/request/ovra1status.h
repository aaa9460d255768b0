#pragma once

#include "hid/report/request/status.h"

namespace tvx::devices::tevrix::hid::report::request {

// Status of the single-sample absorbance reader: its error codes are whole
// values, not bit sets.
class Ovra1Status : public Status {
public:
    using Status::Status;

    std::string firmwareErrorId(uint8_t errorCode) const override;
};

} // namespace tvx::devices::tevrix::hid::report::request
