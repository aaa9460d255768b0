#include "hid/report/request/ovra1status.h"

#include <string_view>

#include "hid/report/errorprefix.h"

namespace tvx::devices::tevrix::hid::report::request {

std::string Ovra1Status::firmwareErrorId(uint8_t errorCode) const
{
    std::string_view suffix = "-UNKNOWN_ERROR";
    switch (errorCode) {
    case 1: suffix = "-OvraSolo-AMBIENT_LIGHT_ERROR"; break;
    case 2: suffix = "-OvraSolo-MIN_LIGHT_ERROR"; break;
    case 4:
    case 16:
    case 64: suffix = "-OvraSolo-UNRECOVERABLE_ERROR"; break;
    case 8: suffix = "-OvraSolo-HARDWARE_ERROR"; break;
    case 32: suffix = "-OvraSolo-TIMEOUT_ERROR"; break;
    case 128: suffix = "-OvraSolo-NOISE_LIMIT_ERROR"; break;
    default: break;
    }
    return errorIdentifier(suffix);
}

} // namespace tvx::devices::tevrix::hid::report::request
