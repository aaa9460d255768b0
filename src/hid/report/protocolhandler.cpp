#include "hid/report/protocolhandler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/callbacklist.h"
#include "hid/report/errorprefix.h"
#include "hid/report/guarded.h"
#include "hid/report/logging.h"
#include "hid/report/request/abortreport.h"
#include "hid/report/request/acknowledge.h"
#include "hid/report/request/apiversion.h"
#include "hid/report/request/bulkdatalog.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/extendtimeout.h"
#include "hid/report/request/requestreport.h"
#include "hid/report/request/supportedreports.h"
#include "hid/report/response/acknowledge.h"
#include "hid/report/response/diagnostics.h"
#include "hid/report/response/responsereport.h"
#include "hid/report/reporthelperfunctions.h"

namespace tvx::devices::tevrix::hid::report {

namespace {

using Clock = std::chrono::steady_clock;
using Item = AwaitingReplyQueue::ReportQueueItem;
using ReturnCode = Report::ReturnCode;
using std::chrono::milliseconds;

constexpr int kMaxRetries = 5;
constexpr int kMaxAwaiting = 128;
constexpr int kRequestNumbers = 128;
constexpr int kMessageNumbers = 128;
constexpr std::size_t kMaxHeldResponses = 256;

// The measurement classes hold per-measurement state that a cut-off
// connection leaves stale.
constexpr const char *kMeasurementInterfaces[] = {"AbsTriggerMeasurement", "Dorv96TriggerMeasurement",
                                                  "Dorv384TriggerMeasurement", "Sivo96TriggerMeasurement"};

void callResult(const OptionalResultCallback &callback, ReturnCode code, const std::any &data, uint32_t requestId)
{
    if (callback && *callback) {
        guarded("The completion callback", [&] { (*callback)(code, data, requestId); });
    }
}

bool isQueueDepthRead(const hid_report_t &report)
{
    return report.id == REPORT_ID_DATA_READ && readLe<uint16_t>(report, 2) == request::DATA_FIELD_QUEUE_DEPTH;
}

uint16_t requestNoBits(uint16_t info) { return static_cast<uint16_t>(info & request_info::kRequestNoMask); }

// A timed-out item on its way to a retry or a give-up; settled once one of
// those, a cancel or an erase has taken it.
struct TimedOut {
    Item item;
    bool settled = false;
};
using TimedOutBatch = std::list<TimedOut>;

template <typename Container, typename Pred>
void moveOutIf(Container &from, std::vector<Item> &to, Pred pred)
{
    for (auto it = from.begin(); it != from.end();) {
        if (pred(*it)) {
            if constexpr (std::is_same_v<typename Container::value_type, Item>) {
                to.push_back(std::move(*it));
            } else {
                to.push_back(std::move(it->second));
            }
            it = from.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

class ProtocolHandlerPrivate {
public:
    ProtocolHandlerPrivate(ProtocolHandler *ownerHandler,
                           std::unique_ptr<ReportHandler<request::RequestReport>> &&requests,
                           std::unique_ptr<ReportHandler<response::ResponseReport>> &&responses,
                           ProtocolHandler::RequesterType requester, ProtocolHandler::SupportedApiVersion supportedApi,
                           bool allowUninitialized)
        : owner(ownerHandler), requestHandler(std::move(requests)), responseHandler(std::move(responses)),
          bulkDataLog(*ownerHandler), diagnostics(*ownerHandler), supportedApiVersion(supportedApi),
          requesterType(requester),
          allowUninitializedCommunication(allowUninitialized)
    {
    }

    // Callback slots: registered from the opening thread while the transport
    // thread may already call them, so they are read as copies under a lock.
    template <typename Slot, typename... Args>
    void callSlot(const char *what, Slot ProtocolHandlerPrivate::*slot, Args &&...args)
    {
        Slot copy;
        {
            std::lock_guard lock(callbackMutex);
            copy = this->*slot;
        }
        if (copy) {
            guarded(what, [&] { copy(std::forward<Args>(args)...); });
        }
    }
    template <typename Slot>
    void setSlot(Slot ProtocolHandlerPrivate::*slot, Slot &&value)
    {
        std::lock_guard lock(callbackMutex);
        this->*slot = std::move(value);
    }

    void requestProcessing() { callSlot("The processing-requested callback", &ProtocolHandlerPrivate::processingRequestedCallback); }
    void callBusy(bool busy) { callSlot("The busy callback", &ProtocolHandlerPrivate::busyCallback, busy); }
    void callErrorCallback(int code, const std::string &message)
    {
        callSlot("The error callback", &ProtocolHandlerPrivate::errorCallback, code, message);
    }

    bool reportSupported(uint16_t id) const
    {
        const auto list = supportedReports;
        return list && list->reportSupported(id);
    }

    // Submission.
    Item makeItem(hid_report_t &&report, uint32_t requestId, std::vector<uint16_t> &&expected,
                  OptionalResultCallback &&callback, bool dropOnTimeout)
    {
        Item item;
        item.report = report;
        item.requestId = requestId;
        item.expectedReplyIds = std::move(expected);
        item.callback = std::move(callback);
        item.dropOnTimeout = dropOnTimeout;
        return item;
    }

    void queueRequest(Item &&item, milliseconds delay)
    {
        {
            std::lock_guard lock(queueMutex);
            if (delay <= milliseconds(0)) {
                requestQueue.push_back(std::move(item));
            } else {
                delayedQueue.emplace_back(Clock::now() + delay, std::move(item));
            }
        }
        requestProcessing();
    }

    void queuePriorityRequest(Item &&item, bool atFront)
    {
        {
            std::lock_guard lock(queueMutex);
            item.priority = true;
            if (atFront) {
                priorityQueue.push_front(std::move(item));
            } else {
                priorityQueue.push_back(std::move(item));
            }
        }
        requestProcessing();
    }

    void queueResponse(hid_report_t &&report, std::function<void()> &&onSent)
    {
        {
            std::lock_guard lock(queueMutex);
            const bool bulk = report.id == REPORT_ID_BULK_DATA;
            // Answers to the device's own requests pile up while the gate holds
            // them back; past the cap the device's request goes unanswered,
            // which it must survive anyway. Bulk responses come in batches the
            // library itself bounds.
            if (!bulk && responseQueue.size() >= kMaxHeldResponses) {
                if (!droppingResponses) {
                    droppingResponses = true;
                    hidLog(HidLogLevel::Warning,
                           "Already holding {} responses; dropping further ones until they go out. First dropped: {}",
                           kMaxHeldResponses, ReportText{report});
                }
                return;
            }
            Item item;
            item.report = report;
            item.onSent = std::move(onSent);
            (bulk ? bulkResponseQueue : responseQueue).push_back(std::move(item));
        }
        requestProcessing();
    }

    // Send path.
    void processOutgoingReports();
    void sendDueReports();
    // Hands the item back when it cannot be numbered now; the caller puts it
    // back at the front of its queue for a later pass.
    std::optional<Item> processOutgoingRequest(Item &&item);
    void sendOrHoldPriority(Item &&item);
    void addToExternalSendQueue(hid_report_t &&report, std::optional<int> replyId);
    void sendResponseItem(Item &&item);
    void processInternalActions();
    void postAction(std::function<void()> &&action);

    // Numbering and flow control.
    bool setRequesterInfo(uint32_t requestId, hid_report_t &report);
    std::optional<uint16_t> freeRequestInfoId() const;
    std::optional<uint16_t> freeMessageId(uint16_t requestNumber) const;
    bool needsStamp(const Item &item) const;
    bool maySendReport() const;
    void decreaseQueueDepth();
    void requestQueueDepth();
    void queueDepthAnswered(ReturnCode code, const std::any &data);
    void sendPriorityReport(hid_report_t &&report, std::vector<uint16_t> &&expected, OptionalResultCallback &&cb);

    // Receive path.
    void processIncomingReports();
    void handleProcessedReply(const request::RequestReport::ProcessingResult &result);
    // How a request ended, for the number it was sent under.
    enum class Ending { Answered, Unanswered };
    // Gives the request's number back once nothing of the request waits any
    // more. A request that ended without its answer may still be answered
    // by the reader: its number is retired (see retiredNumbers).
    void releaseNumber(uint32_t requestId, Ending ending);

    // The restart's hold (see ProtocolHandler::holdForRestart).
    void holdForRestart();
    void endRestartHold();
    bool stoppedByHold(const Item &item) const;
    // Under the queue lock: moves every request the hold stops out of the queues.
    void stopHeldRequests();
    // Outside the queue lock: answers what the hold stopped.
    void answerStoppedRequests();

    // Timeouts, abort, reset.
    void checkTimeouts();
    // With the queue lock held: the timed-out items of the request that no
    // timeout check has settled yet, taken from it.
    std::vector<Item> takeTimedOut(uint32_t requestId);
    void processPass();
    void cancelRequestWithCallbacks(uint32_t requestId);
    void eraseRequest(uint32_t requestId);
    void abortReportCommunication(uint16_t reportId);
    // Every request still queued or awaiting an answer ends with `answer`.
    void abortCommunication(bool sendAbort, ReturnCode answer = ReturnCode::Cancelled);
    void clearState();

    // Start-up.
    void initialize(std::optional<ProtocolHandler::InitializeCallback> &&callback);
    void afterSupportedReports(ReturnCode code, const std::optional<ProtocolHandler::InitializeCallback> &callback);
    void afterApiVersion(ReturnCode code, const std::any &data,
                         const std::optional<ProtocolHandler::InitializeCallback> &callback);
    void failInitialization(const char *line, int code,
                            const std::optional<ProtocolHandler::InitializeCallback> &callback);
    void finishInitialization(const std::optional<ProtocolHandler::InitializeCallback> &callback);

    ProtocolHandler *owner;
    std::unique_ptr<ReportHandler<request::RequestReport>> requestHandler;
    AwaitingReplyQueue awaitingReplyQueue;
    std::list<Item> requestQueue;
    std::list<Item> priorityQueue;
    std::list<std::pair<Clock::time_point, Item>> delayedQueue;
    std::list<Item> responseQueue;
    std::list<Item> bulkResponseQueue;
    // Items a timeout check took from the awaiting-reply queue and has not yet
    // retried or given up; checks nest through the pass they run, hence a list
    // of batches. A cancel or erase settles an item here in place of the check.
    std::vector<TimedOutBatch *> timedOutBatches;
    // A response was dropped since the last one went out (one warning per burst).
    bool droppingResponses = false;
    mutable std::recursive_mutex queueMutex;
    std::optional<int> queueDepth;
    bool queueDepthReadPending = false;
    // Shared with the holds, which may outlive a pass (see QueueHold).
    std::shared_ptr<std::atomic<bool>> queueSuspended = std::make_shared<std::atomic<bool>>(false);
    std::mutex queueTurnMutex;
    ProtocolHandler::QueueTurnCallback queueTurn;
    std::unique_ptr<ReportHandler<response::ResponseReport>> responseHandler;
    std::shared_ptr<request::SupportedReports> supportedReports;
    std::shared_ptr<request::AbortReport> abortReport;
    std::shared_ptr<request::ApiVersion> apiVersion;
    // Not registered: they take what no registered class took.
    BulkDataLog bulkDataLog;
    response::Diagnostics diagnostics;
    CallbackList<const std::vector<uint16_t> &> supportedReportsChangedCallbacks;
    ProtocolHandler::SupportedApiVersion supportedApiVersion;
    std::atomic<uint32_t> deviceApiVersion{1};
    std::atomic<bool> initialized{false};
    std::mutex callbackMutex;
    ProtocolHandler::ErrorCallback errorCallback;
    std::function<void(bool)> busyCallback;
    std::mutex receiveMutex;
    std::deque<hid_report_t> receiveQueue;
    std::function<void()> processingRequestedCallback;
    mutable std::recursive_mutex sendMutex;
    std::deque<std::pair<hid_report_t, std::optional<int>>> sendQueue;
    std::function<void()> sendQueueNewEntryCallback;
    std::function<void()> sendQueueRemoveEntryCallback;
    std::atomic<uint32_t> nextRequestId{0};
    ProtocolHandler::RequesterType requesterType;
    std::unordered_map<uint32_t, uint16_t> requestMapping;
    // Numbers of requests that ended without their answer (cancelled,
    // erased, given up, cut off by an abort): the reader may still answer
    // under them, so they stay out of use while others are free, until the
    // next clearing of the state. Each holds when it was retired last (0:
    // never), so that once all are retired the one whose answer has had the
    // longest to come goes out first. Guarded by the queue mutex.
    std::array<uint64_t, kRequestNumbers> retiredNumbers{};
    uint64_t retirements = 0;
    void retireNumber(uint16_t numberBits);
    // A restart's hold is on; guarded by the queue mutex.
    bool restartHold = false;
    // The requests the hold lets out: those in the priority queue when it
    // began. Guarded by the queue mutex.
    std::vector<uint32_t> passingHold;
    // What the hold stopped, to be answered outside the queue lock.
    std::vector<Item> stoppedRequests;
    bool allowUninitializedCommunication;
    mutable std::mutex actionsMutex;
    std::deque<std::function<void()>> actions;
};

// ---------------------------------------------------------------------------
// Send path

void ProtocolHandlerPrivate::processOutgoingReports()
{
    {
        std::lock_guard lock(queueMutex);
        stopHeldRequests();
        sendDueReports();
    }
    answerStoppedRequests();
}

void ProtocolHandlerPrivate::sendDueReports()
{
    std::lock_guard lock(queueMutex);
    while (maySendReport() && !responseQueue.empty()) {
        Item item = std::move(responseQueue.front());
        responseQueue.pop_front();
        droppingResponses = false;
        sendResponseItem(std::move(item));
    }
    while (responseQueue.empty() && !priorityQueue.empty() &&
           (maySendReport() || isQueueDepthRead(priorityQueue.front().report))) {
        Item item = std::move(priorityQueue.front());
        priorityQueue.pop_front();
        if (auto held = processOutgoingRequest(std::move(item))) {
            priorityQueue.push_front(std::move(*held));
            return;
        }
    }
    auto findDue = [this] {
        return std::find_if(delayedQueue.begin(), delayedQueue.end(),
                            [](const auto &entry) { return entry.first <= Clock::now(); });
    };
    for (auto due = findDue(); due != delayedQueue.end() && maySendReport() && responseQueue.empty() &&
                               priorityQueue.empty();
         due = findDue()) {
        std::pair<Clock::time_point, Item> entry = std::move(*due);
        delayedQueue.erase(due);
        if (auto held = processOutgoingRequest(std::move(entry.second))) {
            delayedQueue.emplace_front(entry.first, std::move(*held));
            return;
        }
    }
    while (maySendReport() && responseQueue.empty() && priorityQueue.empty()) {
        if (!requestQueue.empty()) {
            Item item = std::move(requestQueue.front());
            requestQueue.pop_front();
            if (auto held = processOutgoingRequest(std::move(item))) {
                requestQueue.push_front(std::move(*held));
                return;
            }
            continue;
        }
        while (maySendReport() && responseQueue.empty() && priorityQueue.empty() && !bulkResponseQueue.empty()) {
            Item item = std::move(bulkResponseQueue.front());
            bulkResponseQueue.pop_front();
            sendResponseItem(std::move(item));
        }
        break;
    }
}

void ProtocolHandlerPrivate::sendResponseItem(Item &&item)
{
    auto onSent = std::move(item.onSent);
    addToExternalSendQueue(std::move(item.report), std::nullopt);
    if (onSent) {
        guarded("The onSent callback", onSent);
    }
}

std::optional<Item> ProtocolHandlerPrivate::processOutgoingRequest(Item &&item)
{
    std::lock_guard lock(queueMutex);
    const uint16_t id = item.report.id;
    if (!reportSupported(id) && id != REPORT_ID_SUPPORTED_REPORTS && !allowUninitializedCommunication) {
        hidLog(HidLogLevel::Warning,
               "Sadly the requested report is not supported by the device. Requested reportid: 0x{:X}", id);
        callResult(item.callback, ReturnCode::NotSupported, {}, item.requestId);
        // An earlier report of the request may have left its number behind
        // while this one waited in the request queue; nothing would release it.
        releaseNumber(item.requestId, Ending::Answered);
        return std::nullopt;
    }
    // The one way out to the reader: what reaches it here while a restart
    // holds the queues (the depth read and a retry come straight here) stays.
    if (stoppedByHold(item)) {
        stoppedRequests.push_back(std::move(item));
        requestProcessing();
        return std::nullopt;
    }
    if (needsStamp(item) && !setRequesterInfo(item.requestId, item.report)) {
        return std::move(item);
    }
    if (id == REPORT_ID_BOOTLOADER_REBOOT) {
        // Whatever is queued from now on goes out after the restart's report.
        endRestartHold();
    }
    callBusy(true);
    item.receivedMessages = 0;
    item.ackDeadline.reset();
    item.dataDeadline.reset();
    hid_report_t report = item.report;
    const int replyId = awaitingReplyQueue.append(std::move(item));
    addToExternalSendQueue(std::move(report), replyId);
    return std::nullopt;
}

// The queue-depth read bypasses the queues and the gate; when it cannot be
// numbered it waits at the front of the priority queue, where the pass lets
// it through the gate as soon as a number is free.
void ProtocolHandlerPrivate::sendOrHoldPriority(Item &&item)
{
    std::lock_guard lock(queueMutex);
    if (auto held = processOutgoingRequest(std::move(item))) {
        priorityQueue.push_front(std::move(*held));
    }
}

void ProtocolHandlerPrivate::addToExternalSendQueue(hid_report_t &&report, std::optional<int> replyId)
{
    {
        std::lock_guard lock(sendMutex);
        hidLog(HidLogLevel::Debug, " <-out--  {}", ReportText{report});
        sendQueue.emplace_back(report, replyId);
    }
    if (deviceApiVersion > 2) {
        decreaseQueueDepth();
    }
    callSlot("The send-queue-new-entry callback", &ProtocolHandlerPrivate::sendQueueNewEntryCallback);
}

void ProtocolHandlerPrivate::postAction(std::function<void()> &&action)
{
    {
        std::lock_guard lock(actionsMutex);
        actions.push_back(std::move(action));
    }
    requestProcessing();
}

void ProtocolHandlerPrivate::processInternalActions()
{
    std::unique_lock lock(actionsMutex);
    while (!actions.empty()) {
        auto action = std::move(actions.front());
        actions.pop_front();
        lock.unlock();
        guarded("An internal action", action);
        lock.lock();
    }
}

// ---------------------------------------------------------------------------
// Numbering and flow control

bool ProtocolHandlerPrivate::needsStamp(const Item &item) const
{
    if (item.attempts < 1) {
        return true;
    }
    // A retry keeps its request_info only while that is still its own: after
    // an abort cleared the mapping, or once its number went to another
    // request, the old stamp would let replies reach the wrong request.
    const auto it = requestMapping.find(item.requestId);
    return it == requestMapping.end() || it->second != requestNoBits(item.report.request_info) ||
           awaitingReplyQueue.containsRequestInfoMessageId(static_cast<uint16_t>(item.report.request_info & 0x3FFF));
}

bool ProtocolHandlerPrivate::setRequesterInfo(uint32_t requestId, hid_report_t &report)
{
    auto it = requestMapping.find(requestId);
    if (it == requestMapping.end()) {
        const auto number = freeRequestInfoId();
        if (!number) {
            hidLog(HidLogLevel::Error,
                   "Number of active requests exceeds request_info capabilities. The request stays queued.");
            return false;
        }
        it = requestMapping.emplace(requestId, *number).first;
    }
    const auto message = freeMessageId(it->second);
    if (!message) {
        hidLog(HidLogLevel::Error,
               "Number of active messages for request {} exceeds request_info capabilities. The request stays queued.",
               it->second);
        return false;
    }
    report.request_info = static_cast<uint16_t>(requesterType | *message);
    return true;
}

// Both searches gather the numbers in use in one pass each: a search per
// candidate number would walk every queue up to 128 times for each request.
std::optional<uint16_t> ProtocolHandlerPrivate::freeRequestInfoId() const
{
    std::bitset<kRequestNumbers> used = awaitingReplyQueue.requestNumbersInUse();
    auto carries = [&](const Item &item) { used.set(request_info::requestNo(item.report.request_info)); };
    std::for_each(responseQueue.begin(), responseQueue.end(), carries);
    std::for_each(bulkResponseQueue.begin(), bulkResponseQueue.end(), carries);
    for (const auto &entry : requestMapping) {
        used.set(request_info::requestNo(entry.second));
    }
    // A retired number is given out again only when no other is free, and
    // then the one retired longest ago.
    std::optional<std::size_t> chosen;
    for (std::size_t number = 0; number < kRequestNumbers; ++number) {
        if (used.test(number)) {
            continue;
        }
        if (retiredNumbers[number] == 0) {
            return static_cast<uint16_t>(number << 7);
        }
        if (!chosen || retiredNumbers[number] < retiredNumbers[*chosen]) {
            chosen = number;
        }
    }
    if (!chosen) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(*chosen << 7);
}

void ProtocolHandlerPrivate::retireNumber(uint16_t numberBits)
{
    retiredNumbers[request_info::requestNo(numberBits)] = ++retirements;
}

std::optional<uint16_t> ProtocolHandlerPrivate::freeMessageId(uint16_t requestNumber) const
{
    const std::bitset<kMessageNumbers> used = awaitingReplyQueue.messageNumbersInUse(requestNumber);
    for (int message = 0; message < kMessageNumbers; ++message) {
        if (!used.test(static_cast<std::size_t>(message))) {
            return static_cast<uint16_t>(requestNumber | message);
        }
    }
    return std::nullopt;
}

bool ProtocolHandlerPrivate::maySendReport() const
{
    std::lock_guard lock(queueMutex);
    const int awaiting = awaitingReplyQueue.size();
    if (!queueDepth) {
        return awaiting == 0;
    }
    if (deviceApiVersion <= 2) {
        if (awaiting == 0) {
            return true;
        }
        return !*queueSuspended && awaiting < *queueDepth;
    }
    return *queueDepth > 0 && awaiting < kMaxAwaiting;
}

void ProtocolHandlerPrivate::decreaseQueueDepth()
{
    std::lock_guard lock(queueMutex);
    if (!queueDepth) {
        requestQueueDepth();
        return;
    }
    --*queueDepth;
    // Asking only when exactly one credit is left would stall for good on a
    // device that grants a single credit: the next report spends it and no
    // read ever goes out again.
    if (*queueDepth <= 1) {
        requestQueueDepth();
    }
}

void ProtocolHandlerPrivate::requestQueueDepth()
{
    std::lock_guard lock(queueMutex);
    if (queueDepthReadPending) {
        return;
    }
    queueDepthReadPending = true;
    hid_report_t report = makeReport(REPORT_ID_DATA_READ);
    writeLe<uint16_t>(report, 2, request::DATA_FIELD_QUEUE_DEPTH);
    sendPriorityReport(std::move(report), {REPORT_ID_DATA_READ},
                       ResultCallback([this](ReturnCode code, const std::any &data, unsigned) {
                           queueDepthAnswered(code, data);
                       }));
}

void ProtocolHandlerPrivate::queueDepthAnswered(ReturnCode code, const std::any &data)
{
    std::optional<int> depth;
    if (code == ReturnCode::Success) {
        if (const auto *field = std::any_cast<request::DataFields::Field>(&data); field && field->value) {
            if (const auto *value = std::get_if<uint32_t>(&*field->value); value && *value > 1) {
                depth = static_cast<int>(std::min<uint32_t>(*value - 1, kMaxAwaiting));
            }
        }
    }
    std::lock_guard lock(queueMutex);
    queueDepth = depth;
    queueDepthReadPending = false;
}

void ProtocolHandlerPrivate::sendPriorityReport(hid_report_t &&report, std::vector<uint16_t> &&expected,
                                                OptionalResultCallback &&cb)
{
    sendOrHoldPriority(
        makeItem(std::move(report), nextRequestId.fetch_add(1), std::move(expected), std::move(cb), false));
}

// ---------------------------------------------------------------------------
// Receive path

void ProtocolHandlerPrivate::processIncomingReports()
{
    for (;;) {
        hid_report_t report;
        {
            std::lock_guard lock(receiveMutex);
            if (receiveQueue.empty()) {
                return;
            }
            report = receiveQueue.front();
            receiveQueue.pop_front();
        }
        hidLog(HidLogLevel::Debug, " --in--> {}", ReportText{report});
        const uint16_t requester = request_info::requester(report.request_info);
        const bool requestPath = report.id == REPORT_ID_ACK || requester == requesterType || requester == 0 ||
                                 deviceApiVersion <= 2;
        bool handled = false;
        if (requestPath) {
            request::RequestReport::ProcessingResult result;
            for (const auto &object : requestHandler->reports()) {
                guarded("A reply parser", [&] { result = object->processIncomingReply(report); });
                if (result.status != ProcessingStatus::Unhandled) {
                    break;
                }
                result = {};
            }
            if (result.status == ProcessingStatus::Unhandled) {
                guarded("device log", [&] { result = bulkDataLog.processIncomingReply(report); });
            }
            if (result.status == ProcessingStatus::Unhandled) {
                guarded("diagnostics",
                        [&] { result.status = static_cast<ProcessingStatus>(diagnostics.processIncomingRequest(report)); });
            }
            if (result.replyId && awaitingReplyQueue.contains(*result.replyId)) {
                handleProcessedReply(result);
            }
            handled = result.status != ProcessingStatus::Unhandled;
        } else {
            for (const auto &object : responseHandler->reports()) {
                int status = static_cast<int>(ProcessingStatus::Unhandled);
                guarded("A device request handler", [&] { status = object->processIncomingRequest(report); });
                if (status != static_cast<int>(ProcessingStatus::Unhandled)) {
                    handled = true;
                    break;
                }
            }
        }
        if (handled) {
            continue;
        }
        hidLog(HidLogLevel::Warning, "Unhandled report received: {}", ReportText{report});
        if (!requestPath) {
            if (auto ack = responseHandler->reportPtr<response::Acknowledge>()) {
                ack->nack(report, 1, {});
            }
        }
    }
}

void ProtocolHandlerPrivate::handleProcessedReply(const request::RequestReport::ProcessingResult &result)
{
    const int replyId = *result.replyId;
    switch (result.status) {
    case ProcessingStatus::Finished: {
        auto item = awaitingReplyQueue.take(replyId);
        if (!item) {
            return;
        }
        if (awaitingReplyQueue.empty()) {
            callBusy(false);
        }
        callResult(item->callback, result.returnCode, result.data, item->requestId);
        releaseNumber(item->requestId, Ending::Answered);
        break;
    }
    case ProcessingStatus::Waiting:
        if (result.expectedReplyIds) {
            awaitingReplyQueue.addExpectedReplyIds(replyId, *result.expectedReplyIds);
        }
        awaitingReplyQueue.startDataTimeout(replyId);
        break;
    case ProcessingStatus::Resend: {
        // Moved under the queue lock, so a cancel finds it in one place or the other.
        std::lock_guard lock(queueMutex);
        if (auto item = awaitingReplyQueue.take(replyId)) {
            requestQueue.push_front(std::move(*item));
        }
        break;
    }
    case ProcessingStatus::Unhandled:
        break;
    }
}

void ProtocolHandlerPrivate::releaseNumber(uint32_t requestId, Ending ending)
{
    std::lock_guard lock(queueMutex);
    const auto it = requestMapping.find(requestId);
    if (it == requestMapping.end() || awaitingReplyQueue.containsRequestId(requestId) ||
        std::any_of(requestQueue.begin(), requestQueue.end(),
                    [&](const Item &item) { return item.requestId == requestId; })) {
        return;
    }
    if (ending == Ending::Unanswered) {
        retireNumber(it->second);
    }
    requestMapping.erase(it);
}

// ---------------------------------------------------------------------------
// The restart's hold

void ProtocolHandlerPrivate::holdForRestart()
{
    bool taken = false;
    {
        std::lock_guard lock(queueMutex);
        restartHold = true;
        passingHold.clear();
        for (const Item &item : priorityQueue) {
            passingHold.push_back(item.requestId);
        }
        // What the transport has not taken yet has not gone out: a call's
        // request waiting there is taken back, and ends as one stopped. The
        // update's own (through the priority queue) goes on as queued.
        std::lock_guard send(sendMutex);
        for (auto it = sendQueue.begin(); it != sendQueue.end();) {
            const std::optional<bool> priority =
                it->second ? awaitingReplyQueue.isPriority(*it->second) : std::nullopt;
            if (!priority || *priority) {
                ++it;
                continue;
            }
            if (auto item = awaitingReplyQueue.take(*it->second)) {
                stoppedRequests.push_back(std::move(*item));
                taken = true;
            }
            it = sendQueue.erase(it);
        }
    }
    if (taken) {
        requestProcessing();
    }
}

void ProtocolHandlerPrivate::endRestartHold()
{
    std::lock_guard lock(queueMutex);
    restartHold = false;
    passingHold.clear();
}

bool ProtocolHandlerPrivate::stoppedByHold(const Item &item) const
{
    std::lock_guard lock(queueMutex);
    return restartHold && item.report.id != REPORT_ID_BOOTLOADER_REBOOT &&
           std::find(passingHold.begin(), passingHold.end(), item.requestId) == passingHold.end();
}

void ProtocolHandlerPrivate::stopHeldRequests()
{
    std::lock_guard lock(queueMutex);
    if (!restartHold) {
        return;
    }
    // At once, not when the flow control would let them out: a request left
    // queued would go to the reader right after the restart's report.
    const auto stopped = [this](const Item &item) { return stoppedByHold(item); };
    moveOutIf(priorityQueue, stoppedRequests, stopped);
    moveOutIf(delayedQueue, stoppedRequests, [&](const auto &entry) { return stopped(entry.second); });
    moveOutIf(requestQueue, stoppedRequests, stopped);
}

void ProtocolHandlerPrivate::answerStoppedRequests()
{
    std::vector<Item> stopped;
    {
        std::lock_guard lock(queueMutex);
        stopped.swap(stoppedRequests);
    }
    for (const Item &item : stopped) {
        callResult(item.callback, ReturnCode::Cancelled, {}, item.requestId);
        releaseNumber(item.requestId, Ending::Unanswered);
    }
}

// ---------------------------------------------------------------------------
// Timeouts, retries, abort and reset

void ProtocolHandlerPrivate::processPass()
{
    processInternalActions();
    processIncomingReports();
    processOutgoingReports();
    checkTimeouts();
}

void ProtocolHandlerPrivate::checkTimeouts()
{
    TimedOutBatch batch;
    {
        std::lock_guard lock(queueMutex);
        for (Item &item : awaitingReplyQueue.takeTimeoutedReports()) {
            batch.push_back({std::move(item), false});
        }
        if (batch.empty()) {
            return;
        }
        timedOutBatches.push_back(&batch);
    }
    std::vector<uint32_t> finished;
    std::vector<std::pair<ResultCallback, uint32_t>> givenUp;
    bool anyGivenUp = false;
    bool requeued = false;
    for (TimedOut &entry : batch) {
        // Decided under the queue lock, logged without it, carried out under
        // it again: a cancel may reach the item at any point in between.
        bool retry = false;
        HidLogLevel level = HidLogLevel::Warning;
        std::string text;
        {
            std::lock_guard lock(queueMutex);
            Item &item = entry.item;
            if (entry.settled) {
                continue;
            }
            if (item.dropOnTimeout) {
                entry.settled = true;
                finished.push_back(item.requestId);
                continue;
            }
            retry = item.attempts < kMaxRetries;
            if (retry) {
                ++item.attempts;
                item.ackDeadline.reset();
                item.dataDeadline.reset();
                if (item.report.id == REPORT_ID_SUPPORTED_REPORTS) {
                    level = HidLogLevel::Debug;
                }
            }
            text = retry ? fmt::format("Retrying, attempt {} of {} for {}.", item.attempts, kMaxRetries,
                                       reportToString(item.report))
                         : fmt::format("Giving up on: {}", reportToString(item.report));
        }
        hidLog(level, "{}", text);
        std::lock_guard lock(queueMutex);
        if (entry.settled) {
            continue; // cancelled or erased while the line was written
        }
        entry.settled = true;
        Item &item = entry.item;
        if (!retry) {
            finished.push_back(item.requestId);
            anyGivenUp = true;
            if (item.callback && *item.callback) {
                givenUp.emplace_back(std::move(*item.callback), item.requestId);
            }
            continue;
        }
        if (deviceApiVersion > 2 && isQueueDepthRead(item.report)) {
            if (queueDepth) {
                ++*queueDepth;
            }
            sendOrHoldPriority(std::move(item));
            continue;
        }
        (item.priority ? priorityQueue : requestQueue).push_front(std::move(item));
        requeued = true;
    }
    {
        std::lock_guard lock(queueMutex);
        std::erase(timedOutBatches, &batch);
        for (const uint32_t requestId : finished) {
            releaseNumber(requestId, Ending::Unanswered);
        }
    }
    if (anyGivenUp) {
        callErrorCallback(kRequestAbandonedError, {});
    }
    // A dropped or given-up request frees its place in the flow-control
    // window too: without a pass now, queued requests would wait for the
    // protocol thread's next wake-up.
    if (requeued || !finished.empty()) {
        processPass();
    }
    for (auto &[callback, requestId] : givenUp) {
        callResult(callback, ReturnCode::Timeout, {}, requestId);
    }
}

std::vector<Item> ProtocolHandlerPrivate::takeTimedOut(uint32_t requestId)
{
    std::vector<Item> taken;
    for (TimedOutBatch *batch : timedOutBatches) {
        for (TimedOut &entry : *batch) {
            if (!entry.settled && entry.item.requestId == requestId) {
                entry.settled = true;
                taken.push_back(std::move(entry.item));
            }
        }
    }
    return taken;
}

void ProtocolHandlerPrivate::cancelRequestWithCallbacks(uint32_t requestId)
{
    std::vector<Item> removed;
    {
        std::lock_guard lock(queueMutex);
        removed = awaitingReplyQueue.takeAllForRequestId(requestId);
        for (Item &item : takeTimedOut(requestId)) {
            removed.push_back(std::move(item));
        }
        auto ofRequest = [&](const Item &item) { return item.requestId == requestId; };
        moveOutIf(requestQueue, removed, ofRequest);
        moveOutIf(priorityQueue, removed, ofRequest);
        moveOutIf(delayedQueue, removed, [&](const auto &entry) { return ofRequest(entry.second); });
        releaseNumber(requestId, Ending::Unanswered);
    }
    if (awaitingReplyQueue.empty()) {
        callBusy(false);
    }
    for (const Item &item : removed) {
        callResult(item.callback, ReturnCode::Cancelled, {}, requestId);
    }
}

void ProtocolHandlerPrivate::eraseRequest(uint32_t requestId)
{
    std::lock_guard lock(queueMutex);
    std::erase_if(requestQueue, [&](const Item &item) { return item.requestId == requestId; });
    awaitingReplyQueue.remove(requestId);
    takeTimedOut(requestId);
    // Keeping the number until the next abort would leak one of the 128 per erase.
    releaseNumber(requestId, Ending::Unanswered);
}

void ProtocolHandlerPrivate::abortReportCommunication(uint16_t reportId)
{
    std::lock_guard lock(queueMutex);
    const auto awaiting = awaitingReplyQueue.reportIds();
    if (std::find(awaiting.begin(), awaiting.end(), reportId) != awaiting.end() && abortReport &&
        abortReport->supported()) {
        abortReport->abort(reportId, std::nullopt);
    }
    std::vector<uint32_t> dropped;
    std::erase_if(requestQueue, [&](const Item &item) {
        if (item.report.id != reportId) {
            return false;
        }
        dropped.push_back(item.requestId);
        return true;
    });
    // A dropped report may have been all that still held its request's
    // number; the reports before it were answered.
    for (const uint32_t requestId : dropped) {
        releaseNumber(requestId, Ending::Answered);
    }
}

void ProtocolHandlerPrivate::abortCommunication(bool sendAbort, ReturnCode answer)
{
    // The measurements' state is reset before anything is cancelled: a
    // measurement that a cancel lets start (one parked behind the cancelled
    // one), or that another thread starts meanwhile, engages its state after
    // this and keeps it; one that engaged it before sees its generation
    // overtaken and cancels its own request.
    for (const char *name : kMeasurementInterfaces) {
        if (auto *measurement = requestHandler->getReportforMetaObjectName(name)) {
            guarded("A clearState", [&] { measurement->clearState(); });
        }
    }
    std::list<Item> cancelled;
    {
        std::lock_guard lock(queueMutex);
        cancelled.swap(requestQueue);
    }
    for (const Item &item : cancelled) {
        callResult(item.callback, answer, {}, item.requestId);
    }
    {
        std::lock_guard lock(queueMutex);
        responseQueue.clear();
        droppingResponses = false;
    }
    if (sendAbort && abortReport && abortReport->supported()) {
        for (const uint16_t id : awaitingReplyQueue.reportIds()) {
            abortReport->abort(id, std::nullopt);
        }
    }
    for (const Item &item : awaitingReplyQueue.takeAll()) {
        callResult(item.callback, answer, {}, item.requestId);
    }
    std::lock_guard lock(queueMutex);
    // Ended unanswered, whether or not abort reports went out for them.
    for (const auto &entry : requestMapping) {
        retireNumber(entry.second);
    }
    requestMapping.clear();
    queueDepth.reset();
}

void ProtocolHandlerPrivate::clearState()
{
    for (const auto &object : requestHandler->reports()) {
        guarded("A clearState", [&] { object->clearState(); });
    }
    for (const auto &object : responseHandler->reports()) {
        guarded("A clearState", [&] { object->clearState(); });
    }
    processOutgoingReports();
    abortCommunication(true);
    {
        // A new connection: nothing of the last one answers on it, and no
        // restart of the last one holds anything back.
        std::lock_guard lock(queueMutex);
        retiredNumbers.fill(0);
        retirements = 0;
        restartHold = false;
        passingHold.clear();
    }
    deviceApiVersion = 1;
    awaitingReplyQueue.setApiVersion(1);
    *queueSuspended = false;
}

// ---------------------------------------------------------------------------
// Start-up

void ProtocolHandlerPrivate::initialize(std::optional<ProtocolHandler::InitializeCallback> &&callback)
{
    clearState();
    initialized = false;
    supportedReports->send(ResultCallback(
        [this, callback = std::move(callback)](ReturnCode code, const std::any &, unsigned) {
            afterSupportedReports(code, callback);
        }));
}

void ProtocolHandlerPrivate::failInitialization(const char *line, int code,
                                                const std::optional<ProtocolHandler::InitializeCallback> &callback)
{
    hidLog(HidLogLevel::Warning, "{}", line);
    callErrorCallback(code, {});
    if (callback && *callback) {
        guarded("The initialisation callback", [&] { (*callback)(code); });
    }
}

void ProtocolHandlerPrivate::afterSupportedReports(ReturnCode code,
                                                   const std::optional<ProtocolHandler::InitializeCallback> &callback)
{
    if (code != ReturnCode::Success) {
        failInitialization("Init failed, because of a SupportedReports error.", kNotInitializedError, callback);
        return;
    }
    if (supportedReports->reportSupported(REPORT_ID_API_VERSION)) {
        apiVersion->request(ResultCallback([this, callback](ReturnCode versionCode, const std::any &data, unsigned) {
            afterApiVersion(versionCode, data, callback);
        }));
        return;
    }
    finishInitialization(callback);
}

void ProtocolHandlerPrivate::afterApiVersion(ReturnCode code, const std::any &data,
                                             const std::optional<ProtocolHandler::InitializeCallback> &callback)
{
    const auto *version = std::any_cast<unsigned>(&data);
    if (code != ReturnCode::Success || version == nullptr) {
        failInitialization("Init failed, because of an ApiVersion error. closing the device!", kNotInitializedError,
                           callback);
        return;
    }
    if (supportedApiVersion == 1 && *version > 3) {
        const auto line =
            fmt::format("Init failed, because devices api version is to new ({}). closing the device!", *version);
        failInitialization(line.c_str(), kInitApiTooNewError, callback);
        return;
    }
    deviceApiVersion = *version;
    awaitingReplyQueue.setApiVersion(*version);
    finishInitialization(callback);
}

void ProtocolHandlerPrivate::finishInitialization(const std::optional<ProtocolHandler::InitializeCallback> &callback)
{
    const auto list = supportedReports->supportedReports();
    if (std::find(list.begin(), list.end(), REPORT_ID_DATA_READ) != list.end()) {
        requestQueueDepth();
    }
    initialized = true;
    // Each observer is guarded on its own: one that throws keeps neither the
    // others from the list nor the start-up from reporting its result.
    supportedReportsChangedCallbacks.call(list);
    if (callback && *callback) {
        guarded("The initialisation callback", [&] { (*callback)(0); });
    }
}

// ---------------------------------------------------------------------------
// ProtocolHandler

ProtocolHandler::ProtocolHandler(std::unique_ptr<ReportHandler<request::RequestReport>> &&requestHandler,
                                 std::unique_ptr<ReportHandler<response::ResponseReport>> &&responseHandler,
                                 RequesterType requesterType, SupportedApiVersion supportedApiVersion,
                                 bool allowUninitializedCommunication)
    : d(std::make_unique<ProtocolHandlerPrivate>(this, std::move(requestHandler), std::move(responseHandler),
                                                 requesterType, supportedApiVersion, allowUninitializedCommunication))
{
    auto *priv = d.get();
    d->requestHandler->callWhenAvailable<request::SupportedReports>([priv](request::SupportedReports &list) {
        list.addSupportedReportsChangedCallback([priv](const std::vector<uint16_t> &ids) {
            if (priv->initialized) {
                priv->supportedReportsChangedCallbacks.call(ids);
            }
        });
    });
    auto &requests = *d->requestHandler;
    requests.registerReport<request::Acknowledge>(*this);
    requests.registerReport<request::ExtendTimeout>(*this);
    d->supportedReports = requests.registerReport<request::SupportedReports>(*this);
    d->apiVersion = requests.registerReport<request::ApiVersion>(*this);
    d->abortReport = requests.registerReport<request::AbortReport>(*this);
    d->responseHandler->registerReport<response::Acknowledge>(*this);
}

ProtocolHandler::~ProtocolHandler()
{
    // Report objects withdraw their subscriptions from this handler while they
    // are destroyed, so they go while the private part is still whole.
    d->supportedReports.reset();
    d->apiVersion.reset();
    d->abortReport.reset();
    d->requestHandler.reset();
    d->responseHandler.reset();
}

ReportHandler<request::RequestReport> &ProtocolHandler::requestHandler() { return *d->requestHandler; }

ReportHandler<response::ResponseReport> &ProtocolHandler::responseHandler() { return *d->responseHandler; }

AwaitingReplyQueue &ProtocolHandler::awaitingReplyQueue() const { return d->awaitingReplyQueue; }

BulkDataLog &ProtocolHandler::bulkDataLog() { return d->bulkDataLog; }

bool ProtocolHandler::allowUninitializedCommunication() const { return d->allowUninitializedCommunication; }

uint32_t ProtocolHandler::deviceApiVersion() const { return d->deviceApiVersion; }

bool ProtocolHandler::reportSupported(uint16_t reportId) const { return d->reportSupported(reportId); }

void ProtocolHandler::registerErrorCallback(ErrorCallback &&callback)
{
    d->setSlot(&ProtocolHandlerPrivate::errorCallback, std::move(callback));
}

void ProtocolHandler::registerBusyCallback(std::function<void(bool)> &&callback)
{
    d->setSlot(&ProtocolHandlerPrivate::busyCallback, std::move(callback));
}

void ProtocolHandler::registerProcessingRequestedCallback(std::function<void()> callback)
{
    d->setSlot(&ProtocolHandlerPrivate::processingRequestedCallback, std::move(callback));
}

void ProtocolHandler::registerSendQueueNewEntryCallback(std::function<void()> callback)
{
    d->setSlot(&ProtocolHandlerPrivate::sendQueueNewEntryCallback, std::move(callback));
}

void ProtocolHandler::registerSendQueueRemoveEntryCallback(std::function<void()> callback)
{
    d->setSlot(&ProtocolHandlerPrivate::sendQueueRemoveEntryCallback, std::move(callback));
}

ProtocolHandler::SubscriptionToken
ProtocolHandler::addSupportedReportsChangedCallback(SupportedReportsChangedCallback &&callback)
{
    return d->supportedReportsChangedCallbacks.add(std::move(callback));
}

void ProtocolHandler::removeSupportedReportsChangedCallback(SubscriptionToken token)
{
    d->supportedReportsChangedCallbacks.remove(token);
}

uint32_t ProtocolHandler::newRequestId() { return d->nextRequestId.fetch_add(1); }

uint32_t ProtocolHandler::sendReport(hid_report_t &&report, std::vector<uint16_t> &&expectedReplyIds,
                                     OptionalResultCallback &&callback, std::chrono::milliseconds delay)
{
    const uint32_t requestId = newRequestId();
    sendReport(requestId, std::move(report), std::move(expectedReplyIds), std::move(callback), delay);
    return requestId;
}

uint32_t ProtocolHandler::sendReport(const hid_report_t &report, std::vector<uint16_t> &&expectedReplyIds,
                                     OptionalResultCallback &&callback, std::chrono::milliseconds delay)
{
    return sendReport(hid_report_t(report), std::move(expectedReplyIds), std::move(callback), delay);
}

void ProtocolHandler::sendReport(uint32_t requestId, hid_report_t &&report, std::vector<uint16_t> &&expectedReplyIds,
                                 OptionalResultCallback &&callback, std::chrono::milliseconds delay)
{
    d->queueRequest(d->makeItem(std::move(report), requestId, std::move(expectedReplyIds), std::move(callback), false),
                    delay);
}

void ProtocolHandler::sendReport(uint32_t requestId, const hid_report_t &report,
                                 std::vector<uint16_t> &&expectedReplyIds, OptionalResultCallback &&callback,
                                 std::chrono::milliseconds delay)
{
    sendReport(requestId, hid_report_t(report), std::move(expectedReplyIds), std::move(callback), delay);
}

uint32_t ProtocolHandler::sendPriorityReport(hid_report_t &&report, std::vector<uint16_t> &&expectedReplyIds,
                                             OptionalResultCallback &&callback, bool atFront, bool dropOnTimeout)
{
    const uint32_t requestId = newRequestId();
    sendPriorityReport(requestId, std::move(report), std::move(expectedReplyIds), std::move(callback), atFront,
                       dropOnTimeout);
    return requestId;
}

uint32_t ProtocolHandler::sendPriorityReport(const hid_report_t &report, std::vector<uint16_t> &&expectedReplyIds,
                                             OptionalResultCallback &&callback, bool atFront, bool dropOnTimeout)
{
    return sendPriorityReport(hid_report_t(report), std::move(expectedReplyIds), std::move(callback), atFront,
                              dropOnTimeout);
}

void ProtocolHandler::sendPriorityReport(uint32_t requestId, hid_report_t &&report,
                                         std::vector<uint16_t> &&expectedReplyIds, OptionalResultCallback &&callback,
                                         bool atFront, bool dropOnTimeout)
{
    d->queuePriorityRequest(
        d->makeItem(std::move(report), requestId, std::move(expectedReplyIds), std::move(callback), dropOnTimeout),
        atFront);
}

void ProtocolHandler::sendPriorityReport(uint32_t requestId, const hid_report_t &report,
                                         std::vector<uint16_t> &&expectedReplyIds, OptionalResultCallback &&callback,
                                         bool atFront, bool dropOnTimeout)
{
    sendPriorityReport(requestId, hid_report_t(report), std::move(expectedReplyIds), std::move(callback), atFront,
                       dropOnTimeout);
}

void ProtocolHandler::sendResponse(hid_report_t &&report, std::function<void()> onSent)
{
    d->queueResponse(std::move(report), std::move(onSent));
}

void ProtocolHandler::sendResponse(const hid_report_t &report, std::function<void()> onSent)
{
    sendResponse(hid_report_t(report), std::move(onSent));
}

void ProtocolHandler::setQueueSuspended(bool suspended) { *d->queueSuspended = suspended; }

void ProtocolHandler::registerQueueTurnCallback(QueueTurnCallback &&callback)
{
    std::lock_guard lock(d->queueTurnMutex);
    d->queueTurn = std::move(callback);
}

void ProtocolHandler::holdQueue(std::function<void(QueueHold)> &&step, std::function<void()> &&failed)
{
    QueueTurnCallback turn;
    {
        std::lock_guard lock(d->queueTurnMutex);
        turn = d->queueTurn;
    }
    auto begin = [suspended = d->queueSuspended, step = std::move(step),
                  failed = std::move(failed)](QueueTurn taken) {
        *suspended = true;
        // The queue goes on before the turn goes back: what the turn lets
        // start finds it going.
        QueueHold hold(nullptr, [suspended, taken = std::move(taken)](const void *) mutable {
            *suspended = false;
            taken.reset();
        });
        try {
            step(std::move(hold));
        } catch (const std::exception &e) {
            hidLog(HidLogLevel::Error, "A step that holds the request queue failed: {}", e.what());
            failed();
        } catch (...) {
            hidLog(HidLogLevel::Error, "A step that holds the request queue failed.");
            failed();
        }
    };
    if (!turn) {
        begin(nullptr);
        return;
    }
    turn(std::move(begin));
}

void ProtocolHandler::restartQueue()
{
    // On the protocol thread: the read is sent under the queue lock, and the
    // callbacks it causes must not run there on a caller's thread.
    d->postAction([priv = d.get()] { priv->requestQueueDepth(); });
}

void ProtocolHandler::processReports() { d->processPass(); }

bool ProtocolHandler::sendQueueEmpty() const
{
    std::lock_guard lock(d->sendMutex);
    return d->sendQueue.empty();
}

hid_report_t ProtocolHandler::takeFromSendQueue()
{
    hid_report_t report{};
    {
        std::lock_guard lock(d->sendMutex);
        if (d->sendQueue.empty()) {
            hidLog(HidLogLevel::Error, "The send queue is empty; nothing to take.");
            return report;
        }
        auto [taken, replyId] = d->sendQueue.front();
        d->sendQueue.pop_front();
        report = taken;
        if (replyId) {
            d->awaitingReplyQueue.setAcknowledgeTimeoutStart(*replyId, Clock::now());
        }
    }
    d->callSlot("The send-queue-remove-entry callback", &ProtocolHandlerPrivate::sendQueueRemoveEntryCallback);
    return report;
}

void ProtocolHandler::addToRecieveQueue(hid_report_t &&report)
{
    {
        std::lock_guard lock(d->receiveMutex);
        d->receiveQueue.push_back(report);
    }
    d->requestProcessing();
}

void ProtocolHandler::acknowledgeReply(int replyId) { d->awaitingReplyQueue.acknowledgeReply(replyId); }

void ProtocolHandler::timeoutReply(int replyId) { d->awaitingReplyQueue.timeoutEntry(replyId); }

bool ProtocolHandler::incReceivedMessagesAndCheckExpectation(std::optional<int> replyId, uint16_t expected)
{
    return d->awaitingReplyQueue.incReceivedMessagesAndCheckExpectation(replyId, expected);
}

void ProtocolHandler::updateReplyQueueReport(int replyId, hid_report_t &&report)
{
    d->awaitingReplyQueue.updateReport(replyId, std::move(report));
}

void ProtocolHandler::setDataTimeout(report_id id, const std::chrono::milliseconds &timeout)
{
    d->awaitingReplyQueue.setDataTimeout(id, timeout);
}

void ProtocolHandler::setAckTimeout(report_id id, const std::chrono::milliseconds &timeout)
{
    d->awaitingReplyQueue.setAckTimeout(id, timeout);
}

bool ProtocolHandler::extendTimeout(uint16_t reportId, uint16_t requestInfo, const std::chrono::seconds &timeout)
{
    return d->awaitingReplyQueue.extendTimeout(reportId, requestInfo, timeout);
}

std::optional<std::chrono::milliseconds> ProtocolHandler::nextReportTimeout() const
{
    auto next = d->awaitingReplyQueue.nextTimeoutInterval();
    auto consider = [&](milliseconds wait) {
        if (!next || wait < *next) {
            next = wait;
        }
    };
    {
        std::lock_guard lock(d->queueMutex);
        const auto now = Clock::now();
        for (const auto &[due, item] : d->delayedQueue) {
            const auto left = due - now;
            consider(left < milliseconds(2) ? milliseconds(1) : std::chrono::duration_cast<milliseconds>(left));
        }
    }
    std::lock_guard lock(d->actionsMutex);
    if (!d->actions.empty()) {
        consider(milliseconds(1));
    }
    return next;
}

void ProtocolHandler::checkForTimeouts() { d->checkTimeouts(); }

void ProtocolHandler::cancelRequest(uint32_t requestId) { d->cancelRequestWithCallbacks(requestId); }

void ProtocolHandler::eraseRequest(uint32_t requestId) { d->eraseRequest(requestId); }

void ProtocolHandler::abortReport(uint16_t reportId)
{
    d->postAction([priv = d.get(), reportId] { priv->abortReportCommunication(reportId); });
}

void ProtocolHandler::abortCommunication(bool sendAbort, std::optional<DoneCallback> &&done)
{
    // Done also when the cancel met an exception: a restart waits for it.
    d->postAction([priv = d.get(), sendAbort, done = std::move(done)] {
        guarded("The cancel of the pending traffic", [&] { priv->abortCommunication(sendAbort); });
        if (done && *done) {
            (*done)();
        }
    });
}

void ProtocolHandler::holdForRestart() { d->holdForRestart(); }

void ProtocolHandler::endRestartHold()
{
    d->endRestartHold();
    // What waited behind the hold may go now.
    d->requestProcessing();
}

void ProtocolHandler::abandonCommunication()
{
    d->postAction([priv = d.get()] { priv->abortCommunication(false, ReturnCode::Timeout); });
}

void ProtocolHandler::clearState(std::optional<DoneCallback> &&done)
{
    d->postAction([priv = d.get(), done = std::move(done)] {
        priv->clearState();
        if (done && *done) {
            (*done)();
        }
    });
}

void ProtocolHandler::setError(int code, const std::string &message) { d->callErrorCallback(code, message); }

void ProtocolHandler::initialize(std::optional<InitializeCallback> &&callback)
{
    // The reset runs queued traffic out under the queue lock and calls its
    // callbacks; on the caller's thread that could meet the protocol thread
    // holding the device's lock the other way round.
    d->postAction([priv = d.get(), cb = std::move(callback)]() mutable { priv->initialize(std::move(cb)); });
}

} // namespace tvx::devices::tevrix::hid::report
