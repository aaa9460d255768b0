#pragma once

#include <chrono>

namespace tevrix::device::library::detail::device {

// Every wait and pause of a device session in one place. The defaults are
// the ones the library runs with; tests hand in shorter ones so that
// connects, reconnects and heartbeats pass in milliseconds. Nothing else
// changes with them.
struct Timings {
    using ms = std::chrono::milliseconds;

    // How long a reconnect looks for the rebooted device.
    ms connectTimeout{20000};
    // From then on a reconnect may open a device of the same identity whose
    // serial number changed, provided it is the only one attached.
    ms approximatePoint{5000};
    // Each connect attempt first sleeps this long...
    ms connectAttemptPause{200};
    // ...and again before it opens the entry it chose.
    ms openPause{200};
    // The task that lets the rebooting device go waits this long first.
    ms dropTaskPause{500};
    // The task that looks for the device again waits this long first.
    ms reopenTaskPause{1000};
    // One heartbeat per period while the heartbeat is on.
    ms heartbeatPeriod{1000};
    // The task worker sleeps at least and at most this long between passes.
    ms workerMinWait{50};
    ms workerMaxWait{1000};
    // Closing a device leaves the task worker this long to switch the
    // heartbeat off while the transport still runs.
    ms closePause{50};
    // The start-up's list of supported reports: how long its acknowledgement
    // and then its data may take (the engine's default for the first).
    ms supportedReportsAckTimeout{5000};
    ms supportedReportsDataTimeout{7000};
    // A reboot whose report the device does not acknowledge waits this long
    // before the reconnect starts.
    ms noAckRebootPause{500};
    // The firmware update's own waits: between the Status requests of a wait
    // for the device's boot, after the full LED bar before the closing
    // reboots, and before a successful update is reported.
    ms bootWaitInterval{1000};
    ms closingPause{100};
    ms successPause{200};
};

} // namespace tevrix::device::library::detail::device
