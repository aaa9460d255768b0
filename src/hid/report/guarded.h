#pragma once

#include <exception>

#include "hid/report/logging.h"

namespace tvx::devices::tevrix::hid {

// Whatever a callback, a task or a thread body throws must never unwind
// through a device thread: it would take the device's threads down with it.
// The exception is logged as an error and the call counts as done.
template <typename F>
void guarded(const char *what, F &&call) noexcept
{
    try {
        call();
    } catch (const std::exception &e) {
        hidLog(HidLogLevel::Error, "{} threw an exception: {}", what, e.what());
    } catch (...) {
        hidLog(HidLogLevel::Error, "{} threw an unknown exception", what);
    }
}

} // namespace tvx::devices::tevrix::hid
