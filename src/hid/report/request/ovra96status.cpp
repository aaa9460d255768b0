/*
 * Maps the 96-well reader's error codes to the suffixes of its error identifiers.
 */
#include "hid/report/request/ovra96status.h"

namespace tvx::devices::tevrix::hid::report::request {

std::string Ovra96Status::firmwareErrorId(uint8_t errorCode) const
{
    // The codes run from 1 to 6 without gaps; 0 has no entry.
    static constexpr ErrorName kNames[] = {
        {1, "-Ovra96-ERROR_CALIB"},    {2, "-Ovra96-ERROR_AMBIENT"},     {3, "-Ovra96-ERROR_USB"},
        {4, "-Ovra96-ERROR_HARDWARE"}, {5, "-Ovra96-ERROR_TEMPERATURE"}, {6, "-Ovra96-ERROR_NO_MEASUREMENTUNIT"},
    };
    return identifierFromTable(errorCode, kNames);
}

} // namespace tvx::devices::tevrix::hid::report::request
