#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

// Restarts the device (report 0x100): from its application into its
// bootloader or back, as the device decides. The device leaves the bus when it
// restarts, so the request is coupled with a reconnect that the device object
// carries out through the callbacks it registers here; the caller hears one
// outcome for both.
//
// Threads: `reboot` from any thread; the restart begins there, or later on
// the thread the may-begin callback lets it begin from; everything after
// that, the prepare-, abort- and trigger-reconnect callbacks included, on the
// protocol thread; the caller's callback on the thread that reports the
// reconnect (the protocol thread when the request itself failed or was never
// sent). The device object registers the callbacks before any reboot; they
// are kept under a lock all the same, as registration runs on the opening
// thread while the protocol thread is live.
class BootloaderReboot : public RequestReport {
public:
    static constexpr char INTERFACE[] = "BootloaderReboot";

    enum class ReconnectResult : int {
        Success = 0,
        TooManyDevices = 1,
        NotFound = 2,
        ReopenFailed = 3,
        RebootFailed = 4,
    };

    // Lets the restart begin.
    using BeginCallback = std::function<void()>;
    // Before anything of the restart happens: the device lets it begin by
    // calling begin once, at once or later from any thread (after what it
    // waits for, a measurement in flight, has its answer).
    using MayBeginCallback = std::function<void(BeginCallback &&begin)>;
    // Lets the reboot report go (true), or ends the reboot without it (false).
    using GoOnCallback = std::function<void(bool)>;
    // Before the reboot report: the device readies itself for the reader's
    // departure and then calls goOn exactly once, on the protocol thread,
    // before it returns or later (the protocol thread runs on meanwhile).
    using PrepareReconnectCallback = std::function<void(GoOnCallback &&goOn)>;
    // The restart begins: called first, before anything is cancelled.
    using RestartBeginsCallback = std::function<void()>;
    using AbortReconnectCallback = std::function<void()>;
    using ReconnectResultCallback = std::function<void(ReconnectResult)>;
    using TriggerReconnectCallback = std::function<void(ReconnectResultCallback &&)>;

    // How long the protocol thread waits after handing the report to the
    // transport when the device leaves without acknowledging it.
    static constexpr std::chrono::milliseconds kNoAckPause{500};

    explicit BootloaderReboot(ProtocolHandler &handler);

    // Once the may-begin callback lets the restart begin: holds the engine's
    // queues for the restart (nothing but 0x100 goes to the device from then
    // on, see ProtocolHandler::holdForRestart), tells the restart-begins
    // callback, cancels the pending traffic, then, once the prepare-reconnect
    // callback lets it go on, sends 0x100 and hands the reconnect to the
    // trigger-reconnect callback. The callback gets Success, or
    // ReconnectFailed with the ReconnectResult, or the request's own failure
    // code (5, 7, 8) with RebootFailed; Cancelled with RebootFailed when the
    // prepare-reconnect callback let nothing be sent (or threw).
    void reboot(OptionalResultCallback &&callback);

    void registerMayBeginCallback(MayBeginCallback &&callback);
    void registerRestartBeginsCallback(RestartBeginsCallback &&callback);
    void registerPrepareReconnectCallback(PrepareReconnectCallback &&callback);
    void registerAbortReconnectCallback(AbortReconnectCallback &&callback);
    void registerTriggerReconnectCallback(TriggerReconnectCallback &&callback);

    // For a device kind whose application leaves without acknowledging 0x100.
    void setNoAckWorkaround(bool enabled);
    void setNoAckPause(std::chrono::milliseconds pause);

    // The reboot ends at the acknowledgement; no report is this class's.
    ProcessingResult processIncomingReply(const hid_report_t &report) override;

private:
    void beginRestart(const OptionalResultCallback &callback);
    void continueReboot(const OptionalResultCallback &callback);
    void sendReboot(const OptionalResultCallback &callback);
    // The prepare-reconnect callback let nothing be sent.
    void rebootHeldBack(const OptionalResultCallback &callback);
    void rebootRequestEnded(ReturnCode code, unsigned requestId, const OptionalResultCallback &callback);
    void startReconnect(unsigned requestId, const OptionalResultCallback &callback);

    mutable std::mutex m_callbackMutex;
    MayBeginCallback m_mayBegin;
    RestartBeginsCallback m_restartBegins;
    PrepareReconnectCallback m_prepareReconnect;
    AbortReconnectCallback m_abortReconnect;
    TriggerReconnectCallback m_triggerReconnect;
    std::atomic<bool> m_noAck{false};
    std::atomic<std::chrono::milliseconds::rep> m_noAckPauseMs{kNoAckPause.count()};
};

} // namespace tvx::devices::tevrix::hid::report::request
