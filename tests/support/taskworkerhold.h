#pragma once

#include <future>

#include "device/apiworker.h"

namespace tvx::test {

// Holds a device's task worker inside one of its tasks until released (at
// the latest when destroyed): every task queued meanwhile waits behind it,
// as behind a task the worker is slow to finish.
class TaskWorkerHold {
public:
    explicit TaskWorkerHold(tevrix::device::library::detail::device::ApiWorker &worker)
    {
        auto running = m_holding.get_future();
        worker.addTask([held = m_letGo.get_future().share(), this] {
            m_holding.set_value();
            held.wait();
        });
        running.wait();
    }
    ~TaskWorkerHold() { release(); }
    TaskWorkerHold(const TaskWorkerHold &) = delete;
    TaskWorkerHold &operator=(const TaskWorkerHold &) = delete;

    void release()
    {
        if (!m_released) {
            m_released = true;
            m_letGo.set_value();
        }
    }

private:
    std::promise<void> m_holding;
    std::promise<void> m_letGo;
    bool m_released = false;
};

} // namespace tvx::test
