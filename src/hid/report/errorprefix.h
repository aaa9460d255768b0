#pragma once

#include <string>
#include <string_view>

namespace tvx::devices::tevrix::hid::report {

// Every error identifier passed on with kDeviceReportedError begins with this
// reverse-domain name, so host software can tell the library's identifiers
// from anybody else's.
inline constexpr std::string_view kErrorPrefix = "com.tevrix.devices";

// Protocol error codes in the number space of the public error code (the
// C interface checks that the two agree).
inline constexpr int kNoDeviceError = 0;
inline constexpr int kDeviceReportedError = 0x8001;
inline constexpr int kNotInitializedError = 0x8002;
inline constexpr int kRequestAbandonedError = 0x8004;
inline constexpr int kChecksumMismatchError = 0x8006;
inline constexpr int kRebootFailedError = 0x8009;
inline constexpr int kInitApiTooNewError = 0x800B;

inline std::string errorIdentifier(std::string_view suffix)
{
    std::string text(kErrorPrefix);
    text += suffix;
    return text;
}

} // namespace tvx::devices::tevrix::hid::report
