#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hid/report/callbacklist.h"
#include "hid/report/logging.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Collects a list the device sends one entry per reply page, and tells the
// list's observers of every completed list. Each request starts from an empty
// list and the finished list is handed over, so entries of an earlier request
// (one whose page 0 or last page was lost) never reach a later result.
// Requests are started on the task worker while pages arrive on the protocol
// thread, hence the lock; it is never held while observers run.
template <typename Entry>
class PagedList {
public:
    using Observer = std::function<void(const std::vector<Entry> &)>;

    // A one-byte page count announces at most this many pages; a device that
    // keeps sending pages without ever finishing cannot grow the list further.
    static constexpr std::size_t kMaxEntries = 256;

    void addObserver(Observer &&observer) { m_observers.add(std::move(observer)); }

    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

    // Takes the entry of `page` out of `pageCount` into `result`: Waiting until
    // the last page is in, then Finished with the whole list as its data.
    void takePage(int page, int pageCount, Entry &&entry, RequestReport::ProcessingResult &result)
    {
        auto list = add(page, pageCount, std::move(entry));
        if (!list) {
            result.status = ProcessingStatus::Waiting;
            return;
        }
        m_observers.call(*list);
        result.data = std::move(*list);
        result.status = ProcessingStatus::Finished;
    }

private:
    std::optional<std::vector<Entry>> add(int page, int pageCount, Entry &&entry)
    {
        bool dropped = false;
        std::optional<std::vector<Entry>> list;
        {
            std::lock_guard lock(m_mutex);
            if (page == 0) {
                m_entries.clear();
            }
            dropped = m_entries.size() >= kMaxEntries;
            if (!dropped) {
                m_entries.push_back(std::move(entry));
            }
            if (page + 1 >= pageCount) {
                list = std::exchange(m_entries, {});
            }
        }
        if (dropped) {
            hidLog(HidLogLevel::Warning, "Dropping page {} of {}: the list already holds {} entries.", page,
                   pageCount, kMaxEntries);
        }
        return list;
    }

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    CallbackList<const std::vector<Entry> &> m_observers;
};

} // namespace tvx::devices::tevrix::hid::report::request
