#pragma once

#include <mutex>
#include <optional>

#include "hid/feature/fwupdate.h"
#include "hid/report/callbacklist.h"

namespace tvx::devices::tevrix::hid::feature {

// What an update flow tells its listeners: overall progress and the current
// step with its own progress. The step status is kept from the first step on
// and never emptied.
//
// Threads: listeners are added by FwUpdate while no update runs; reports come
// from the run's continuations and the transfer hooks, which never overlap,
// but may sit on different threads (protocol thread, reconnect reporter), so
// the status is kept under a lock; listeners are called outside it, and what
// one of them throws is logged and goes no further.
class FlowReports {
public:
    void addProgressListener(ProgressChangedCallback &&callback);
    void addStepListener(StepStatusChangedCallback &&callback);

    void progress(const FwUpdate::Progress &progress) const;
    // A new step (engaged from now on) with its progress, if any.
    void newStep(FwUpdate::UpdateStepType step, std::optional<FwUpdate::Progress> progress = std::nullopt);
    // Replaces the current step's progress; nothing before the first step.
    void stepProgress(std::uint32_t done, std::uint32_t total);

private:
    void announce(const FwUpdate::UpdateStepStatus &status) const;

    report::CallbackList<const FwUpdate::Progress &> m_progressListeners;
    report::CallbackList<const FwUpdate::UpdateStepStatus &> m_stepListeners;
    mutable std::mutex m_mutex;
    std::optional<FwUpdate::UpdateStepStatus> m_stepStatus;
};

} // namespace tvx::devices::tevrix::hid::feature
