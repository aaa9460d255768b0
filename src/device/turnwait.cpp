#include "device/turnwait.h"

#include <memory>
#include <utility>

#include "device/answeronce.h"
#include "hid/report/guarded.h"

namespace tevrix::device::library::detail::device {

using tvx::devices::tevrix::hid::guarded;

void waitForTurnThenGoOn(const std::function<RebootTurns::Turn()> &take,
                         const std::function<void(std::function<void()>)> &afterCancel,
                         std::function<bool(RebootTurns::Turn)> begin, std::function<void(bool)> goOn)
{
    auto decide = AnswerOnce<bool>::wrap(std::move(goOn), false);
    bool handedOn = false;
    guarded("The wait for a reboot turn", [&] {
        auto turn = std::make_shared<RebootTurns::Turn>(take());
        afterCancel([turn, begin = std::move(begin), decide] {
            bool goesOn = false;
            guarded("The end of the wait for a reboot turn", [&] { goesOn = begin(std::move(*turn)); });
            decide(goesOn);
        });
        handedOn = true;
    });
    if (!handedOn) {
        decide(false);
    }
}

} // namespace tevrix::device::library::detail::device
