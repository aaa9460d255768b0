#include "device/apiworker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "hid/report/guarded.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/heartbeat.h"

namespace tevrix::device::library::detail::device {

using tvx::devices::tevrix::hid::guarded;
namespace request = tvx::devices::tevrix::hid::report::request;

class ApiWorkerPrivate {
public:
    using Clock = std::chrono::steady_clock;

    ApiWorkerPrivate(ProtocolHandler &handler, ApiWorker *ownerWorker, const Timings &timingValues)
        : owner(ownerWorker), protocolHandler(handler), timings(timingValues)
    {
    }

    void stop();
    void workLoop();
    // The task queued first, taken out under the queue mutex; none when the
    // queue is empty.
    std::optional<ApiWorker::Task> takeNext();
    // Runs the tasks queued so far, one at a time, without the queue mutex.
    void runQueue();
    // Destroys the tasks queued so far unrun, one at a time, without the
    // queue mutex: a task's captures may queue another as they go.
    void dropQueue();
    void beatIfDue(Clock::time_point now);
    void sendHeartbeat(bool enabled);
    bool wakeRequested() const { return !tasks.empty() || !running || heartbeatEnabled != heartbeatSent; }

    ApiWorker *owner;
    ProtocolHandler &protocolHandler;
    const Timings timings;
    // Task worker thread only: the state last acted on and when.
    bool heartbeatSent = false;
    Clock::time_point lastBeat;
    // atomic: switched from any thread, read once per pass.
    std::atomic<bool> heartbeatEnabled{false};
    // Held by the task worker thread except while it waits, so stop() returns
    // only between two passes. Taken before the queue mutex where both are held.
    std::recursive_mutex loopMutex;
    std::mutex queueMutex;
    std::deque<ApiWorker::Task> tasks;
    bool running = false;
    // Waits with the queue mutex: everything that wakes the thread changes
    // under it, so no notification falls between a check and the wait.
    std::condition_variable wakeUp;
    // Last, so that it is joined before any field it uses goes.
    std::jthread thread;
};

void ApiWorkerPrivate::stop()
{
    std::lock_guard loop(loopMutex);
    {
        std::lock_guard queue(queueMutex);
        running = false;
    }
    wakeUp.notify_all();
}

std::optional<ApiWorker::Task> ApiWorkerPrivate::takeNext()
{
    std::lock_guard queue(queueMutex);
    if (tasks.empty()) {
        return std::nullopt;
    }
    std::optional<ApiWorker::Task> task(std::move(tasks.front()));
    tasks.pop_front();
    return task;
}

void ApiWorkerPrivate::runQueue()
{
    while (std::optional<ApiWorker::Task> task = takeNext()) {
        // A task reports through the promise it holds; one that throws
        // instead is logged, and the next task runs. What it held answers as
        // for a dropped task (a bare promise breaks).
        if (*task) {
            guarded("A task of the task worker", *task);
        }
    }
}

void ApiWorkerPrivate::dropQueue()
{
    // Each is destroyed at the end of its round, outside the lock.
    while (takeNext()) {
    }
}

void ApiWorkerPrivate::sendHeartbeat(bool enabled)
{
    auto &registry = protocolHandler.requestHandler();
    if (auto heartbeat = registry.reportPtr<request::Heartbeat>(); heartbeat && heartbeat->supported()) {
        heartbeat->trigger(enabled, std::nullopt);
    } else if (auto fields = registry.reportPtr<request::DataFields>(); fields && fields->supported()) {
        // A device without the heartbeat report is kept awake by a read.
        fields->readDataFieldValue(request::DATA_FIELD_REFERENCE_NUMBER, std::nullopt);
    }
}

void ApiWorkerPrivate::beatIfDue(Clock::time_point now)
{
    const bool enabled = heartbeatEnabled;
    if (enabled == heartbeatSent && !(enabled && now - lastBeat > timings.heartbeatPeriod)) {
        return;
    }
    heartbeatSent = enabled;
    lastBeat = now;
    guarded("The heartbeat", [&] { sendHeartbeat(enabled); });
}

void ApiWorkerPrivate::workLoop()
{
    std::unique_lock loop(loopMutex);
    lastBeat = Clock::now() - 2 * timings.heartbeatPeriod;
    for (;;) {
        runQueue();
        const auto now = Clock::now();
        beatIfDue(now);
        const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         lastBeat + timings.heartbeatPeriod - now),
                                     timings.workerMinWait, timings.workerMaxWait);
        std::unique_lock queue(queueMutex);
        if (!running) {
            return;
        }
        if (!wakeRequested()) {
            loop.unlock();
            wakeUp.wait_for(queue, wait, [this] { return wakeRequested(); });
            // Never wait for the loop mutex while holding the queue mutex.
            queue.unlock();
            loop.lock();
            queue.lock();
        }
        if (!running) {
            return;
        }
    }
}

ApiWorker::ApiWorker(ProtocolHandler &handler, const Timings &timings)
    : d(std::make_unique<ApiWorkerPrivate>(handler, this, timings))
{
    d->running = true;
    d->thread = std::jthread([p = d.get()] { guarded("The task worker", [p] { p->workLoop(); }); });
}

ApiWorker::~ApiWorker()
{
    stop();
    d.reset();
}

void ApiWorker::stop()
{
    d->stop();
    if (d->thread.joinable()) {
        d->thread.join();
    }
    d->dropQueue();
}

void ApiWorker::addTask(Task &&task)
{
    {
        std::lock_guard queue(d->queueMutex);
        d->tasks.push_back(std::move(task));
    }
    d->wakeUp.notify_all();
}

void ApiWorker::enableHeartbeat(bool enabled)
{
    d->heartbeatEnabled = enabled;
    // Taken only so that the waiting thread cannot miss the change; nothing
    // runs under the queue mutex.
    { std::lock_guard queue(d->queueMutex); }
    d->wakeUp.notify_all();
}

} // namespace tevrix::device::library::detail::device
