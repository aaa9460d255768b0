#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

enum class HidLogLevel : int {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
    Critical = 4,
};

using HidLoggerFunction = std::function<void(HidLogLevel, const std::string &, std::string)>;

// The process-wide logging sink. The default printer is installed when the
// library is loaded; the device layer may replace it with a forwarder. It is
// never destroyed: threads of devices that the unload gave up on may still
// log while the process ends.
extern HidLoggerFunction &hid_logger_function;

// Internal linkage on purpose: every source file that logs has its own copy.
static constexpr char LOG_C_HID_DEVICE[] = "tvx.devices.tevrix.hiddevice";
static constexpr char LOG_C_HID_DEVICE_LOG[] = "tvx.devices.tevrix.hiddevice.devicelog";

namespace tvx::devices::tevrix::hid {

// Writes one line through the sink; an empty sink drops it, and so does a
// sink that throws.
void logLine(HidLogLevel level, std::string_view category, std::string message) noexcept;

// A sink that passes every line on to another one while its switch is on and
// drops it while the switch is off. Callers that log ask it first (through
// logSinkTakesLines), so a line it would drop is never formatted: the engine
// logs every report both ways, and building that text is most of a round
// trip's own cost while nobody reads it. The switch must outlive the sink.
class SwitchedLogSink {
public:
    SwitchedLogSink(HidLoggerFunction target, const std::atomic<bool> &on) : m_target(std::move(target)), m_on(&on) {}

    void operator()(HidLogLevel level, const std::string &category, std::string message) const
    {
        if (passes() && m_target) {
            m_target(level, category, std::move(message));
        }
    }
    // Each line acts on the value it reads; nothing else is published
    // through the switch, so no ordering is needed.
    bool passes() const noexcept { return m_on->load(std::memory_order_relaxed); }

private:
    HidLoggerFunction m_target;
    const std::atomic<bool> *m_on;
};

// False while the sink would drop any line: it is empty, or a switched sink
// whose switch is off. Cheap enough to ask before every line.
inline bool logSinkTakesLines() noexcept
{
    if (!hid_logger_function) {
        return false;
    }
    const auto *switched = hid_logger_function.target<SwitchedLogSink>();
    return switched == nullptr || switched->passes();
}

// The printer the sink holds after load: "{:%Y-%m-%d %X} {}: {}" on
// standard output, one line at a time, in order. It never waits on the
// program's use of stdout: a line that cannot take its place at once waits
// in the library, behind the library's earlier lines, and is placed later
// (see logging.cpp for where a line goes and who places it).
void defaultLogPrinter(HidLogLevel level, const std::string &category, std::string message);

// How many bytes of lines may wait for standard output at most. A line that
// finds them taken is dropped; how many were dropped is printed in their
// place once lines are taken again.
inline constexpr std::size_t kLogBytesWaitingAtMost = std::size_t{1} << 20;

// Places the default printer's waiting lines that stdout takes now, without
// waiting for anything. Every exported call ends with it, so that the lines
// of a call come out before it returns wherever stdout lets them: when its
// lock is free, or held by the calling thread itself (across the call), and
// the program's line, if one is open, shows its start.
void placeWaitingLogLines() noexcept;

// The default printer's end in this process, at the library's end: the lines
// waiting are placed while stdout takes them until the deadline (a line the
// program has left open no longer holds them back), the rest are dropped and
// counted in a line where stdout takes it at once, and the printer's thread
// is ended: joined, or, once the printer is stopped, left to end by itself
// when it has not by the deadline. Later lines are placed at once when
// stdout takes them, and dropped otherwise. Once only; later calls return at
// once.
void endDefaultLogPrinter(std::chrono::steady_clock::time_point deadline) noexcept;

// Stops the default printer for the rest of the process: lines that wait are
// dropped, later ones too. For the unload that gives up on device threads,
// before the exit flushes the program's stdout buffer, on some C libraries
// without taking its lock. Waits up to 20 ms for a line being placed to be
// done; a line whose write the output holds up for longer may still be
// placing itself when this returns.
void stopDefaultLogPrinter() noexcept;

// Formats the message with fmt and writes it under LOG_C_HID_DEVICE.
template <typename... Args>
void hidLog(HidLogLevel level, fmt::format_string<Args...> format, Args &&...args)
{
    if (!logSinkTakesLines()) {
        return;
    }
    logLine(level, LOG_C_HID_DEVICE, fmt::format(format, std::forward<Args>(args)...));
}

// The same for code that must not throw: a line that cannot be formatted or
// written is dropped rather than turn a handled failure into an exception.
template <typename... Args>
void hidLogQuietly(HidLogLevel level, fmt::format_string<Args...> format, Args &&...args) noexcept
{
    try {
        hidLog(level, format, std::forward<Args>(args)...);
    } catch (...) {
    }
}

// The same under LOG_C_HID_DEVICE_LOG, for text that comes from the device.
template <typename... Args>
void hidDeviceLog(HidLogLevel level, fmt::format_string<Args...> format, Args &&...args)
{
    if (!logSinkTakesLines()) {
        return;
    }
    logLine(level, LOG_C_HID_DEVICE_LOG, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace tvx::devices::tevrix::hid
