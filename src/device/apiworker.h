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
// Whoever owns the device stops and destroys the worker; stopping joins the
// thread and then destroys the tasks still queued, unrun, on the stopping
// thread: what a task carries answers its caller there, as dropped (see
// stop). Tasks never own their device, so the worker is never stopped on its
// own thread.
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
    // Ends the thread once its current pass is over and joins it; tasks
    // queued then or later never run. Those queued by then are destroyed
    // here, in the order queued and outside every lock of the worker's,
    // before stop returns; what they queue as they go is destroyed too.
    // Those queued later wait for the next stop, or go with the worker.
    // Called by the owner, which stops its worker before it lets the
    // transport go, and again once the threads that may still queue tasks
    // have ended.
    void stop();

private:
    friend class ApiWorkerPrivate;
    std::unique_ptr<ApiWorkerPrivate> d;
};

} // namespace tevrix::device::library::detail::device
