#pragma once

#include <atomic>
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
// standard output, one line at a time. Where the C library shows the bytes a
// stream has buffered (glibc), it keeps the program's lines whole beside its
// own, and each of its lines after every whole line buffered before it, and
// never writes the program's buffer out: under stdout's lock, a line is
// written at once when the program has buffered nothing or only a line not
// yet ended, put in front of that line behind the whole lines buffered when
// it fits in the buffer (it then goes out with the program's next flush),
// and otherwise goes out after those whole lines, which it takes out of the
// buffer and writes first, a write the output takes at once at a time; a
// write happens only while the output takes it at once, else the line waits
// for room outside the lock, holding the library's other lines behind it.
// The lock is waited for as long as its holder's stdio calls are at work or
// wait for the output. A holder inside a call into the library (see
// StdoutHeldAcrossCall), or one that leaves the stream alone for a second
// while the output has room (waiting, say, for another thread's call), has
// the line written past the buffer. Elsewhere the line is written to the
// descriptor, past stdio's buffer. A stdout without a descriptor gets it
// through stdio.
void defaultLogPrinter(HidLogLevel level, const std::string &category, std::string message);

// Stops the default printer for the rest of the process: lines that wait for
// room are dropped, later ones too. For the unload that gives up on device
// threads, before the exit flushes the program's stdout buffer, on some C
// libraries without taking its lock. Lines waiting for stdout's lock give up
// on it. Waits up to 20 ms for a line being placed to leave stdout's lock; a
// line whose write the output holds up for longer may still be placing
// itself when this returns.
void stopDefaultLogPrinter() noexcept;

// Counts, for its lifetime, a call into the library made by a thread that
// holds stdout's lock (flockfile) as it enters: that thread lets go of the
// lock only after the call has returned, so the default printer's lines
// stop waiting for it at once. Every exported call makes one.
class StdoutHeldAcrossCall {
public:
    StdoutHeldAcrossCall() noexcept;
    ~StdoutHeldAcrossCall();
    StdoutHeldAcrossCall(const StdoutHeldAcrossCall &) = delete;
    StdoutHeldAcrossCall &operator=(const StdoutHeldAcrossCall &) = delete;

private:
    const bool m_counted;
};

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
