#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hid/report/logging.h"

namespace tvx::devices::tevrix::hid::report {

// Registry of the report objects of one device, keyed by each class's
// INTERFACE text. Lookups come from callers' threads, the task worker and the
// protocol thread while registrations go on, so every access takes the lock;
// callbacks always run outside it, on snapshots.
template <typename T>
class ReportHandler {
public:
    using RegistrationCallback = std::function<void(const std::string &, bool)>;
    template <typename R>
    using AvailableCallback = std::function<void(R &)>;

    ReportHandler() = default;
    ReportHandler(const ReportHandler &) = delete;
    ReportHandler &operator=(const ReportHandler &) = delete;

    ~ReportHandler()
    {
        // Callbacks first, then the map, then the list.
        m_callbacks.clear();
        m_byName.clear();
        m_reports.clear();
    }

    std::shared_ptr<T> registerReport(std::shared_ptr<T> report, const std::string &name)
    {
        if (!report) {
            return {};
        }
        std::vector<RegistrationCallback> callbacks;
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_byName.find(name); it != m_byName.end()) {
                auto registered = it->second;
                hidLog(HidLogLevel::Warning, "A report for the interface '{}' has already been registered", name);
                return registered;
            }
            m_reports.push_back(report);
            m_byName.emplace(name, report);
            callbacks = m_callbacks;
        }
        for (const auto &callback : callbacks) {
            callback(name, true);
        }
        return report;
    }

    template <typename R, typename... Args>
    std::shared_ptr<R> registerReport(Args &&...args)
    {
        const std::string name(R::INTERFACE);
        auto object = std::make_shared<R>(std::forward<Args>(args)...);
        // Null when the name is held by an object of another class.
        return std::dynamic_pointer_cast<R>(registerReport(std::move(object), name));
    }

    template <typename R>
    bool reportAvailable() const
    {
        return find<R>() != nullptr;
    }

    // Callers ask reportAvailable first or rely on the class being registered
    // for the device kind; asking for a missing class throws std::out_of_range.
    template <typename R>
    R &report() const
    {
        auto object = find<R>();
        if (!object) {
            throw std::out_of_range(std::string("no report registered for ") + R::INTERFACE);
        }
        return *object;
    }

    // The shared owner of the registered R, or null.
    template <typename R>
    std::shared_ptr<R> reportPtr() const
    {
        return find<R>();
    }

    template <typename R>
    void callWhenAvailable(AvailableCallback<R> &&callback)
    {
        // The callback is stored before the immediate check, so a registration
        // on another thread cannot slip between the two; the flag keeps it to
        // exactly one call even when both paths see the object.
        struct Pending {
            AvailableCallback<R> callback;
            std::atomic<bool> called{false};
        };
        auto pending = std::make_shared<Pending>();
        pending->callback = std::move(callback);
        auto callOnce = [this, pending] {
            auto object = find<R>();
            if (object && !pending->called.exchange(true)) {
                pending->callback(*object);
            }
        };
        {
            std::lock_guard lock(m_mutex);
            m_callbacks.push_back([callOnce](const std::string &name, bool) {
                if (name == R::INTERFACE) {
                    callOnce();
                }
            });
        }
        callOnce();
    }

    T *getReportforMetaObjectName(const std::string &name) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_byName.find(name);
        return it == m_byName.end() ? nullptr : it->second.get();
    }

    // A snapshot of the registration list, in registration order.
    std::vector<std::shared_ptr<T>> reports() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    template <typename R>
    std::shared_ptr<R> find() const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_byName.find(R::INTERFACE);
        if (it == m_byName.end()) {
            return {};
        }
        return std::dynamic_pointer_cast<R>(it->second);
    }

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<T>> m_reports;
    std::unordered_map<std::string, std::shared_ptr<T>> m_byName;
    std::vector<RegistrationCallback> m_callbacks;
};

} // namespace tvx::devices::tevrix::hid::report
