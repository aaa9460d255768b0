/*
 * Runs a ProtocolHandler against a VirtualReader, either step by step on the test thread or with
 * real threads. Reports from the handler's send queue are written to the reader; the reader's sink
 * puts its answers on the receive queue, where the next processReports pass finds them. EngineRig
 * sets that sink and moves the reports itself. DeviceThreads sets no sink, so the answers need one
 * set elsewhere, such as an EngineRig's on the same reader.
 */
#include "enginerig.h"

#include <algorithm>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/requestreport.h"
#include "hid/report/response/responsereport.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;
using namespace std::chrono_literals;

namespace {
constexpr auto kMaxProtocolSleep = 5000ms;
constexpr auto kMaxTransportSleep = 1000ms;
} // namespace

ReplyTaker::ReplyTaker(ProtocolHandler &handler, std::vector<uint16_t> ids)
    : RequestReport(handler, {}), m_ids(std::move(ids))
{
}

report::request::RequestReport::ProcessingResult ReplyTaker::processIncomingReply(const hid_report_t &report)
{
    ProcessingResult result;
    if (std::find(m_ids.begin(), m_ids.end(), report.id) == m_ids.end()) {
        return result;
    }
    result.replyId =
        awaitingReplyQueue().replyIdForRequestInfoId(report, report::AwaitingReplyQueue::AckStatus::Acknowledged);
    // A listed report that no waiting request matches gives the same default result as an unlisted
    // one.
    if (result.replyId) {
        result.status = report::ProcessingStatus::Finished;
        result.data = report;
    }
    return result;
}

void ReplyTaker::registerFor(ProtocolHandler &handler, std::vector<uint16_t> ids)
{
    handler.requestHandler().registerReport(std::make_shared<ReplyTaker>(handler, std::move(ids)), INTERFACE);
}

EngineRig::EngineRig(RigOptions options) : EngineRig(std::make_unique<VirtualReader>(), nullptr, options) {}

EngineRig::EngineRig(VirtualReader &reader, RigOptions options) : EngineRig(nullptr, &reader, options) {}

// The public constructors pass either an owned reader or a pointer, so one of the two is set.
// m_reader may refer to *m_ownReader, which therefore has to be declared, and so initialised,
// before it.
EngineRig::EngineRig(std::unique_ptr<VirtualReader> own, VirtualReader *reader, RigOptions options)
    : m_ownReader(std::move(own)), m_reader(reader != nullptr ? *reader : *m_ownReader),
      m_handler(std::make_unique<ProtocolHandler>(std::make_unique<report::ReportHandler<report::request::RequestReport>>(),
                                                  std::make_unique<report::ReportHandler<report::response::ResponseReport>>(),
                                                  options.requesterType, options.supportedApiVersion,
                                                  options.allowUninitializedCommunication))
{
    m_reader.setSink([this](const hid_report_t &report) { m_handler->addToRecieveQueue(hid_report_t(report)); });
    if (options.registerDataFields) {
        m_handler->requestHandler().registerReport<report::request::DataFields>(*m_handler);
    }
}

EngineRig::~EngineRig()
{
    // An outside reader lives on after the rig, and its next report would otherwise call into a
    // destroyed handler.
    m_reader.setSink({});
}

std::size_t EngineRig::transfer()
{
    std::size_t moved = 0;
    while (!m_handler->sendQueueEmpty()) {
        m_reader.write(m_handler->takeFromSendQueue());
        ++moved;
    }
    return moved;
}

// An answer delivered in one turn may make the next pass queue another request, so turns repeat
// until one moves nothing in either direction. Which of the two moves comes first within a turn
// does not matter.
void EngineRig::pump()
{
    for (;;) {
        m_handler->processReports();
        const std::size_t moved = transfer() + m_reader.deliverDue();
        if (moved == 0) {
            return;
        }
    }
}

// The condition is checked after each pump and before the clock, so it gets at least one check
// even with a limit of zero, and a last one when the limit is reached.
bool EngineRig::pumpUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump();
        if (condition()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= giveUp) {
            return false;
        }
        // Nothing can change before the engine's or the reader's next deadline.
        auto wake = now + m_handler->nextReportTimeout().value_or(kMaxProtocolSleep);
        if (const auto due = m_reader.nextDue()) {
            wake = std::min(wake, *due);
        }
        std::this_thread::sleep_until(std::min(wake, giveUp));
    }
}

int EngineRig::initialize()
{
    std::optional<int> result;
    m_handler->initialize(ProtocolHandler::InitializeCallback([&](int code) { result = code; }));
    pumpUntil([&] { return result.has_value(); });
    // -1 stands for a start-up that reported nothing within pumpUntil's default limit.
    return result.value_or(-1);
}

ProtocolThread::ProtocolThread(ProtocolHandler &handler) : m_handler(handler)
{
    m_handler.registerProcessingRequestedCallback([this] { wake(); });
    m_handler.registerSendQueueRemoveEntryCallback([this] { wake(); });
    m_thread = std::thread([this] { loop(); });
}

ProtocolThread::~ProtocolThread()
{
    {
        std::lock_guard lock(m_deviceMutex);
        m_running = false;
    }
    m_wake.notify_all();
    m_thread.join();
    m_handler.registerProcessingRequestedCallback({});
    m_handler.registerSendQueueRemoveEntryCallback({});
}

// The loop holds this mutex from the start of a pass until it waits, so a notification cannot fall
// between the two and be lost. A callback made from within a pass locks it a second time, hence
// the recursive mutex.
void ProtocolThread::wake()
{
    std::lock_guard lock(m_deviceMutex);
    m_wake.notify_all();
}

// The caller must not hold deviceMutex: the wait lets go of one level of the lock only, and the
// protocol thread could then not run the passes waited for.
void ProtocolThread::sync()
{
    std::unique_lock lock(m_deviceMutex);
    // The pass under way may have started before the call: wait for two.
    const uint64_t until = m_passes + 2;
    while (m_passes < until && m_running) {
        m_wake.notify_all();
        m_wake.wait(lock);
    }
}

void ProtocolThread::loop()
{
    std::unique_lock lock(m_deviceMutex);
    while (m_running) {
        m_handler.processReports();
        ++m_passes;
        // Wakes the threads waiting in sync(), which count passes.
        m_wake.notify_all();
        const auto wait = std::min(m_handler.nextReportTimeout().value_or(kMaxProtocolSleep), kMaxProtocolSleep);
        m_wake.wait_for(lock, wait);
    }
}

DeviceThreads::DeviceThreads(ProtocolHandler &handler, VirtualReader &reader)
    : m_handler(handler), m_reader(reader), m_protocol(handler)
{
    // A report queued before this callback is set is not lost, as the transport thread starts
    // later and looks at the queue before it first sleeps.
    m_handler.registerSendQueueNewEntryCallback([this] { wakeTransport(); });
    m_reader.setWakeup([this] { wakeTransport(); });
    m_transportThread = std::thread([this] { transportLoop(); });
}

DeviceThreads::~DeviceThreads()
{
    {
        std::lock_guard lock(m_transportMutex);
        m_transportRunning = false;
    }
    m_transportWake.notify_all();
    m_transportThread.join();
    m_reader.setWakeup({});
    m_handler.registerSendQueueNewEntryCallback({});
}

void DeviceThreads::wakeTransport()
{
    {
        std::lock_guard lock(m_transportMutex);
        m_transportPending = true;
    }
    m_transportWake.notify_all();
}

void DeviceThreads::transportLoop()
{
    for (;;) {
        {
            std::lock_guard lock(m_transportMutex);
            if (!m_transportRunning) {
                return;
            }
            // Cleared before the queues are looked at: a wake-up that comes during the look sets
            // it again, and the wait below then ends at once. Clearing it afterwards would lose
            // that wake-up.
            m_transportPending = false;
        }
        // One report per turn, as the transport writes them one at a time.
        if (!m_handler.sendQueueEmpty()) {
            m_reader.write(m_handler.takeFromSendQueue());
            continue;
        }
        if (m_reader.deliverDue() > 0) {
            continue;
        }
        auto wake = std::chrono::steady_clock::now() + kMaxTransportSleep;
        if (const auto due = m_reader.nextDue()) {
            wake = std::min(wake, *due);
        }
        std::unique_lock lock(m_transportMutex);
        m_transportWake.wait_until(lock, wake, [this] { return m_transportPending || !m_transportRunning; });
    }
}

} // namespace tvx::test
