#include "hid/report/request/ovra96status.h"

#include <string_view>

#include "hid/report/errorprefix.h"

namespace tvx::devices::tevrix::hid::report::request {

std::string Ovra96Status::firmwareErrorId(uint8_t errorCode) const
{
    std::string_view suffix = "-UNKNOWN_ERROR";
    switch (errorCode) {
    case 1: suffix = "-Ovra96-ERROR_CALIB"; break;
    case 2: suffix = "-Ovra96-ERROR_AMBIENT"; break;
    case 3: suffix = "-Ovra96-ERROR_USB"; break;
    case 4: suffix = "-Ovra96-ERROR_HARDWARE"; break;
    case 5: suffix = "-Ovra96-ERROR_TEMPERATURE"; break;
    case 6: suffix = "-Ovra96-ERROR_NO_MEASUREMENTUNIT"; break;
    default: break;
    }
    return errorIdentifier(suffix);
}

} // namespace tvx::devices::tevrix::hid::report::request
