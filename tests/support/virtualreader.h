#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hid/report/report.h"

namespace tvx::test {

using tvx::devices::tevrix::hid::hid_report_t;

// A scriptable model of a reader's firmware. It takes the reports the host
// writes, answers them as a device does (ACK, then the reply, both carrying
// the request's request_info) and sends reports of its own. It knows nothing
// about the host's engine: what it sends goes to a sink, which a test wires
// to the handler's receive queue (or, later, to a fake HID read buffer).
//
// The firmware is a table of per-report-id handlers; the core reports are
// installed by the constructor and further ones are added with setHandler,
// so a new report gets its firmware in a file of its own.
class VirtualReader {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(const hid_report_t &)>;
    // Firmware for one report id, called for every request the host sends
    // with that id after the reader has dealt with ACK faults.
    using ReportHandler = std::function<void(VirtualReader &, const hid_report_t &)>;

    static constexpr int kForever = std::numeric_limits<int>::max();
    static constexpr uint16_t kHostRequester = 0x4000;

    struct Received {
        hid_report_t report;
        Clock::time_point at;
    };

    VirtualReader();
    VirtualReader(const VirtualReader &) = delete;
    VirtualReader &operator=(const VirtualReader &) = delete;

    // Wiring.
    void setSink(Sink sink);
    // Called whenever something new is scheduled for the sink, so a transport
    // thread that sleeps can be woken.
    void setWakeup(std::function<void()> wakeup);

    // The host side of the wire.
    void write(const hid_report_t &report);
    // Hands every output whose time has come to the sink, in order; answers how many.
    std::size_t deliverDue();
    std::optional<Clock::time_point> nextDue() const;

    // The firmware's configuration.
    void setHandler(uint16_t reportId, ReportHandler handler);
    // The handler installed for the id (empty when none), so that a firmware
    // can pass on what is not its own.
    ReportHandler handler(uint16_t reportId) const;
    void setSupportedReports(std::vector<uint16_t> ids);
    void setApiVersion(uint32_t version);
    // Empty: the queue-depth read is NACKed.
    void setQueueDepth(std::optional<uint32_t> depth);

    // Faults, each for the next `times` requests of one report id.
    void nack(uint16_t reportId, uint16_t code, std::string text, int times = 1);
    void dropAcks(uint16_t reportId, int times = kForever);
    void dropReplies(uint16_t reportId, int times = kForever);
    // The replies (not the ACK) are kept back until releaseHeldReplies, which
    // sends the first `count` replies held so far (all by default): a device
    // that answers late.
    void holdReplies(uint16_t reportId, int times = 1);
    void releaseHeldReplies(std::size_t count = std::numeric_limits<std::size_t>::max());
    void duplicateAcks(uint16_t reportId, int times = 1);
    void replyBeforeAck(uint16_t reportId, int times = 1);
    // The answers to the next requests of the id leave that much later, so
    // later answers overtake them.
    void delayAnswers(uint16_t reportId, std::chrono::milliseconds delay, int times = 1);

    // Reports the device starts.
    void sendExtendTimeout(uint16_t reportId, uint16_t requestInfo, uint32_t seconds);
    void sendDeviceReport(const hid_report_t &report);

    // Building blocks for report handlers.
    void sendAck(const hid_report_t &request, uint16_t code = 0, std::string_view text = {});
    // The request being answered gets no acknowledgement at all.
    void withholdAck();
    // Runs once the answer to the request being handled is scheduled, outside
    // the reader's lock (at once when no request is being handled).
    void afterAnswer(std::function<void()> action);
    // Sends `reply` with the request's request_info.
    void sendReply(const hid_report_t &request, hid_report_t reply);

    // What the host wrote.
    std::vector<Received> received() const;
    std::vector<hid_report_t> received(uint16_t reportId) const;
    std::size_t count(uint16_t reportId) const;
    void clearReceived();

private:
    struct Output {
        Clock::time_point due;
        hid_report_t report;
    };
    struct Faults {
        int dropAcks = 0;
        int dropReplies = 0;
        int holdReplies = 0;
        int duplicateAcks = 0;
        int replyBeforeAck = 0;
        int delayed = 0;
        std::chrono::milliseconds delay{0};
        int nacks = 0;
        uint16_t nackCode = 0;
        std::string nackText;
    };
    // State of the request being answered, so that handlers' sendReply calls
    // can be held back until the ACK when the script says so.
    struct Answer {
        bool dropReplies = false;
        bool holdReplies = false;
        bool replyFirst = false;
        bool acked = false;
        std::chrono::milliseconds delay{0};
        std::vector<hid_report_t> replies;
        std::vector<std::function<void()>> after;
    };

    template <typename Change>
    void script(uint16_t reportId, Change change);
    void schedule(const hid_report_t &report, std::chrono::milliseconds delay = {});
    void scheduleAck(const hid_report_t &request, uint16_t code, std::string_view text,
                     std::chrono::milliseconds delay);
    static bool take(int &counter);
    void answerSupportedReports(const hid_report_t &request);
    void answerApiVersion(const hid_report_t &request);
    void answerDataRead(const hid_report_t &request);

    mutable std::recursive_mutex m_mutex;
    Sink m_sink;
    std::function<void()> m_wakeup;
    std::unordered_map<uint16_t, ReportHandler> m_handlers;
    std::unordered_map<uint16_t, Faults> m_faults;
    std::vector<uint16_t> m_supportedReports;
    uint32_t m_apiVersion = 1;
    std::optional<uint32_t> m_queueDepth;
    std::optional<Answer> m_answer;
    std::multimap<Clock::time_point, hid_report_t> m_outbox;
    std::vector<hid_report_t> m_held;
    std::vector<Received> m_received;
};

} // namespace tvx::test
