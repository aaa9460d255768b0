#pragma once

#include <any>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "hid/feature/fwupdate.h"
#include "hid/report/report.h"

namespace tvx::devices::tevrix::hid::feature {

// One run of an update step chain, shared by the continuations that carry it:
// the done callback, called at most once, and whether the run has ended.
// A continuation of an ended run does nothing, so a request still under way
// cannot carry a run on once its outcome is out. An exception inside a step
// ends the run with the Error that step stands for: the engine would only log
// it, and the caller would wait for an outcome that never comes.
//
// Threads: the steps of one run follow one another (protocol thread, the
// thread that reports a reconnect, the starting thread); ending a run may
// race a late step of it, so the state is atomic and the done callback is
// taken under a lock and called outside it.
class FlashRun {
public:
    // Called with the Error before it is reported, for a run that fails
    // (the direct flow logs and resets its progress there).
    using FailureHook = std::function<void(FwUpdate::Error)>;

    explicit FlashRun(std::optional<FlashDoneCallback> done, FailureHook onFailure = {});
    FlashRun(const FlashRun &) = delete;
    FlashRun &operator=(const FlashRun &) = delete;

    bool ended() const noexcept;

    // Ends the run and reports the outcome; later calls do nothing.
    void finish(FwUpdate::Error error) noexcept;
    // Ends the run with a failure: the hook, then the report.
    void fail(FwUpdate::Error error) noexcept;
    // Ends the run without reporting and hands its done callback on.
    std::optional<FlashDoneCallback> handOver() noexcept;
    // Ends the run without reporting: another run reports from now on.
    void close() noexcept;
    // The done callback, for a run that hands the update on while keeping
    // the right to report should the hand-over itself fail.
    std::optional<FlashDoneCallback> doneCopy() const;

    // Runs one step unless the run has ended; an exception ends the run
    // through `fail` with onException.
    template <typename Step>
    void step(FwUpdate::Error onException, Step &&body) noexcept
    {
        if (ended()) {
            return;
        }
        try {
            body();
        } catch (const std::exception &error) {
            failWithException(onException, error.what());
        } catch (...) {
            failWithException(onException, "unknown exception");
        }
    }

private:
    void failWithException(FwUpdate::Error error, std::string_view what) noexcept;
    std::optional<FlashDoneCallback> take() noexcept;

    std::atomic<bool> m_ended{false};
    const FailureHook m_onFailure;
    mutable std::mutex m_mutex;
    std::optional<FlashDoneCallback> m_done;
};

// A request's completion callback that goes on with the run: `next` runs as a
// step of it (nothing once it has ended, an exception ends it with
// onException).
using RequestContinuation = std::function<void(report::Report::ReturnCode, const std::any &)>;
report::ResultCallback continueRun(std::shared_ptr<FlashRun> run, FwUpdate::Error onException,
                                   RequestContinuation next);

// The Error a failed reboot with reconnect stands for: Error::TooManyDevices
// when the reconnect found several candidates, `otherwise` for every other
// failure.
FwUpdate::Error rebootFailure(const std::any &rebootData, FwUpdate::Error otherwise);

// The device lists the bootloader's main-image transfer: it runs its
// bootloader.
bool runsBootloader(const FwUpdate::RequestRegistry &registry);

} // namespace tvx::devices::tevrix::hid::feature
