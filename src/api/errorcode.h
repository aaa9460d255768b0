#pragma once

#include "api/tevrixdevicelibrary.h"
#include "hid/report/report.h"

namespace tevrix::device::library::detail::device {

// What a request's outcome means to a caller of the C interface. Every
// feature's completion callback goes through here; a feature that answers a
// particular return code differently tests for it before calling.
// Any number above the known return codes gives TEVRIX_ERROR_GENERIC.
tevrix_error_code return_code_to_error_code(tvx::devices::tevrix::hid::report::Report::ReturnCode code);

} // namespace tevrix::device::library::detail::device
