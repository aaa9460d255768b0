#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/callbacklist.h"
#include "hid/report/logging.h"
#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Collects a list the device sends one entry per reply page, one list per
// request: each request finishes with exactly its own pages, whatever other
// requests of the kind run at the same time or were given up before it. A
// list lives only as long as its request awaits; pages that answer no
// request share one list of their own. The list's observers learn of every
// completed list. Pages arrive on the protocol thread while the owner's
// requests start on the task worker, hence the lock; it is never held while
// observers run.
template <typename Entry>
class PagedList {
public:
    using Observer = std::function<void(const std::vector<Entry> &)>;

    // A one-byte page count announces at most this many pages; a device that
    // keeps sending pages without ever finishing cannot grow a list further.
    static constexpr std::size_t kMaxEntries = 256;

    // The queue tells which requests still await their pages.
    explicit PagedList(const AwaitingReplyQueue &queue) : m_queue(queue) {}

    void addObserver(Observer &&observer) { m_observers.add(std::move(observer)); }

    // Takes the entry of `page` out of `pageCount` into the list of the
    // request `result` names (its replyId): Waiting until the last page is
    // in, then Finished with that request's whole list as its data.
    void takePage(int page, int pageCount, Entry &&entry, RequestReport::ProcessingResult &result)
    {
        auto list = add(result.replyId, page, pageCount, std::move(entry));
        if (!list) {
            result.status = ProcessingStatus::Waiting;
            return;
        }
        result.data = std::move(*list);
        result.status = ProcessingStatus::Finished;
        // The result is complete before any observer runs.
        m_observers.call(*std::any_cast<std::vector<Entry>>(&result.data));
    }

private:
    std::optional<std::vector<Entry>> add(std::optional<int> replyId, int page, int pageCount, Entry &&entry)
    {
        bool dropped = false;
        std::optional<std::vector<Entry>> list;
        {
            std::lock_guard lock(m_mutex);
            // The lists of requests that ended (timed out, cancelled, sent
            // again under a new replyId) go with them.
            std::erase_if(m_lists, [&](const auto &item) { return item.first && !m_queue.contains(*item.first); });
            auto &entries = m_lists[replyId];
            if (page == 0) {
                entries.clear();
            }
            dropped = entries.size() >= kMaxEntries;
            if (!dropped) {
                entries.push_back(std::move(entry));
            }
            if (page + 1 >= pageCount) {
                list = std::move(entries);
                m_lists.erase(replyId);
            }
        }
        if (dropped) {
            hidLog(HidLogLevel::Warning, "Dropping page {} of {}: the list already holds {} entries.", page,
                   pageCount, kMaxEntries);
        }
        return list;
    }

    const AwaitingReplyQueue &m_queue;
    std::mutex m_mutex;
    // Keyed by the replyId of the request the pages answer; no replyId for
    // pages nobody awaits.
    std::map<std::optional<int>, std::vector<Entry>> m_lists;
    CallbackList<const std::vector<Entry> &> m_observers;
};

} // namespace tvx::devices::tevrix::hid::report::request
