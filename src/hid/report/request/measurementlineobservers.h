#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hid/report/callbacklist.h"

namespace tvx::devices::tevrix::hid::report::request {

// Observers of the text lines a measurement class writes about received
// pages, keyed by an owner pointer so an owner can withdraw its own. Safe to
// use from any thread; once `remove` returns the observer is never called.
class MeasurementLineObservers {
public:
    using Callback = std::function<void(const std::string &)>;

    // A null owner is ignored; an owner already present keeps its first callback.
    void add(void *owner, Callback &&callback)
    {
        if (owner == nullptr) {
            return;
        }
        std::lock_guard lock(m_mutex);
        if (m_tokens.contains(owner)) {
            return;
        }
        m_tokens.emplace(owner, m_list.add(std::move(callback)));
    }

    void remove(void *owner)
    {
        CallbackList<const std::string &>::Token token = 0;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_tokens.find(owner);
            if (it == m_tokens.end()) {
                return;
            }
            token = it->second;
            m_tokens.erase(it);
        }
        m_list.remove(token);
    }

    void call(const std::string &line) const { m_list.call(line); }
    std::size_t size() const { return m_list.size(); }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<void *, CallbackList<const std::string &>::Token> m_tokens;
    CallbackList<const std::string &> m_list;
};

} // namespace tvx::devices::tevrix::hid::report::request
