#pragma once

#include <functional>
#include <memory>

#include "device/timings.h"

namespace tvx::devices::tevrix::hid::report {
class ProtocolHandler;
}

namespace tevrix::device::library::detail::device {

using tvx::devices::tevrix::hid::report::ProtocolHandler;

class ApiWorkerPrivate;

// The task worker of one device: a thread of its own that runs the tasks
// queued for the device one at a time, in the order they were queued, and
// sends the device's heartbeat once a period while it is switched on.
//
// Threads: addTask is called by callers' threads (features) and by the
// protocol thread (the device object's error and reconnect callbacks, with
// the device mutex held); enableHeartbeat by the device object on any thread.
// Tasks and heartbeats run on the task worker thread only. The queue mutex
// is never held while a task runs, so addTask never waits for a task.
// Whoever owns the device destroys the worker; the destructor stops and joins
// the thread, and tasks still queued are destroyed unrun. Tasks never own
// their device, so the worker is never destroyed on its own thread.
class ApiWorker {
public:
    using Task = std::function<void()>;

    // The handler gives the worker the device's Heartbeat and DataFields
    // report objects; it must outlive the worker.
    explicit ApiWorker(ProtocolHandler &handler, const Timings &timings = {});
    ~ApiWorker();
    ApiWorker(const ApiWorker &) = delete;
    ApiWorker &operator=(const ApiWorker &) = delete;

    void addTask(Task &&task);
    void enableHeartbeat(bool enabled);

private:
    friend class ApiWorkerPrivate;
    std::unique_ptr<ApiWorkerPrivate> d;
};

} // namespace tevrix::device::library::detail::device
