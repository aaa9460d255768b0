#include "api/errorcode.h"

#include <array>
#include <cstdint>

#include "hid/report/errorprefix.h"

namespace tevrix::device::library::detail::device {

namespace {

namespace report = tvx::devices::tevrix::hid::report;

// The engine stores its protocol error codes as plain numbers, without the
// public header; they are handed out as tevrix_error_code values.
static_assert(report::kNoDeviceError == TEVRIX_ERROR_NONE);
static_assert(report::kDeviceReportedError == TEVRIX_ERROR_DEVICE_REPORTED);
static_assert(report::kNotInitializedError == TEVRIX_ERROR_NOT_INITIALIZED);
static_assert(report::kRequestAbandonedError == TEVRIX_ERROR_REQUEST_ABANDONED);
static_assert(report::kChecksumMismatchError == TEVRIX_ERROR_CHECKSUM_MISMATCH);
static_assert(report::kRebootFailedError == TEVRIX_ERROR_REBOOT_FAILED);
static_assert(report::kInitApiTooNewError == TEVRIX_ERROR_INIT_API_TOO_NEW);

using ReturnCode = report::Report::ReturnCode;

// Indexed by the return code's number.
constexpr std::array<tevrix_error_code, 10> kErrorCodeOf = {
    TEVRIX_ERROR_NONE,                 // Success
    TEVRIX_ERROR_NOT_SUPPORTED,        // Nack1
    TEVRIX_ERROR_REQUEST_FAILED,       // Nack2
    TEVRIX_ERROR_REQUEST_FAILED,       // Nack3
    TEVRIX_ERROR_REQUEST_FAILED,       // Nack4
    TEVRIX_ERROR_REQUEST_FAILED,       // Cancelled
    TEVRIX_ERROR_REQUEST_FAILED,       // Failed
    TEVRIX_ERROR_COMMUNICATION_FAILED, // Timeout
    TEVRIX_ERROR_NOT_SUPPORTED,        // NotSupported
    TEVRIX_ERROR_COMMUNICATION_FAILED, // ReconnectFailed
};
static_assert(static_cast<std::size_t>(ReturnCode::ReconnectFailed) + 1 == kErrorCodeOf.size());

} // namespace

tevrix_error_code return_code_to_error_code(ReturnCode code)
{
    // Read as unsigned, so a negative number lands above the table too.
    const auto index = static_cast<uint32_t>(code);
    return index < kErrorCodeOf.size() ? kErrorCodeOf[index] : TEVRIX_ERROR_GENERIC;
}

} // namespace tevrix::device::library::detail::device
