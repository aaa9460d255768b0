#include "hid/report/request/bootloaderreboot.h"

#include <memory>
#include <thread>

#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"

namespace tvx::devices::tevrix::hid::report::request {

namespace {

// The request's own failures, as opposed to the device's codes 1 to 4, which
// count as sent: the device may refuse and restart all the same.
bool requestFailed(Report::ReturnCode code) { return static_cast<unsigned>(code) > 4; }

template <typename Callback>
Callback copyOf(std::mutex &mutex, const Callback &callback)
{
    std::lock_guard lock(mutex);
    return callback;
}

} // namespace

BootloaderReboot::BootloaderReboot(ProtocolHandler &handler) : RequestReport(handler, {REPORT_ID_BOOTLOADER_REBOOT}) {}

void BootloaderReboot::reboot(OptionalResultCallback &&callback)
{
    const auto mayBegin = copyOf(m_callbackMutex, m_mayBegin);
    if (!mayBegin) {
        beginRestart(callback);
        return;
    }
    mayBegin(BeginCallback([this, callback = std::move(callback)] { beginRestart(callback); }));
}

void BootloaderReboot::beginRestart(const OptionalResultCallback &callback)
{
    // Held first: a call that found the device open just before sends
    // nothing from here on, wherever its request waits.
    protocolHandler().holdForRestart();
    // Told before the cancel: what the cancel lets start (a measurement
    // parked behind a cancelled one) already finds the restart begun.
    if (const auto begins = copyOf(m_callbackMutex, m_restartBegins)) {
        begins();
    }
    // Continues on the protocol thread once every queued and awaiting request
    // has been cancelled; nothing goes to the device about them.
    protocolHandler().abortCommunication(
        false, ProtocolHandler::DoneCallback([this, callback] { continueReboot(callback); }));
}

void BootloaderReboot::continueReboot(const OptionalResultCallback &callback)
{
    const auto prepare = copyOf(m_callbackMutex, m_prepareReconnect);
    if (!prepare) {
        sendReboot(callback);
        return;
    }
    // The restart goes on exactly once, also when the callback throws after
    // or instead of saying how.
    auto decided = std::make_shared<std::atomic<bool>>(false);
    try {
        prepare(GoOnCallback([this, callback, decided](bool goOn) {
            if (decided->exchange(true)) {
                return;
            }
            if (goOn) {
                sendReboot(callback);
            } else {
                rebootHeldBack(callback);
            }
        }));
    } catch (...) {
        if (!decided->exchange(true)) {
            hidLogQuietly(HidLogLevel::Error, "The restart's preparation failed; the device is not restarted.");
            rebootHeldBack(callback);
        }
    }
}

void BootloaderReboot::sendReboot(const OptionalResultCallback &callback)
{
    // Ahead of every queue: a request queued since the cancel (a heartbeat, a
    // caller's that was on its way) would otherwise go first and hold the
    // report back until it has its answer, a measurement's for minutes.
    if (!m_noAck) {
        protocolHandler().sendPriorityReport(
            makeReport(REPORT_ID_BOOTLOADER_REBOOT), {},
            ResultCallback([this, callback](ReturnCode code, const std::any &, unsigned id) {
                rebootRequestEnded(code, id, callback);
            }),
            /*atFront=*/true, /*dropOnTimeout=*/false);
        return;
    }
    // The report must also reach the transport before the pause: with the
    // protocol thread paused, nothing else would send it.
    const uint32_t requestId = protocolHandler().sendPriorityReport(makeReport(REPORT_ID_BOOTLOADER_REBOOT), {},
                                                                    std::nullopt, /*atFront=*/true,
                                                                    /*dropOnTimeout=*/false);
    // The engine runs this action outside its locks, so a nested pass is safe.
    protocolHandler().processReports();
    // sleep_for resumes after a signal with the time that is left.
    std::this_thread::sleep_for(std::chrono::milliseconds(m_noAckPauseMs.load()));
    startReconnect(requestId, callback);
}

void BootloaderReboot::rebootHeldBack(const OptionalResultCallback &callback)
{
    // Nothing went to the device: the reboot ends as one whose request failed
    // on the library side, without a request of its own.
    protocolHandler().endRestartHold();
    if (const auto abort = copyOf(m_callbackMutex, m_abortReconnect)) {
        abort();
    }
    callIfValid(callback, ReturnCode::Cancelled, ReconnectResult::RebootFailed, 0);
}

void BootloaderReboot::rebootRequestEnded(ReturnCode code, unsigned requestId, const OptionalResultCallback &callback)
{
    if (!requestFailed(code)) {
        startReconnect(requestId, callback);
        return;
    }
    // Refused or cancelled before it went out, the report lifted no hold.
    protocolHandler().endRestartHold();
    if (const auto abort = copyOf(m_callbackMutex, m_abortReconnect)) {
        abort();
    }
    callIfValid(callback, code, ReconnectResult::RebootFailed, requestId);
}

void BootloaderReboot::startReconnect(unsigned requestId, const OptionalResultCallback &callback)
{
    const auto trigger = copyOf(m_callbackMutex, m_triggerReconnect);
    if (!trigger) {
        // Nobody can bring the device back: a caller waiting for the outcome
        // must hear that rather than nothing.
        if (const auto abort = copyOf(m_callbackMutex, m_abortReconnect)) {
            abort();
        }
        callIfValid(callback, ReturnCode::ReconnectFailed, ReconnectResult::RebootFailed, requestId);
        return;
    }
    trigger(ReconnectResultCallback([callback, requestId](ReconnectResult result) {
        if (result == ReconnectResult::Success) {
            callIfValid(callback, ReturnCode::Success, {}, requestId);
        } else {
            callIfValid(callback, ReturnCode::ReconnectFailed, result, requestId);
        }
    }));
}

void BootloaderReboot::registerMayBeginCallback(MayBeginCallback &&callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_mayBegin = std::move(callback);
}

void BootloaderReboot::registerPrepareReconnectCallback(PrepareReconnectCallback &&callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_prepareReconnect = std::move(callback);
}

void BootloaderReboot::registerRestartBeginsCallback(RestartBeginsCallback &&callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_restartBegins = std::move(callback);
}

void BootloaderReboot::registerAbortReconnectCallback(AbortReconnectCallback &&callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_abortReconnect = std::move(callback);
}

void BootloaderReboot::registerTriggerReconnectCallback(TriggerReconnectCallback &&callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_triggerReconnect = std::move(callback);
}

void BootloaderReboot::setNoAckWorkaround(bool enabled) { m_noAck = enabled; }

void BootloaderReboot::setNoAckPause(std::chrono::milliseconds pause) { m_noAckPauseMs = pause.count(); }

RequestReport::ProcessingResult BootloaderReboot::processIncomingReply(const hid_report_t &) { return {}; }

} // namespace tvx::devices::tevrix::hid::report::request
