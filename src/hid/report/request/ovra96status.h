#pragma once

#include "hid/report/request/status.h"

namespace tvx::devices::tevrix::hid::report::request {

// Status of the 96-well absorbance reader, with that reader's error names.
class Ovra96Status : public Status {
public:
    using Status::Status;

    std::string firmwareErrorId(uint8_t errorCode) const override;
};

} // namespace tvx::devices::tevrix::hid::report::request
