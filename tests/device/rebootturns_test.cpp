#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <vector>

#include "device/rebootturns.h"
#include "device/usbidentities.h"

using namespace tevrix::device::library::detail::device;

namespace {

const std::vector<VidPid> kAbsorbance{{USB_DEVICE_IDS[0].vid, USB_DEVICE_IDS[0].pid},
                                      {USB_DEVICE_IDS[1].vid, USB_DEVICE_IDS[1].pid}};
const std::vector<VidPid> kShared{{USB_DEVICE_IDS[0].vid, USB_DEVICE_IDS[0].pid}};
const std::vector<VidPid> kDorv96{{USB_DEVICE_IDS[2].vid, USB_DEVICE_IDS[2].pid}};

// A second taker of any identity held waits until the turn is given back;
// other identities pass at once.
TEST(RebootTurns, FollowOneAnother)
{
    RebootTurns turns;
    std::stop_source never;
    auto first = turns.take(kAbsorbance, never.get_token());
    ASSERT_TRUE(first);
    EXPECT_TRUE(turns.take(kDorv96, never.get_token()));
    // Without waiting: nothing while one of the identities is held.
    EXPECT_FALSE(turns.tryTake(kShared));
    EXPECT_TRUE(turns.tryTake(kDorv96));

    std::atomic<bool> givenBack{false};
    auto second = std::async(std::launch::async, [&] {
        auto turn = turns.take(kShared, never.get_token());
        // Taken only once the first was given back.
        return static_cast<bool>(turn) && givenBack.load();
    });
    givenBack = true;
    first = RebootTurns::Turn();
    EXPECT_TRUE(second.get());
}

// A device being closed stops waiting, without a turn.
TEST(RebootTurns, AStopEndsTheWait)
{
    RebootTurns turns;
    std::stop_source never;
    const auto held = turns.take(kShared, never.get_token());
    std::stop_source closing;
    auto waiting = std::async(std::launch::async,
                              [&] { return static_cast<bool>(turns.take(kAbsorbance, closing.get_token())); });
    closing.request_stop();
    EXPECT_FALSE(waiting.get());
}

} // namespace
