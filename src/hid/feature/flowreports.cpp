/*
 * Passes progress and step reports on to two listener lists, wrapping each listener in guarded as
 * it is added. Step reports first change m_stepStatus under m_mutex, then announce a local copy
 * after the lock is released. A listener that reports a step itself would otherwise lock the mutex
 * twice.
 */
#include "hid/feature/flowreports.h"

#include "hid/report/guarded.h"

namespace tvx::devices::tevrix::hid::feature {

void FlowReports::addProgressListener(ProgressChangedCallback &&callback)
{
    m_progressListeners.add([callback = std::move(callback)](const FwUpdate::Progress &progress) {
        guarded("A firmware update progress listener", [&] { callback(progress); });
    });
}

void FlowReports::addStepListener(StepStatusChangedCallback &&callback)
{
    m_stepListeners.add([callback = std::move(callback)](const FwUpdate::UpdateStepStatus &status) {
        guarded("A firmware update step listener", [&] { callback(status); });
    });
}

void FlowReports::progress(const FwUpdate::Progress &progress) const { m_progressListeners.call(progress); }

void FlowReports::newStep(FwUpdate::UpdateStepType step, std::optional<FwUpdate::Progress> progress)
{
    const FwUpdate::UpdateStepStatus status{step, progress};
    {
        std::lock_guard lock(m_mutex);
        m_stepStatus = status;
    }
    announce(status);
}

void FlowReports::stepProgress(std::uint32_t done, std::uint32_t total)
{
    FwUpdate::UpdateStepStatus status;
    {
        std::lock_guard lock(m_mutex);
        if (!m_stepStatus) {
            return;
        }
        // Only the progress changes, the step's type stays: after newStep, stepProgress(3, 10)
        // announces that same step with 3 of 10.
        m_stepStatus->progress = FwUpdate::Progress{done, total};
        status = *m_stepStatus;
    }
    announce(status);
}

void FlowReports::announce(const FwUpdate::UpdateStepStatus &status) const { m_stepListeners.call(status); }

} // namespace tvx::devices::tevrix::hid::feature
