#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "device/apiworker.h"
#include "enginerig.h"
#include "hid/report/request/heartbeat.h"
#include "logcapture.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace std::chrono_literals;
using tvx::test::EngineRig;
using tvx::test::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kHangGuard = 20s;

// Opens and closes once; tasks wait on it to hold the worker in a pass.
class Gate {
public:
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kHangGuard, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// The times at which the worker handed a request to the engine (the
// processing-requested callback runs inside every send).
class Sends {
public:
    void add()
    {
        {
            std::lock_guard lock(m_mutex);
            m_times.push_back(Clock::now());
        }
        m_changed.notify_all();
    }
    bool waitFor(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kHangGuard, [&] { return m_times.size() >= n; });
    }
    std::vector<Clock::time_point> times() const
    {
        std::lock_guard lock(m_mutex);
        return m_times;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_times;
};

class TaskWorker : public ::testing::Test {
protected:
    // A started engine on a reader that lists the given reports; the
    // heartbeat class is registered, as the device object does.
    void startReader(std::vector<uint16_t> reports, std::chrono::milliseconds period)
    {
        rig.reader().setSupportedReports(std::move(reports));
        rig.reader().setQueueDepth(8);
        rig.handler().requestHandler().registerReport<request::Heartbeat>(rig.handler());
        ASSERT_EQ(rig.initialize(), 0);
        rig.pump();
        rig.reader().clearReceived();
        const auto testThread = std::this_thread::get_id();
        rig.handler().registerProcessingRequestedCallback([this, testThread] {
            if (std::this_thread::get_id() != testThread) {
                sends.add();
            }
        });
        timings.heartbeatPeriod = period;
        worker = std::make_unique<ApiWorker>(rig.handler(), timings);
    }

    // Returns once every task queued before has run (tasks run in order).
    void drain()
    {
        std::promise<void> ran;
        worker->addTask([&ran] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(kHangGuard), std::future_status::ready);
    }

    // Holds the worker inside a task until the gate opens.
    void hold(Gate &gate)
    {
        std::promise<void> entered;
        worker->addTask([&] {
            entered.set_value();
            gate.wait();
        });
        entered.get_future().wait();
    }

    void TearDown() override
    {
        worker.reset();
        rig.handler().registerProcessingRequestedCallback({});
    }

    LogCapture log;
    EngineRig rig;
    Sends sends;
    Timings timings;
    std::unique_ptr<ApiWorker> worker;
};

TEST_F(TaskWorker, RunsTasksOneAtATimeInTheOrderTheyWereQueued)
{
    startReader({0x10}, 10s);
    std::mutex queueing;
    int next = 0;
    std::vector<int> ran;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::thread::id runner;
    auto queue = [&] {
        for (int i = 0; i < 200; ++i) {
            std::lock_guard lock(queueing);
            worker->addTask([&, k = next++] {
                overlapped = overlapped || inside.fetch_add(1) != 0;
                ran.push_back(k);
                runner = std::this_thread::get_id();
                inside.fetch_sub(1);
            });
        }
    };
    std::thread a(queue);
    std::thread b(queue);
    a.join();
    b.join();
    drain();
    ASSERT_EQ(ran.size(), 400u);
    for (int i = 0; i < 400; ++i) {
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    }
    EXPECT_FALSE(overlapped);
    EXPECT_NE(runner, std::this_thread::get_id());
}

// The first beat does not wait for a period: with a period of an hour it
// comes all the same.
TEST_F(TaskWorker, HeartbeatStartsAtOnce)
{
    startReader({0x10, 0x40}, 1h);
    worker->enableHeartbeat(true);
    EXPECT_TRUE(sends.waitFor(1));
}

TEST_F(TaskWorker, HeartbeatRepeatsOncePerPeriod)
{
    const auto period = 100ms;
    startReader({0x10, 0x40, 0x200, 0x220}, period);
    // Switched on while the worker is held in a task: the pass that sends
    // the first beat decides on it after `enabled`.
    Gate gate;
    hold(gate);
    worker->enableHeartbeat(true);
    const auto enabled = Clock::now();
    gate.open();
    ASSERT_TRUE(sends.waitFor(3));
    const auto times = sends.times();
    // Never more than one beat per period: the k-th after the first comes
    // more than k periods after the switch, however late the worker got to
    // send any of them.
    for (std::size_t k = 1; k < times.size(); ++k) {
        EXPECT_GT(times[k] - enabled, static_cast<int>(k) * period) << "beat " << k;
    }
    worker.reset();
    rig.pump();
    const auto beats = rig.reader().received(REPORT_ID_HEARTBEAT);
    ASSERT_GE(beats.size(), 3u);
    for (const auto &beat : beats) {
        EXPECT_EQ(readLe<uint8_t>(beat, 2), 1);
    }
    EXPECT_EQ(rig.reader().count(REPORT_ID_DATA_READ), 0u);
}

TEST_F(TaskWorker, SwitchingOffSendsOneBeatWithTheFlagCleared)
{
    startReader({0x10, 0x40}, 10s);
    worker->enableHeartbeat(true);
    ASSERT_TRUE(sends.waitFor(1));
    worker->enableHeartbeat(false);
    ASSERT_TRUE(sends.waitFor(2));
    // Destruction waits for the pass under way: nothing can follow.
    worker.reset();
    EXPECT_EQ(sends.times().size(), 2u);
    rig.pump();
    const auto beats = rig.reader().received(REPORT_ID_HEARTBEAT);
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(readLe<uint8_t>(beats[1], 2), 0);
}

struct SwitchCase {
    const char *name;
    std::vector<bool> switches; // made while the worker is inside a task
    std::size_t beats;
};

class HeartbeatSwitches : public TaskWorker, public ::testing::WithParamInterface<SwitchCase> {};

// Only the state at the next pass counts: a switch on and off again sends
// nothing, a switch on twice one beat.
TEST_P(HeartbeatSwitches, BetweenTwoPasses)
{
    startReader({0x10, 0x40}, 10s);
    Gate gate;
    hold(gate);
    for (const bool on : GetParam().switches) {
        worker->enableHeartbeat(on);
    }
    gate.open();
    // Destruction waits until the pass that ran the held task has decided.
    worker.reset();
    EXPECT_EQ(sends.times().size(), GetParam().beats);
}

INSTANTIATE_TEST_SUITE_P(TaskWorker, HeartbeatSwitches,
                         ::testing::Values(SwitchCase{"OnThenOff", {true, false}, 0},
                                           SwitchCase{"OnTwice", {true, true}, 1}),
                         [](const auto &tested) { return std::string(tested.param.name); });

// The pass that runs a task sends no beat before one is due: with a period
// of an hour, none after the first.
TEST_F(TaskWorker, ATaskBetweenBeatsSendsNoBeat)
{
    startReader({0x10, 0x40}, 1h);
    worker->enableHeartbeat(true);
    ASSERT_TRUE(sends.waitFor(1));
    std::promise<void> ran;
    worker->addTask([&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(kHangGuard), std::future_status::ready);
    // The task's pass has decided once a later task has run.
    drain();
    EXPECT_EQ(sends.times().size(), 1u);
}

TEST_F(TaskWorker, WithoutTheHeartbeatReportTheReferenceNumberIsRead)
{
    startReader({0x10, 0x200, 0x220}, 10s);
    worker->enableHeartbeat(true);
    ASSERT_TRUE(sends.waitFor(1));
    worker.reset();
    rig.pump();
    EXPECT_EQ(rig.reader().count(REPORT_ID_HEARTBEAT), 0u);
    const auto reads = rig.reader().received(REPORT_ID_DATA_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(readLe<uint16_t>(reads[0], 2), 8);
}

TEST_F(TaskWorker, WithNeitherReportNothingIsSent)
{
    startReader({0x10}, 10s);
    worker->enableHeartbeat(true);
    drain();
    worker->enableHeartbeat(false);
    worker.reset();
    EXPECT_TRUE(sends.times().empty());
}

TEST_F(TaskWorker, AThrowingTaskIsLoggedAndTheNextOneRuns)
{
    startReader({0x10}, 10s);
    auto held = std::make_shared<std::promise<int>>();
    auto broken = held->get_future();
    worker->addTask([held] { throw std::runtime_error("boom"); });
    held.reset(); // the task object is the last owner
    std::promise<void> next;
    worker->addTask([&next] { next.set_value(); });
    ASSERT_EQ(next.get_future().wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(log.count(HidLogLevel::Error, "A task of the task worker threw an exception: boom"), 1u);
    // Its caller is answered all the same: the promise it held is broken.
    EXPECT_THROW(broken.get(), std::future_error);
}

// A task the stopped worker never runs goes on the thread that stops it, in
// the order queued, before stop returns: what it carries answers its caller
// there, while the owner around the worker is still whole. Tasks queued after
// a stop wait for the next one.
TEST_F(TaskWorker, StoppingDropsWhatItNeverRunsOnItsOwnThread)
{
    startReader({0x10}, 10s);
    worker->stop();
    auto dropped = std::make_shared<std::vector<std::pair<int, std::thread::id>>>();
    const auto carrying = [dropped](int n) {
        return std::shared_ptr<void>(nullptr, [dropped, n](void *) {
            dropped->emplace_back(n, std::this_thread::get_id());
        });
    };
    std::atomic<int> ran{0};
    for (int n = 1; n <= 3; ++n) {
        worker->addTask([held = carrying(n), &ran] { ++ran; });
    }
    EXPECT_TRUE(dropped->empty());

    worker->stop();
    const std::vector<std::pair<int, std::thread::id>> inOrder{
        {1, std::this_thread::get_id()}, {2, std::this_thread::get_id()}, {3, std::this_thread::get_id()}};
    EXPECT_EQ(*dropped, inOrder);
    worker.reset();
    EXPECT_EQ(ran, 0);
}

// Whatever is queued when the worker goes is either run or dropped, and a
// dropped task's promise breaks: no caller waits for ever.
TEST_F(TaskWorker, DestructionAnswersEveryQueuedTask)
{
    startReader({0x10}, 10s);
    Gate gate;
    hold(gate);
    std::vector<std::future<void>> answers;
    for (int i = 0; i < 50; ++i) {
        auto promise = std::make_shared<std::promise<void>>();
        answers.push_back(promise->get_future());
        worker->addTask([promise] { promise->set_value(); });
    }
    std::thread destroyer([this] { worker.reset(); });
    gate.open();
    destroyer.join();
    for (auto &answer : answers) {
        EXPECT_EQ(answer.wait_for(0s), std::future_status::ready);
    }
}

} // namespace
