#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "hid/report/guarded.h"

namespace tvx::devices::tevrix::hid::report {

// A list of observers that may be added, called and removed from different
// threads. Calls run outside the list's lock on a snapshot; `remove` waits for
// a call of that observer already under way on another thread, so once it
// returns the observer is never called again and its owner may be destroyed.
// Each observer runs under its own guard: one that throws is logged and the
// observers after it are still called.
template <typename... Args>
class CallbackList {
public:
    using Callback = std::function<void(Args...)>;
    using Token = uint64_t;

    Token add(Callback callback)
    {
        auto entry = std::make_shared<Entry>();
        entry->callback = std::move(callback);
        std::lock_guard lock(m_mutex);
        const Token token = m_nextToken++;
        m_entries.emplace(token, std::move(entry));
        return token;
    }

    void remove(Token token)
    {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_entries.find(token);
            if (it == m_entries.end()) {
                return;
            }
            entry = std::move(it->second);
            m_entries.erase(it);
        }
        // Recursive, so an observer may remove itself while it runs.
        std::lock_guard callLock(entry->callMutex);
        entry->alive = false;
    }

    // Calls every observer in the order they were added.
    void call(Args... args) const
    {
        std::vector<std::shared_ptr<Entry>> snapshot;
        {
            std::lock_guard lock(m_mutex);
            snapshot.reserve(m_entries.size());
            for (const auto &[token, entry] : m_entries) {
                snapshot.push_back(entry);
            }
        }
        for (const auto &entry : snapshot) {
            std::lock_guard callLock(entry->callMutex);
            if (entry->alive && entry->callback) {
                guarded("An observer", [&] { entry->callback(args...); });
            }
        }
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    struct Entry {
        std::recursive_mutex callMutex;
        bool alive = true;
        Callback callback;
    };

    mutable std::mutex m_mutex;
    std::map<Token, std::shared_ptr<Entry>> m_entries;
    Token m_nextToken = 0;
};

} // namespace tvx::devices::tevrix::hid::report
