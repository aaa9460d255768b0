#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "device/rebootturns.h"
#include "device/turnwait.h"
#include "device/usbidentities.h"

using namespace tevrix::device::library::detail::device;

namespace {

const std::vector<VidPid> kShared{{USB_DEVICE_IDS[0].vid, USB_DEVICE_IDS[0].pid}};

// Every way a restart's wait for its turn ends: the restart goes on once
// when the turn was taken and its beginning went through, and is held back
// once on every way the wait fails. A continuation the engine drops unrun
// (only as the engine itself goes) answers nothing.
struct TurnWaitCase {
    const char *name;
    bool takeThrows;
    bool stopped;
    // What the continuation the engine gets becomes: run, dropped unrun, or
    // a throw before it was kept.
    enum class AfterCancel { Runs, Dropped, Throws } afterCancel;
    bool beginThrows;
    std::vector<bool> answers;
};

void PrintTo(const TurnWaitCase &c, std::ostream *os) { *os << c.name; }

class RestartTurnWait : public testing::TestWithParam<TurnWaitCase> {};

TEST_P(RestartTurnWait, AnswersOnceAndHoldsBackEveryWayItFails)
{
    const auto &c = GetParam();
    RebootTurns turns;
    std::stop_source stop;
    if (c.stopped) {
        stop.request_stop();
    }
    const auto held = c.stopped ? turns.take(kShared, std::stop_source().get_token()) : RebootTurns::Turn();
    std::vector<bool> answers;
    bool began = false;
    waitForTurnThenGoOn(
        [&] {
            if (c.takeThrows) {
                throw std::runtime_error("no turn");
            }
            return turns.take(kShared, stop.get_token());
        },
        [&](std::function<void()> then) {
            switch (c.afterCancel) {
            case TurnWaitCase::AfterCancel::Runs:
                then();
                break;
            case TurnWaitCase::AfterCancel::Dropped:
                break;
            case TurnWaitCase::AfterCancel::Throws:
                throw std::runtime_error("not queued");
            }
        },
        [&](RebootTurns::Turn turn) {
            if (!turn) {
                return false;
            }
            began = true;
            if (c.beginThrows) {
                throw std::runtime_error("no plan");
            }
            return true;
        },
        [&](bool goOn) { answers.push_back(goOn); });
    EXPECT_EQ(answers, c.answers);
    // Whatever became of the wait, the turn is free again for the next.
    if (!c.stopped) {
        EXPECT_TRUE(turns.tryTake(kShared));
        EXPECT_EQ(began, c.afterCancel == TurnWaitCase::AfterCancel::Runs && !c.takeThrows);
    }
}

using After = TurnWaitCase::AfterCancel;

INSTANTIATE_TEST_SUITE_P(
    Ends, RestartTurnWait,
    testing::Values(TurnWaitCase{"GoesOn", false, false, After::Runs, false, {true}},
                    TurnWaitCase{"Stopped", false, true, After::Runs, false, {false}},
                    TurnWaitCase{"TakeThrows", true, false, After::Runs, false, {false}},
                    TurnWaitCase{"CancelThrows", false, false, After::Throws, false, {false}},
                    TurnWaitCase{"ContinuationDropped", false, false, After::Dropped, false, {}},
                    TurnWaitCase{"BeginThrows", false, false, After::Runs, true, {false}}),
    [](const auto &test) { return std::string(test.param.name); });

} // namespace
