#pragma once

#include <string>

namespace tvx::devices::tevrix::hid::report::request {

// Reverse-domain name that begins every error identifier the library reports.
inline constexpr char kMeasurementErrorPrefix[] = "com.tevrix.devices";

inline std::string measurementErrorId(const char *suffix) { return std::string(kMeasurementErrorPrefix) + suffix; }

} // namespace tvx::devices::tevrix::hid::report::request
