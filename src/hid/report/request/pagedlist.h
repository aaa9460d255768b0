#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hid/report/logging.h"

namespace tvx::devices::tevrix::hid::report::request {

// Collects a list the device sends one entry per reply page. Each request
// starts from an empty list and the finished list is handed over, so entries
// of an earlier request (one whose page 0 or last page was lost) never reach
// a later result. Requests are started on the task worker while pages arrive
// on the protocol thread, hence the lock.
template <typename Entry>
class PagedList {
public:
    // A one-byte page count announces at most this many pages; a device that
    // keeps sending pages without ever finishing cannot grow the list further.
    static constexpr std::size_t kMaxEntries = 256;

    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

    // Adds the entry of `page` out of `pageCount`. Answers the whole list once
    // the last page is in; the collector is empty again then.
    std::optional<std::vector<Entry>> add(int page, int pageCount, Entry &&entry)
    {
        std::lock_guard lock(m_mutex);
        if (page == 0) {
            m_entries.clear();
        }
        if (m_entries.size() < kMaxEntries) {
            m_entries.push_back(std::move(entry));
        } else {
            hidLog(HidLogLevel::Warning, "Dropping page {} of {}: the list already holds {} entries.", page,
                   pageCount, m_entries.size());
        }
        if (page + 1 < pageCount) {
            return std::nullopt;
        }
        return std::exchange(m_entries, {});
    }

private:
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace tvx::devices::tevrix::hid::report::request
