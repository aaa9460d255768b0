/*
 * Keeps the reports that still wait for an acknowledgment or for data, in the order they were
 * appended. An entry gets its replyId from append, is found again by the ids and request_info of
 * what arrives, passes from its ack deadline to its data deadline, and leaves through one of the
 * take methods. No timer runs here: nextTimeoutInterval tells how long to wait, and
 * takeTimeoutedReports then hands out what has expired. The mutex is held for single calls only,
 * so an entry found by one call may be gone by the next.
 */
#include "hid/report/awaitingreplyqueue.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hid/report/logging.h"
#include "hid/report/reporthelperfunctions.h"

namespace tvx::devices::tevrix::hid::report {

using Item = AwaitingReplyQueue::ReportQueueItem;
using Clock = AwaitingReplyQueue::Clock;
using std::chrono::milliseconds;

// The state behind the queue and the helpers that work on it. The mutex is not recursive, so a
// helper must neither lock it nor call a public method that does.
class AwaitingReplyQueuePrivate {
public:
    explicit AwaitingReplyQueuePrivate(AwaitingReplyQueue *owner) : q(owner) {}

    // Everything below expects the mutex to be held by the caller.
    Item *find(int replyId)
    {
        // A pointer to a list element stays valid while other entries come and go, but only the
        // held mutex keeps the entry itself from being removed.
        const auto it = std::find_if(items.begin(), items.end(), [&](const Item &i) { return i.replyId == replyId; });
        return it == items.end() ? nullptr : &*it;
    }
    const Item *find(int replyId) const { return const_cast<AwaitingReplyQueuePrivate *>(this)->find(replyId); }

    // A replyId the caller just got from this queue may still have been taken
    // by another path meanwhile (a cancel on another thread); the caller then
    // carries on as for an entry that has finished.
    const Item *findOrLog(int replyId) const
    {
        const Item *item = find(replyId);
        if (item == nullptr) {
            hidLog(HidLogLevel::Error, "The replyId {} is no longer known.", replyId);
        }
        return item;
    }
    // as_const selects the const overload above; without it this function would call itself
    // without end.
    Item *findOrLog(int replyId) { return const_cast<Item *>(std::as_const(*this).findOrLog(replyId)); }

    milliseconds lookup(const std::unordered_map<uint16_t, milliseconds> &table, uint16_t id) const
    {
        const auto it = table.find(id);
        return it == table.end() ? AwaitingReplyQueue::kDefaultTimeout : it->second;
    }

    // The longest timeout among the report's own id and all expected replies, so the slowest one
    // sets the wait: 500 ms and 2000 ms give 2000 ms. An id without a setting takes part with the
    // default, which can therefore outlast a shorter configured value.
    milliseconds dataTimeoutFor(const Item &item) const
    {
        milliseconds timeout = lookup(dataTimeouts, item.report.id);
        for (const uint16_t id : item.expectedReplyIds) {
            timeout = std::max(timeout, lookup(dataTimeouts, id));
        }
        return timeout;
    }

    int nextId()
    {
        // replyIds stay unique among the entries even after the counter wraps.
        for (;;) {
            const int id = nextReplyId;
            // Starts over at 0 after INT_MAX, which avoids signed overflow and keeps the ids from
            // going negative.
            nextReplyId = nextReplyId == INT_MAX ? 0 : nextReplyId + 1;
            if (find(id) == nullptr) {
                return id;
            }
        }
    }

    // Moves the matching entries out in one pass and keeps the order both of those taken and of
    // those left. pred sees each entry once, before it is moved, so it may log from it.
    template <typename Pred>
    std::vector<Item> extract(Pred pred)
    {
        std::vector<Item> out;
        for (auto it = items.begin(); it != items.end();) {
            if (pred(*it)) {
                out.push_back(std::move(*it));
                it = items.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    AwaitingReplyQueue *q;
    // A list: entries leave from anywhere, mostly near the front, and the
    // order of the others must stay (matching takes the first that fits);
    // a vector would move every later entry on each answer.
    std::list<Item> items;
    // From version 3 on, answers are matched by request_info as well; below that, by report id
    // alone.
    unsigned apiVersion = 1;
    std::unordered_map<uint16_t, milliseconds> dataTimeouts;
    std::unordered_map<uint16_t, milliseconds> ackTimeouts;
    int nextReplyId = 0;
    mutable std::mutex mutex;
};

AwaitingReplyQueue::AwaitingReplyQueue() : d(std::make_unique<AwaitingReplyQueuePrivate>(this)) {}
AwaitingReplyQueue::~AwaitingReplyQueue() = default;

// Matching reads the version at each call, so a change also applies to entries already waiting.
void AwaitingReplyQueue::setApiVersion(unsigned version)
{
    std::lock_guard lock(d->mutex);
    d->apiVersion = version;
}

unsigned AwaitingReplyQueue::apiVersion() const
{
    std::lock_guard lock(d->mutex);
    return d->apiVersion;
}

// Deadlines are stored as points in time, so a new value affects only those set afterwards, not
// one already running.
void AwaitingReplyQueue::setAckTimeout(report_id id, const milliseconds &timeout)
{
    std::lock_guard lock(d->mutex);
    d->ackTimeouts[id] = timeout;
}

void AwaitingReplyQueue::setDataTimeout(report_id id, const milliseconds &timeout)
{
    std::lock_guard lock(d->mutex);
    d->dataTimeouts[id] = timeout;
}

milliseconds AwaitingReplyQueue::ackTimeout(uint16_t id) const
{
    std::lock_guard lock(d->mutex);
    return d->lookup(d->ackTimeouts, id);
}

// The value for this one id; an entry that expects several replies may wait longer, see
// dataTimeoutFor.
milliseconds AwaitingReplyQueue::dataTimeout(uint16_t id) const
{
    std::lock_guard lock(d->mutex);
    return d->lookup(d->dataTimeouts, id);
}

int AwaitingReplyQueue::append(const ReportQueueItem &item)
{
    std::lock_guard lock(d->mutex);
    // Chosen before the entry goes in, so the replyId that item happens to carry cannot count as
    // taken; it is overwritten below.
    const int replyId = d->nextId();
    d->items.push_back(item);
    d->items.back().replyId = replyId;
    return replyId;
}

int AwaitingReplyQueue::append(ReportQueueItem &&item)
{
    std::lock_guard lock(d->mutex);
    const int replyId = d->nextId();
    d->items.push_back(std::move(item));
    d->items.back().replyId = replyId;
    return replyId;
}

// When two threads race for the same entry, one gets it and the other gets nullopt, so an entry is
// never finished twice.
std::optional<Item> AwaitingReplyQueue::take(int replyId)
{
    std::lock_guard lock(d->mutex);
    const auto it = std::find_if(d->items.begin(), d->items.end(), [&](const Item &i) { return i.replyId == replyId; });
    if (it == d->items.end()) {
        hidLog(HidLogLevel::Error, "The replyId {} is no longer known.", replyId);
        return std::nullopt;
    }
    std::optional<Item> taken(std::move(*it));
    d->items.erase(it);
    return taken;
}

std::vector<Item> AwaitingReplyQueue::takeAll()
{
    std::lock_guard lock(d->mutex);
    std::vector<Item> all(std::make_move_iterator(d->items.begin()), std::make_move_iterator(d->items.end()));
    d->items.clear();
    return all;
}

std::vector<Item> AwaitingReplyQueue::takeAllForRequestId(uint32_t requestId)
{
    std::lock_guard lock(d->mutex);
    return d->extract([&](const Item &i) { return i.requestId == requestId; });
}

// Hands out the entries whose ack or data deadline has passed. An entry with neither deadline set
// stays, however old it is.
std::vector<Item> AwaitingReplyQueue::takeTimeoutedReports()
{
    std::lock_guard lock(d->mutex);
    return d->extract([&](const Item &item) {
        const auto now = Clock::now();
        milliseconds timeout{};
        const char *word = nullptr;
        // A missing acknowledgment goes first when both deadlines have passed. The stored deadline
        // alone decides; the timeout looked up here is just for the log line.
        if (item.ackDeadline && *item.ackDeadline < now) {
            timeout = d->lookup(d->ackTimeouts, item.report.id);
            word = "No acknowledgment of";
        } else if (item.dataDeadline && *item.dataDeadline < now) {
            timeout = d->dataTimeoutFor(item);
            word = "No data received for";
        } else {
            return false;
        }
        // Only the log level depends on the report id; the entry is taken either way.
        const auto level = item.report.id == REPORT_ID_SUPPORTED_REPORTS ? HidLogLevel::Debug : HidLogLevel::Warning;
        hidLog(level, "{} {} after {}ms.", word, ReportText{item.report}, timeout.count());
        return true;
    });
}

// Takes no lock itself, as takeAllForRequestId does. The entries it returns are destroyed here,
// after the mutex has been released.
void AwaitingReplyQueue::remove(uint32_t requestId) { takeAllForRequestId(requestId); }

void AwaitingReplyQueue::clear() { takeAll(); }

std::optional<int> AwaitingReplyQueue::replyIdForRequestInfo(const hid_report_t &ack) const
{
    std::lock_guard lock(d->mutex);
    // The entry is looked up by the id inside the acknowledgment's payload, not by the
    // acknowledgment's own id.
    const auto ackedId = readLe<uint16_t>(ack, 2);
    const bool exact = d->apiVersion >= 3;
    // Below version 3, of two waiting reports with the same id the one appended first is found. An
    // entry that is already acknowledged matches too; isReplyAcknowledged tells them apart.
    for (const Item &item : d->items) {
        if (item.report.id == ackedId && (!exact || item.report.request_info == ack.request_info)) {
            return item.replyId;
        }
    }
    return std::nullopt;
}

std::optional<int> AwaitingReplyQueue::replyIdForRequestInfoId(const hid_report_t &reply, AckStatus status) const
{
    std::lock_guard lock(d->mutex);
    const bool byRequestNo = d->apiVersion >= 3;
    // From version 3 on, a reply needs a bit set above the low 14 bits; otherwise no entry is
    // searched for.
    if (byRequestNo && reply.request_info <= 0x3FFF) {
        return std::nullopt;
    }
    for (const Item &item : d->items) {
        // A set ack deadline is what marks an entry as unacknowledged, so one that never had such
        // a deadline counts as acknowledged.
        const bool pending = item.ackDeadline.has_value();
        if (pending != (status == AckStatus::Unacknowledged)) {
            continue;
        }
        if (std::find(item.expectedReplyIds.begin(), item.expectedReplyIds.end(), reply.id) ==
            item.expectedReplyIds.end()) {
            continue;
        }
        // Only the request number is compared, so replies that differ in their message number find
        // the same entry.
        if (byRequestNo && request_info::requestNo(reply.request_info) != request_info::requestNo(item.report.request_info)) {
            continue;
        }
        return item.replyId;
    }
    return std::nullopt;
}

int AwaitingReplyQueue::size() const
{
    std::lock_guard lock(d->mutex);
    return static_cast<int>(d->items.size());
}

bool AwaitingReplyQueue::empty() const
{
    std::lock_guard lock(d->mutex);
    return d->items.empty();
}

bool AwaitingReplyQueue::contains(int replyId) const
{
    std::lock_guard lock(d->mutex);
    return d->find(replyId) != nullptr;
}

bool AwaitingReplyQueue::containsRequestId(uint32_t requestId) const
{
    std::lock_guard lock(d->mutex);
    return std::any_of(d->items.begin(), d->items.end(), [&](const Item &i) { return i.requestId == requestId; });
}

// Takes the bits at their place in request_info, not shifted down; an argument with bits outside
// the mask matches nothing.
bool AwaitingReplyQueue::containsRequestInfoId(uint16_t requestNoBits) const
{
    std::lock_guard lock(d->mutex);
    return std::any_of(d->items.begin(), d->items.end(), [&](const Item &i) {
        return (i.report.request_info & request_info::kRequestNoMask) == requestNoBits;
    });
}

// The low 14 bits must all be equal; the two bits above them are ignored on the entry's side.
bool AwaitingReplyQueue::containsRequestInfoMessageId(uint16_t requestAndMessageBits) const
{
    std::lock_guard lock(d->mutex);
    return std::any_of(d->items.begin(), d->items.end(),
                       [&](const Item &i) { return (i.report.request_info & 0x3FFF) == requestAndMessageBits; });
}

// Indexed by the plain request number, unlike containsRequestInfoId; entries that share a number
// set the same bit.
std::bitset<128> AwaitingReplyQueue::requestNumbersInUse() const
{
    std::lock_guard lock(d->mutex);
    std::bitset<128> used;
    for (const Item &item : d->items) {
        used.set(request_info::requestNo(item.report.request_info));
    }
    return used;
}

// Message numbers are counted within one request only. The argument holds masked bits, while the
// result is indexed by the plain number.
std::bitset<128> AwaitingReplyQueue::messageNumbersInUse(uint16_t requestNoBits) const
{
    std::lock_guard lock(d->mutex);
    std::bitset<128> used;
    for (const Item &item : d->items) {
        if ((item.report.request_info & request_info::kRequestNoMask) == requestNoBits) {
            used.set(request_info::messageNo(item.report.request_info));
        }
    }
    return used;
}

// One id per entry in queue order, with repeats kept.
std::vector<uint16_t> AwaitingReplyQueue::reportIds() const
{
    std::lock_guard lock(d->mutex);
    std::vector<uint16_t> ids;
    ids.reserve(d->items.size());
    for (const Item &item : d->items) {
        ids.push_back(item.report.id);
    }
    return ids;
}

std::vector<int> AwaitingReplyQueue::unacknowledgedReplyIds(uint16_t reportId) const
{
    std::lock_guard lock(d->mutex);
    std::vector<int> ids;
    for (const Item &item : d->items) {
        if (item.report.id == reportId && item.ackDeadline) {
            ids.push_back(item.replyId);
        }
    }
    return ids;
}

// Deadlines that have already passed are skipped, so nullopt means that none lies ahead, not that
// the queue is empty. Expired entries have to be fetched with takeTimeoutedReports.
std::optional<milliseconds> AwaitingReplyQueue::nextTimeoutInterval() const
{
    std::lock_guard lock(d->mutex);
    const auto now = Clock::now();
    std::optional<milliseconds> next;
    auto consider = [&](const std::optional<Clock::time_point> &deadline) {
        if (deadline && *deadline > now) {
            const auto wait = std::chrono::duration_cast<milliseconds>(*deadline - now);
            if (!next || wait < *next) {
                next = wait;
            }
        }
    };
    for (const Item &item : d->items) {
        consider(item.ackDeadline);
        consider(item.dataDeadline);
    }
    // The cast above cuts off fractions and takeTimeoutedReports wants the deadline to be strictly
    // past. With 2.7 ms left the result is 3 ms; a wait of 2 ms would end too early and find
    // nothing.
    if (next) {
        *next += milliseconds(1);
    }
    return next;
}

std::optional<uint32_t> AwaitingReplyQueue::requestIdForReplyId(int replyId) const
{
    std::lock_guard lock(d->mutex);
    const Item *item = d->find(replyId);
    return item != nullptr ? std::optional<uint32_t>(item->requestId) : std::nullopt;
}

std::optional<bool> AwaitingReplyQueue::isPriority(int replyId) const
{
    std::lock_guard lock(d->mutex);
    const Item *item = d->find(replyId);
    return item != nullptr ? std::optional<bool>(item->priority) : std::nullopt;
}

// Returns a copy, so the result stays usable after the entry has left. For an unknown replyId it
// is a default-built report.
hid_report_t AwaitingReplyQueue::report(int replyId) const
{
    std::lock_guard lock(d->mutex);
    const Item *item = d->findOrLog(replyId);
    return item != nullptr ? item->report : hid_report_t{};
}

// Later matching goes by the id and request_info of the new report; the deadlines and the expected
// replies stay as they are.
void AwaitingReplyQueue::updateReport(int replyId, hid_report_t &&report)
{
    std::lock_guard lock(d->mutex);
    if (Item *item = d->findOrLog(replyId)) {
        item->report = report;
    }
}

// A data deadline that is already running is not recomputed for the added ids; that takes another
// startDataTimeout.
void AwaitingReplyQueue::addExpectedReplyIds(int replyId, const std::vector<uint16_t> &ids)
{
    std::lock_guard lock(d->mutex);
    if (Item *item = d->findOrLog(replyId)) {
        // A device that repeats a reply must not grow the list: every match
        // and every restart of the data timeout walks it.
        for (const uint16_t id : ids) {
            if (std::find(item->expectedReplyIds.begin(), item->expectedReplyIds.end(), id) ==
                item->expectedReplyIds.end()) {
                item->expectedReplyIds.push_back(id);
            }
        }
    }
}

// False also for an unknown replyId, so a false result does not prove that data is expected.
bool AwaitingReplyQueue::isAcknowledgmentOnly(int replyId) const
{
    std::lock_guard lock(d->mutex);
    const Item *item = d->findOrLog(replyId);
    return item != nullptr && item->expectedReplyIds.empty();
}

// Ends the ack phase without opening the data phase. Until startDataTimeout is called, an entry
// that has no data deadline cannot expire.
void AwaitingReplyQueue::acknowledgeReply(int replyId)
{
    std::lock_guard lock(d->mutex);
    if (Item *item = d->findOrLog(replyId)) {
        item->ackDeadline.reset();
    }
}

// Belongs before acknowledgeReply: afterwards it is true and logs a warning. An unknown replyId
// gives false, the same as an entry still waiting for its acknowledgment.
bool AwaitingReplyQueue::isReplyAcknowledged(int replyId) const
{
    std::lock_guard lock(d->mutex);
    const Item *item = d->findOrLog(replyId);
    if (item == nullptr || item->ackDeadline) {
        return false;
    }
    hidLog(HidLogLevel::Warning, "The replyId {} is already acked and {} a data timeout. report: {}", replyId,
           item->dataDeadline ? "has" : "doesn't have", ReportText{item->report});
    return true;
}

// Each call counts one message, so with expected = 3 the calls return false, false, true. Without
// a replyId there is nothing to count and the expectation holds; for an entry that has gone it
// does not.
bool AwaitingReplyQueue::incReceivedMessagesAndCheckExpectation(std::optional<int> replyId, uint16_t expected)
{
    if (!replyId) {
        return true;
    }
    std::lock_guard lock(d->mutex);
    Item *item = d->findOrLog(*replyId);
    if (item == nullptr) {
        return false;
    }
    ++item->receivedMessages;
    return item->receivedMessages >= expected;
}

// Counts from the start the caller gives, not from now. An entry that has already left is passed
// over without a log line, and one already acknowledged becomes unacknowledged again.
void AwaitingReplyQueue::setAcknowledgeTimeoutStart(int replyId, Clock::time_point start)
{
    std::lock_guard lock(d->mutex);
    if (Item *item = d->find(replyId)) {
        item->ackDeadline = start + d->lookup(d->ackTimeouts, item->report.id);
    }
}

void AwaitingReplyQueue::startDataTimeout(int replyId)
{
    std::lock_guard lock(d->mutex);
    Item *item = d->findOrLog(replyId);
    if (item == nullptr) {
        return;
    }
    const milliseconds timeout = d->dataTimeoutFor(*item);
    // Spares building the list of ids when no log line would be taken.
    if (logSinkTakesLines()) {
        std::string ids;
        for (const uint16_t id : item->expectedReplyIds) {
            ids += fmt::format("0x{:X}", id);
        }
        hidLog(HidLogLevel::Debug, "Got ACK or expected reply, now waiting for {} to arrive within {}ms", ids,
               timeout.count());
    }
    // Counts from now and replaces any earlier data deadline, so calling this for each arriving
    // message renews the wait.
    item->dataDeadline = Clock::now() + timeout;
}

// Needs both the id and the whole request_info to match, whatever the API version. False when no
// entry fits.
bool AwaitingReplyQueue::extendTimeout(uint16_t reportId, uint16_t requestInfo, const std::chrono::seconds &duration)
{
    std::lock_guard lock(d->mutex);
    const auto it = std::find_if(d->items.begin(), d->items.end(), [&](const Item &i) {
        return i.report.id == reportId && i.report.request_info == requestInfo;
    });
    if (it == d->items.end()) {
        return false;
    }
    // The new deadline counts from now and replaces the old one: with 8 s left, a duration of 5 s
    // shortens the wait to 5 s.
    const auto deadline = Clock::now() + duration;
    // Only the phase the entry is in gets the new deadline. Setting the ack deadline of an
    // acknowledged entry would turn it back into an unacknowledged one.
    if (it->ackDeadline) {
        it->ackDeadline = deadline;
    } else {
        it->dataDeadline = deadline;
    }
    return true;
}

// Makes the entry expire but leaves it in the queue; the next takeTimeoutedReports hands it out.
// nextTimeoutInterval skips past deadlines and will not announce it.
void AwaitingReplyQueue::timeoutEntry(int replyId)
{
    std::lock_guard lock(d->mutex);
    Item *item = d->findOrLog(replyId);
    if (item == nullptr) {
        return;
    }
    hidLog(HidLogLevel::Debug, "Timeouting report: {}", ReportText{item->report});
    // A whole second back, so the strict comparison with the current time holds at once.
    const auto past = Clock::now() - std::chrono::seconds(1);
    item->ackDeadline = past;
    item->dataDeadline = past;
}

} // namespace tvx::devices::tevrix::hid::report
