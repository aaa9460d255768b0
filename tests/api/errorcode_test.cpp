/*
 * Runs return_code_to_error_code over a fixed table: the values 0 to 9 each have their expected
 * error, and 10 and UINT32_MAX stand for everything above, which must come out as
 * TEVRIX_ERROR_GENERIC.
 */
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "api/errorcode.h"

using tevrix::device::library::detail::device::return_code_to_error_code;
using ReturnCode = tvx::devices::tevrix::hid::report::Report::ReturnCode;

TEST(ReturnCodeToErrorCode, MapsEveryReturnCodeAndAnythingAboveToGeneric)
{
    const std::pair<uint32_t, tevrix_error_code> cases[] = {
        {0, TEVRIX_ERROR_NONE},
        {1, TEVRIX_ERROR_NOT_SUPPORTED},
        {2, TEVRIX_ERROR_REQUEST_FAILED},
        {3, TEVRIX_ERROR_REQUEST_FAILED},
        {4, TEVRIX_ERROR_REQUEST_FAILED},
        {5, TEVRIX_ERROR_REQUEST_FAILED},
        {6, TEVRIX_ERROR_REQUEST_FAILED},
        {7, TEVRIX_ERROR_COMMUNICATION_FAILED},
        {8, TEVRIX_ERROR_NOT_SUPPORTED},
        {9, TEVRIX_ERROR_COMMUNICATION_FAILED},
        {10, TEVRIX_ERROR_GENERIC},
        {UINT32_MAX, TEVRIX_ERROR_GENERIC},
    };
    for (const auto &[value, expected] : cases) {
        // The cast also lets 10 and UINT32_MAX through as a ReturnCode; the message names the
        // value, since all cases fail on this same line.
        EXPECT_EQ(return_code_to_error_code(static_cast<ReturnCode>(value)), expected) << "return code " << value;
    }
}
