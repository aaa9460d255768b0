/*
 * Checks the observer list's promises on order and lifetime: observers run in the order they were
 * added, and once remove returns, the removed one is no longer running on another thread. The last
 * test forces that overlap with two threads and a condition variable.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hid/report/callbacklist.h"

using tvx::devices::tevrix::hid::report::CallbackList;

TEST(CallbackList, CallsInOrderAndStopsAfterRemove)
{
    CallbackList<int> list;
    std::vector<int> seen;
    const auto a = list.add([&](int v) { seen.push_back(v); });
    list.add([&](int v) { seen.push_back(v * 10); });
    list.call(1);
    list.remove(a);
    list.call(2);
    EXPECT_EQ(seen, (std::vector<int>{1, 10, 20}));
    list.remove(a); // twice is harmless
}

TEST(CallbackList, ObserverMayRemoveItselfWhileRunning)
{
    CallbackList<> list;
    int calls = 0;
    CallbackList<>::Token token = 0;
    token = list.add([&] {
        ++calls;
        // Waiting for the running call here would deadlock, as this thread is the one making it.
        list.remove(token);
    });
    list.call();
    list.call();
    EXPECT_EQ(calls, 1);
}

TEST(CallbackList, RemoveWaitsForACallUnderWayOnAnotherThread)
{
    CallbackList<> list;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<bool> finished{false};
    const auto token = list.add([&] {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        finished = true;
    });
    std::thread caller([&] { list.call(); });
    {
        std::unique_lock lock(m);
        // Holds the removal back until the observer is inside its call; otherwise remove could win
        // the race and the observer would never run.
        cv.wait(lock, [&] { return entered; });
    }
    std::thread remover([&] {
        list.remove(token);
        EXPECT_TRUE(finished.load()) << "remove returned while the observer was still running";
    });
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    caller.join();
    remover.join();
}
