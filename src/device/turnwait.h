#pragma once

#include <functional>

#include "device/rebootturns.h"

namespace tevrix::device::library::detail::device {

// The body of a restart's wait for its turn, run on the wait's own thread.
// take waits for the turn and takes it (empty when the wait was stopped);
// afterCancel runs the continuation it gets later on another thread (the
// protocol thread, once the engine's pending traffic is cancelled); begin,
// run there with the turn, begins the restart and answers whether the
// reboot report may go (false for an empty turn or a closing device). goOn
// gets that answer exactly once, there, and false on every way the wait
// fails: a take that throws (as a stopped wait, from the continuation), a
// begin that throws, or an afterCancel that throws (then on this thread). A
// restart whose wait failed is thus held back, never left waiting with its
// engine held. A continuation the engine drops unrun (it does so only as
// it goes itself) answers nothing: what it would reach is going too.
void waitForTurnThenGoOn(const std::function<RebootTurns::Turn()> &take,
                         const std::function<void(std::function<void()>)> &afterCancel,
                         std::function<bool(RebootTurns::Turn)> begin, std::function<void(bool)> goOn);

} // namespace tevrix::device::library::detail::device
