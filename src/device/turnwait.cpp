/*
 * Waits for a turn on the calling thread, then passes it to a continuation that afterCancel runs,
 * with a shared flag letting only the first decision reach goOn.
 */
#include "device/turnwait.h"

#include <atomic>
#include <memory>
#include <utility>

#include "hid/report/guarded.h"

namespace tevrix::device::library::detail::device {

using tvx::devices::tevrix::hid::guarded;

void waitForTurnThenGoOn(const std::function<RebootTurns::Turn()> &take,
                         const std::function<void(std::function<void()>)> &afterCancel,
                         std::function<bool(RebootTurns::Turn)> begin, std::function<void(bool)> goOn)
{
    auto decided = std::make_shared<std::atomic<bool>>(false);
    auto decide = [decided, goOn = std::move(goOn)](bool goesOn) {
        if (!decided->exchange(true)) {
            goOn(goesOn);
        }
    };
    // A wait that failed goes on as one that was stopped, without a turn:
    // the answer still comes where the continuation runs.
    auto turn = std::make_shared<RebootTurns::Turn>();
    // A std::function must be copyable and a Turn is not, so the continuation holds the turn
    // through a shared pointer.
    guarded("The wait for a reboot turn", [&] { *turn = take(); });
    bool handedOn = false;
    guarded("The wait for a reboot turn", [&] {
        afterCancel([turn, begin = std::move(begin), decide] {
            bool goesOn = false;
            guarded("The end of the wait for a reboot turn", [&] { goesOn = begin(std::move(*turn)); });
            decide(goesOn);
        });
        handedOn = true;
    });
    // Reached with handedOn false when afterCancel threw; had the continuation already answered
    // before that, decide drops this second answer.
    if (!handedOn) {
        decide(false);
    }
}

} // namespace tevrix::device::library::detail::device
