#pragma once

#include <exception>
#include <utility>

#include "hid/report/logging.h"

namespace tvx::devices::tevrix::hid {

// Whatever a callback, a task or a thread body throws must never unwind
// through a device thread: it would take the device's threads down with it.
// The exception is logged as an error and the call counts as done. Each call
// gets its own guard, so one failing callback costs nothing but itself.
template <typename F>
void guarded(const char *what, F &&call) noexcept
{
    // The report of the failure is guarded too: running out of memory while
    // formatting it must not end the thread either.
    auto report = [what](const char *reason) noexcept {
        try {
            if (reason != nullptr) {
                hidLog(HidLogLevel::Error, "{} threw an exception: {}", what, reason);
            } else {
                hidLog(HidLogLevel::Error, "{} threw an unknown exception", what);
            }
        } catch (...) {
        }
    };
    try {
        std::forward<F>(call)();
    } catch (const std::exception &e) {
        report(e.what());
    } catch (...) {
        report(nullptr);
    }
}

// Calls every callable of a list in order, each under its own guard.
template <typename List, typename... Args>
void callEachGuarded(const char *what, const List &callbacks, const Args &...args) noexcept
{
    for (const auto &callback : callbacks) {
        if (callback) {
            guarded(what, [&] { callback(args...); });
        }
    }
}

} // namespace tvx::devices::tevrix::hid
