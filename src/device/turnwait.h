#pragma once

#include <functional>

#include "device/rebootturns.h"

namespace tevrix::device::library::detail::device {

// The body of a restart's wait for its turn, run on the wait's own thread.
// take waits for the turn and takes it (empty when the wait was stopped);
// afterCancel runs the continuation it gets later on another thread (once
// the engine's pending traffic is cancelled), or drops it unrun; begin, run
// there with the turn, begins the restart and answers whether the reboot
// report may go (false for an empty turn or a closing device). goOn gets
// that answer exactly once, and false on every other way out: a step that
// throws, a continuation dropped unrun. A restart whose wait failed is thus
// held back, never left waiting with its engine held.
void waitForTurnThenGoOn(const std::function<RebootTurns::Turn()> &take,
                         const std::function<void(std::function<void()>)> &afterCancel,
                         std::function<bool(RebootTurns::Turn)> begin, std::function<void(bool)> goOn);

} // namespace tevrix::device::library::detail::device
