/*
 * Lets one outcome out of each update run: finish, handOver and close all go through take, whose
 * atomic exchange gives the done callback to the first of them. continueRun turns a request's
 * completion into a step of the run, which is skipped once the run has ended. Failures pass
 * through fail, which calls the hook before finish reports.
 */
#include "hid/feature/flashrun.h"

#include "hid/report/logging.h"
#include "hid/report/reporthandler.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/bootloaderreboot.h"

namespace tvx::devices::tevrix::hid::feature {

FlashRun::FlashRun(std::optional<FlashDoneCallback> done, FailureHook onFailure)
    : m_onFailure(std::move(onFailure)), m_done(std::move(done))
{
}

bool FlashRun::ended() const noexcept { return m_ended.load(); }

std::optional<FlashDoneCallback> FlashRun::take() noexcept
{
    // The exchange picks the one caller that ends the run; the lock below only keeps doneCopy from
    // reading m_done while it is moved out.
    if (m_ended.exchange(true)) {
        return std::nullopt;
    }
    std::lock_guard lock(m_mutex);
    std::optional<FlashDoneCallback> done = std::move(m_done);
    // A moved-from optional stays engaged, so it is emptied explicitly.
    m_done.reset();
    return done;
}

void FlashRun::finish(FwUpdate::Error error) noexcept
{
    auto done = take();
    // Covers both a missing callback and an empty std::function, whose call would throw.
    if (!done || !*done) {
        return;
    }
    try {
        (*done)(error);
    } catch (const std::exception &e) {
        hidLogQuietly(HidLogLevel::Error, "The firmware update's done callback threw an exception: {}", e.what());
    } catch (...) {
        hidLogQuietly(HidLogLevel::Error, "The firmware update's done callback threw an unknown exception");
    }
}

void FlashRun::fail(FwUpdate::Error error) noexcept
{
    // Only a look, not a claim: the hook runs before the run counts as ended, and finish decides
    // whose outcome is reported.
    if (ended()) {
        return;
    }
    if (m_onFailure) {
        try {
            m_onFailure(error);
        } catch (...) {
            // The report below matters more than the hook's own work.
        }
    }
    finish(error);
}

std::optional<FlashDoneCallback> FlashRun::handOver() noexcept { return take(); }

void FlashRun::close() noexcept { take(); }

std::optional<FlashDoneCallback> FlashRun::doneCopy() const
{
    std::lock_guard lock(m_mutex);
    return m_done;
}

void FlashRun::failWithException(FwUpdate::Error error, std::string_view what) noexcept
{
    hidLogQuietly(HidLogLevel::Error, "Firmware update step failed: {}", what);
    fail(error);
}

report::ResultCallback continueRun(std::shared_ptr<FlashRun> run, FwUpdate::Error onException,
                                   RequestContinuation next)
{
    // The callback shares ownership of the run, which so lives as long as a request still refers
    // to it.
    return [run = std::move(run), onException, next = std::move(next)](report::Report::ReturnCode code,
                                                                       const std::any &data, unsigned) {
        run->step(onException, [&] { next(code, data); });
    };
}

FwUpdate::Error rebootFailure(const std::any &rebootData, FwUpdate::Error otherwise)
{
    using ReconnectResult = report::request::BootloaderReboot::ReconnectResult;
    // The pointer form of any_cast gives null for empty or foreign data instead of throwing.
    const auto *result = std::any_cast<ReconnectResult>(&rebootData);
    return result != nullptr && *result == ReconnectResult::TooManyDevices ? FwUpdate::Error::TooManyDevices : otherwise;
}

bool runsBootloader(const FwUpdate::RequestRegistry &registry)
{
    const auto flash = registry.reportPtr<report::request::BootloaderFlash>();
    return flash && flash->supported();
}

} // namespace tvx::devices::tevrix::hid::feature
