/*
 * Maps the reader's error codes to the suffixes of its error identifiers.
 */
#include "hid/report/request/ovra1status.h"

namespace tvx::devices::tevrix::hid::report::request {

std::string Ovra1Status::firmwareErrorId(uint8_t errorCode) const
{
    // Codes 4, 16 and 64 share one name, so the name alone does not tell which of them was
    // reported.
    static constexpr ErrorName kNames[] = {
        {1, "-OvraSolo-AMBIENT_LIGHT_ERROR"},  {2, "-OvraSolo-MIN_LIGHT_ERROR"},
        {4, "-OvraSolo-UNRECOVERABLE_ERROR"},  {8, "-OvraSolo-HARDWARE_ERROR"},
        {16, "-OvraSolo-UNRECOVERABLE_ERROR"}, {32, "-OvraSolo-TIMEOUT_ERROR"},
        {64, "-OvraSolo-UNRECOVERABLE_ERROR"}, {128, "-OvraSolo-NOISE_LIMIT_ERROR"},
    };
    return identifierFromTable(errorCode, kNames);
}

} // namespace tvx::devices::tevrix::hid::report::request
