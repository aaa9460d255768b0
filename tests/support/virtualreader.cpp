/*
 * Plays the device end of a HID link: it takes the host's requests, answers them through handlers
 * looked up by report id and queues the answers with a due time. write() gathers a handler's
 * replies in m_answer, applies the scripted faults to them and then fills the outbox; deliverDue()
 * later hands the due reports to the sink. One mutex guards the state and stays locked while a
 * handler runs, and since handlers call back into sendReply() and sendAck(), it has to be
 * recursive. write() calls the wakeup and the deferred actions after letting it go.
 */
#include "virtualreader.h"

#include <algorithm>

#include "hid/report/response/acknowledge.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;

namespace {
// Two bytes an id from offset 4 on, so a full page takes bytes 4 to 61.
constexpr std::size_t kIdsPerPage = 29;
constexpr uint16_t kDataFieldQueueDepth = 7;
constexpr uint8_t kTypeUInt32 = 1;
} // namespace

VirtualReader::VirtualReader()
{
    m_handlers[REPORT_ID_SUPPORTED_REPORTS] = [](VirtualReader &r, const hid_report_t &q) {
        r.answerSupportedReports(q);
    };
    m_handlers[REPORT_ID_API_VERSION] = [](VirtualReader &r, const hid_report_t &q) { r.answerApiVersion(q); };
    m_handlers[REPORT_ID_DATA_READ] = [](VirtualReader &r, const hid_report_t &q) { r.answerDataRead(q); };
}

void VirtualReader::setSink(Sink sink)
{
    std::lock_guard lock(m_mutex);
    m_sink = std::move(sink);
}

void VirtualReader::setWakeup(std::function<void()> wakeup)
{
    std::lock_guard lock(m_mutex);
    m_wakeup = std::move(wakeup);
}

// Uses up one shot of a fault. With 2 set, two calls say yes and the third no; kForever is not
// counted down and must be above 0 to pass the first test.
bool VirtualReader::take(int &counter)
{
    if (counter <= 0) {
        return false;
    }
    if (counter != kForever) {
        --counter;
    }
    return true;
}

void VirtualReader::write(const hid_report_t &report)
{
    std::function<void()> wakeup;
    std::vector<std::function<void()>> after;
    {
        std::lock_guard lock(m_mutex);
        m_received.push_back({report, Clock::now()});
        // Only requests the host starts are answered; the host's own ACKs
        // and responses carry the device's requester bits.
        if (request_info::requester(report.request_info) != kHostRequester) {
            return;
        }
        Faults &faults = m_faults[report.id];
        wakeup = m_wakeup;
        // A refusal skips the handler, goes out without delay and leaves the other fault counters
        // untouched.
        if (take(faults.nacks)) {
            scheduleAck(report, faults.nackCode, faults.nackText, {});
        } else {
            // Each counter is taken even when another fault hides its effect: with an ACK both
            // dropped and duplicated, one shot of each is spent and no automatic ACK is sent.
            const bool dropAck = take(faults.dropAcks);
            const bool duplicate = take(faults.duplicateAcks);
            m_answer = Answer{};
            m_answer->dropReplies = take(faults.dropReplies);
            m_answer->holdReplies = take(faults.holdReplies);
            m_answer->replyFirst = take(faults.replyBeforeAck);
            m_answer->delay = take(faults.delayed) ? faults.delay : std::chrono::milliseconds(0);
            if (const auto it = m_handlers.find(report.id); it != m_handlers.end()) {
                it->second(*this, report);
            }
            // Emptied before the deferred actions run, so that what they send is scheduled
            // directly instead of joining a finished answer.
            Answer answer = std::move(*m_answer);
            m_answer.reset();
            after = std::move(answer.after);
            auto flushReplies = [&] {
                for (const auto &reply : answer.replies) {
                    // Holding wins over dropping when both are scripted, and a held reply loses
                    // the scripted delay.
                    if (answer.holdReplies) {
                        m_held.push_back(reply);
                    } else if (!answer.dropReplies) {
                        schedule(reply, answer.delay);
                    }
                }
            };
            if (answer.replyFirst) {
                flushReplies();
            }
            // An ACK the handler sent itself is already in the outbox, so dropping, duplicating
            // and replying first act on the automatic one alone.
            if (!dropAck && !answer.acked) {
                for (int i = duplicate ? 2 : 1; i > 0; --i) {
                    scheduleAck(report, 0, {}, answer.delay);
                }
            }
            if (!answer.replyFirst) {
                flushReplies();
            }
        }
    }
    if (wakeup) {
        wakeup();
    }
    for (const auto &action : after) {
        action();
    }
}

void VirtualReader::schedule(const hid_report_t &report, std::chrono::milliseconds delay)
{
    // Equal times keep their order of scheduling in a multimap.
    m_outbox.emplace(Clock::now() + delay, report);
}

// Takes the due reports out under the lock and hands them over after it, so other threads are not
// kept waiting while the sink works. Without a sink they are removed and counted all the same.
std::size_t VirtualReader::deliverDue()
{
    std::vector<hid_report_t> due;
    Sink sink;
    {
        std::lock_guard lock(m_mutex);
        const auto now = Clock::now();
        const auto end = m_outbox.upper_bound(now);
        for (auto it = m_outbox.begin(); it != end; ++it) {
            due.push_back(it->second);
        }
        m_outbox.erase(m_outbox.begin(), end);
        sink = m_sink;
    }
    if (sink) {
        for (const auto &report : due) {
            sink(report);
        }
    }
    return due.size();
}

std::optional<VirtualReader::Clock::time_point> VirtualReader::nextDue() const
{
    std::lock_guard lock(m_mutex);
    if (m_outbox.empty()) {
        return std::nullopt;
    }
    return m_outbox.begin()->first;
}

void VirtualReader::setHandler(uint16_t reportId, ReportHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_handlers[reportId] = std::move(handler);
}

// Gives a copy, so a new handler can keep the old one and pass requests on to it. It is empty when
// none is set and must be tested before a call.
VirtualReader::ReportHandler VirtualReader::handler(uint16_t reportId) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_handlers.find(reportId);
    return it == m_handlers.end() ? ReportHandler{} : it->second;
}

// Changes the announced list alone; write() does not check it, so a report missing from it is
// still answered.
void VirtualReader::setSupportedReports(std::vector<uint16_t> ids)
{
    std::lock_guard lock(m_mutex);
    m_supportedReports = std::move(ids);
}

void VirtualReader::setApiVersion(uint32_t version)
{
    std::lock_guard lock(m_mutex);
    m_apiVersion = version;
}

void VirtualReader::setQueueDepth(std::optional<uint32_t> depth)
{
    std::lock_guard lock(m_mutex);
    m_queueDepth = depth;
}

// The callers set a counter rather than add to it: a second call for the same report and fault
// replaces what was left of the first.
template <typename Change>
void VirtualReader::script(uint16_t reportId, Change change)
{
    std::lock_guard lock(m_mutex);
    change(m_faults[reportId]);
}

void VirtualReader::nack(uint16_t reportId, uint16_t code, std::string text, int times)
{
    script(reportId, [&](Faults &f) {
        f.nacks = times;
        f.nackCode = code;
        f.nackText = std::move(text);
    });
}

void VirtualReader::dropAcks(uint16_t reportId, int times)
{
    script(reportId, [&](Faults &f) { f.dropAcks = times; });
}

void VirtualReader::dropReplies(uint16_t reportId, int times)
{
    script(reportId, [&](Faults &f) { f.dropReplies = times; });
}

void VirtualReader::holdReplies(uint16_t reportId, int times)
{
    script(reportId, [&](Faults &f) { f.holdReplies = times; });
}

void VirtualReader::releaseHeldReplies(std::size_t count)
{
    std::function<void()> wakeup;
    {
        std::lock_guard lock(m_mutex);
        // The oldest go first, and a count above the number held releases them all: 5 asked of 3
        // held gives 3.
        const auto end = m_held.begin() + static_cast<std::ptrdiff_t>(std::min(count, m_held.size()));
        for (auto it = m_held.begin(); it != end; ++it) {
            schedule(*it);
        }
        m_held.erase(m_held.begin(), end);
        wakeup = m_wakeup;
    }
    if (wakeup) {
        wakeup();
    }
}

void VirtualReader::duplicateAcks(uint16_t reportId, int times)
{
    script(reportId, [&](Faults &f) { f.duplicateAcks = times; });
}

void VirtualReader::replyBeforeAck(uint16_t reportId, int times)
{
    script(reportId, [&](Faults &f) { f.replyBeforeAck = times; });
}

// Shifts ACK and replies alike; refusals scripted with nack() are not delayed.
void VirtualReader::delayAnswers(uint16_t reportId, std::chrono::milliseconds delay, int times)
{
    script(reportId, [&](Faults &f) {
        f.delayed = times;
        f.delay = delay;
    });
}

// Goes straight to the outbox, so a handler that sends it gets it queued ahead of its own replies
// and the automatic ACK.
void VirtualReader::sendExtendTimeout(uint16_t reportId, uint16_t requestInfo, uint32_t seconds)
{
    hid_report_t report = makeReport(REPORT_ID_EXTEND_TIMEOUT);
    writeLe<uint16_t>(report, 2, reportId);
    writeLe<uint16_t>(report, 4, requestInfo);
    writeLe<uint32_t>(report, 6, seconds);
    sendDeviceReport(report);
}

void VirtualReader::sendDeviceReport(const hid_report_t &report)
{
    std::function<void()> wakeup;
    {
        std::lock_guard lock(m_mutex);
        schedule(report);
        wakeup = m_wakeup;
    }
    if (wakeup) {
        wakeup();
    }
}

void VirtualReader::sendAck(const hid_report_t &request, uint16_t code, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    std::chrono::milliseconds delay{0};
    // write() holds the mutex throughout a handler, so m_answer is set here only for calls from
    // that handler; a call at another time schedules without delay.
    if (m_answer) {
        // A handler that answers with its own ACK or NACK replaces the usual ACK.
        m_answer->acked = true;
        delay = m_answer->delay;
    }
    scheduleAck(request, code, text, delay);
}

// Suppresses the automatic ACK without sending another. Outside a handler it does nothing.
void VirtualReader::withholdAck()
{
    std::lock_guard lock(m_mutex);
    if (m_answer) {
        m_answer->acked = true;
    }
}

// Inside a handler the action waits until the ACK and replies have been dealt with and write() has
// released the lock; otherwise it runs immediately.
void VirtualReader::afterAnswer(std::function<void()> action)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_answer) {
            m_answer->after.push_back(std::move(action));
            return;
        }
    }
    action();
}

void VirtualReader::scheduleAck(const hid_report_t &request, uint16_t code, std::string_view text,
                                std::chrono::milliseconds delay)
{
    // The ACK has the same layout in both directions.
    const hid_report_t ack = report::response::Acknowledge::build(request, code, text);
    schedule(ack, delay);
}

void VirtualReader::sendReply(const hid_report_t &request, hid_report_t reply)
{
    std::lock_guard lock(m_mutex);
    reply.request_info = request.request_info;
    if (m_answer) {
        m_answer->replies.push_back(reply);
    } else {
        schedule(reply);
    }
}

void VirtualReader::answerSupportedReports(const hid_report_t &request)
{
    // Rounds up: 30 ids give (30 + 28) / 29 = 2 pages. An empty list still gets one page, so the
    // host receives a reply.
    const std::size_t pages = std::max<std::size_t>(1, (m_supportedReports.size() + kIdsPerPage - 1) / kIdsPerPage);
    for (std::size_t page = 0; page < pages; ++page) {
        hid_report_t reply = makeReport(REPORT_ID_SUPPORTED_REPORTS);
        writeLe<uint8_t>(reply, 2, static_cast<uint8_t>(page));
        writeLe<uint8_t>(reply, 3, static_cast<uint8_t>(pages));
        for (std::size_t i = 0; i < kIdsPerPage && page * kIdsPerPage + i < m_supportedReports.size(); ++i) {
            writeLe<uint16_t>(reply, 4 + 2 * i, m_supportedReports[page * kIdsPerPage + i]);
        }
        sendReply(request, reply);
    }
}

void VirtualReader::answerApiVersion(const hid_report_t &request)
{
    hid_report_t reply = makeReport(REPORT_ID_API_VERSION);
    writeLe<uint32_t>(reply, 2, m_apiVersion);
    sendReply(request, reply);
}

void VirtualReader::answerDataRead(const hid_report_t &request)
{
    const auto field = readLe<uint16_t>(request, 2);
    if (field != kDataFieldQueueDepth) {
        return;
    }
    if (!m_queueDepth) {
        // Replaces the automatic ACK, so the host sees the refusal alone.
        sendAck(request, 3, "no such field");
        return;
    }
    hid_report_t reply = makeReport(REPORT_ID_DATA_READ);
    writeLe<uint16_t>(reply, 2, field);
    writeLe<uint8_t>(reply, 4, kTypeUInt32);
    writeLe<uint32_t>(reply, 5, *m_queueDepth);
    sendReply(request, reply);
}

// Holds what write() was given, in order of arrival, refused requests and the host's own ACKs
// included.
std::vector<VirtualReader::Received> VirtualReader::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::vector<hid_report_t> VirtualReader::received(uint16_t reportId) const
{
    std::lock_guard lock(m_mutex);
    std::vector<hid_report_t> reports;
    for (const auto &r : m_received) {
        if (r.report.id == reportId) {
            reports.push_back(r.report);
        }
    }
    return reports;
}

std::size_t VirtualReader::count(uint16_t reportId) const { return received(reportId).size(); }

// Forgets the log alone; queued answers, held replies and faults stay.
void VirtualReader::clearReceived()
{
    std::lock_guard lock(m_mutex);
    m_received.clear();
}

} // namespace tvx::test
