#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hid/report/report.h"

namespace tvx::test {

// Collects the completion callbacks of requests, from any thread.
class CallbackRecorder {
public:
    using ReturnCode = tvx::devices::tevrix::hid::report::Report::ReturnCode;

    struct Call {
        ReturnCode code;
        std::any data;
        unsigned requestId;
    };

    tvx::devices::tevrix::hid::report::OptionalResultCallback callback()
    {
        return [this](ReturnCode code, const std::any &data, unsigned requestId) {
            // Notified under the lock: a waiter that sees the call may destroy
            // the recorder as soon as it gets the lock.
            std::lock_guard lock(m_mutex);
            m_calls.push_back({code, data, requestId});
            m_changed.notify_all();
        };
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls.size();
    }

    std::size_t count(ReturnCode code) const
    {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto &call : m_calls) {
            n += call.code == code ? 1 : 0;
        }
        return n;
    }

    // Waits for at least n calls; the limit only guards against a hang.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_calls.size() >= n; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

} // namespace tvx::test
