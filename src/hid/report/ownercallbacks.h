#pragma once

#include <mutex>
#include <unordered_map>

#include "hid/report/callbacklist.h"

namespace tvx::devices::tevrix::hid::report {

// Observers keyed by an owner pointer that serves only as a key: one per
// owner, the first registration wins, and an owner may withdraw its own at
// any time from any thread; once `remove` returns it is never called again.
template <typename... Args>
class OwnerCallbacks {
public:
    using Callback = typename CallbackList<Args...>::Callback;

    void add(const void *owner, Callback callback)
    {
        if (owner == nullptr) {
            return;
        }
        std::lock_guard lock(m_mutex);
        if (m_tokens.contains(owner)) {
            return;
        }
        m_tokens.emplace(owner, m_callbacks.add(std::move(callback)));
    }

    void remove(const void *owner) noexcept
    {
        if (owner == nullptr) {
            return;
        }
        typename CallbackList<Args...>::Token token;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_tokens.find(owner);
            if (it == m_tokens.end()) {
                return;
            }
            token = it->second;
            m_tokens.erase(it);
        }
        // Outside the lock: this waits for a call of that observer under way.
        m_callbacks.remove(token);
    }

    void call(Args... args) const { m_callbacks.call(args...); }

    std::size_t size() const { return m_callbacks.size(); }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<const void *, typename CallbackList<Args...>::Token> m_tokens;
    CallbackList<Args...> m_callbacks;
};

} // namespace tvx::devices::tevrix::hid::report
