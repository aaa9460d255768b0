/*
 * Checks what happens when operations of one device overlap: measurements take turns, a queue hold
 * counts as a turn, and closing the device or freeing a record ends an operation with an error.
 * The tests make the overlap certain by holding back a reply in the simulated reader, waiting
 * until the request has been written, and then starting the second action. Draining the task
 * worker shows that a waiting operation had its chance to run, so an unchanged trigger count means
 * it is waiting and not merely late.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "device/apiworker.h"
#include "featurefixture.h"
#include "hid/report/protocolhandler.h"
#include "measurementfirmware.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::test;
using namespace std::chrono_literals;

namespace {

class FeatureThreads : public FeatureFixture {
protected:
    // Once a task queued now has run, every task queued before it has.
    void drainTaskWorker()
    {
        // The task refers to this local promise, so the function may not return before the task
        // has run; the wait at the end ensures it.
        std::promise<void> ran;
        auto done = ran.get_future();
        device->apiWorker().addTask([&ran] { ran.set_value(); });
        done.wait();
    }

    // The time in milliseconds is used together with the custom setting; the remaining fields stay
    // zero.
    static tevrix_dorv96_measurement_config_t custom(uint32_t ms)
    {
        tevrix_dorv96_measurement_config_t config{};
        config.integration_time = TEVRIX_INTEGRATION_TIME_CUSTOM;
        config.custom_integration_time_ms = ms;
        return config;
    }

    static void expectPlate(const tevrix_dorv96_measurement_result_t &result, uint32_t ms)
    {
        // The simulated values depend on the integration time, given here as ms * 1000, so 51
        // becomes 51000. A result that belongs to a measurement with another time therefore fails.
        for (std::size_t well = 0; well < 96; ++well) {
            ASSERT_EQ(result.values[well], luminescenceValue(well, 96, ms * 1000)) << "well " << well;
        }
    }
};

// A measurement class cancels the request it replaces: the second caller
// waits until the first has its answer instead.
TEST_F(FeatureThreads, TwoMeasurementsAreServedInTurn)
{
    openReader("dorv96");
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, REPORT_ID_LUM_TRIGGER, 1));
    // Two different times, so that swapped answers would show in the plates.
    const auto firstConfig = custom(51);
    const auto secondConfig = custom(53);
    tevrix_dorv96_measurement_result_t firstResult{};
    tevrix_dorv96_measurement_result_t secondResult{};
    auto first = measurements().dorv96Measure(&firstConfig, &firstResult);
    // The first trigger has to be out before the second call starts, or it would be open which of
    // the two is first.
    ASSERT_TRUE(eventually([this] { return written(REPORT_ID_LUM_TRIGGER) == 1; }));
    auto second = measurements().dorv96Measure(&secondConfig, &secondResult);
    drainTaskWorker();
    EXPECT_EQ(written(REPORT_ID_LUM_TRIGGER), 1u);
    // The first measurement is still unanswered, which proves that the held reply is what the
    // second one waits for.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));
    EXPECT_EQ(first.get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(second.get(), TEVRIX_ERROR_NONE);
    expectPlate(firstResult, 51);
    expectPlate(secondResult, 53);
    EXPECT_EQ(written(REPORT_ID_LUM_TRIGGER), 2u);
}

// A step that holds the request queue takes the turn of a measurement: it
// waits for the one in flight, and one that comes while it holds the queue
// waits until it lets go.
TEST_F(FeatureThreads, AQueueHoldTakesTheTurnOfAMeasurement)
{
    openReader("dorv96");
    auto &engine = device->protocolHandler();
    // Keeps the measurement in flight, so that the hold below is requested while the queue is
    // busy.
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, REPORT_ID_LUM_TRIGGER, 1));
    const auto config = custom(51);
    tevrix_dorv96_measurement_result_t inFlightResult{};
    auto inFlight = measurements().dorv96Measure(&config, &inFlightResult);
    ASSERT_TRUE(eventually([this] { return written(REPORT_ID_LUM_TRIGGER) == 1; }));

    // Shared: a device closed before the turn came still runs the step.
    auto taken = std::make_shared<std::promise<ProtocolHandler::QueueHold>>();
    auto held = taken->get_future();
    engine.holdQueue([taken](ProtocolHandler::QueueHold hold) { taken->set_value(std::move(hold)); }, [] {});
    drainTaskWorker();
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the hold did not wait for the measurement";
    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));
    EXPECT_EQ(inFlight.get(), TEVRIX_ERROR_NONE);
    ASSERT_TRUE(eventually([&] { return held.wait_for(0s) == std::future_status::ready; }));
    // Taking the hold out of the future makes this variable its owner; the queue stays blocked
    // until it is reset.
    auto hold = held.get();

    tevrix_dorv96_measurement_result_t laterResult{};
    auto later = measurements().dorv96Measure(&config, &laterResult);
    drainTaskWorker();
    EXPECT_EQ(written(REPORT_ID_LUM_TRIGGER), 1u) << "a measurement started while the queue was held";
    // Value reads go on meanwhile.
    float celsius = 0;
    EXPECT_EQ(values().getTemperature(&celsius).get(), TEVRIX_ERROR_NONE);
    // Letting go starts the waiting measurement; without this the get() on the next line would not
    // return.
    hold.reset();
    EXPECT_EQ(later.get(), TEVRIX_ERROR_NONE);
    expectPlate(laterResult, 51);
}

// Twelve measurements from three threads, each with its own time: 50 + t * 4 + round runs from 50
// to 61. Checking one well is enough to tell whose answer it is. An uptime read is started before
// each measurement, so the two kinds of request overlap.
TEST_F(FeatureThreads, CallersOnSeveralThreadsEachGetTheirOwnAnswer)
{
    openReader("dorv384");
    constexpr int kThreads = 3;
    constexpr int kRounds = 4;
    std::vector<std::thread> callers;
    // One element per thread, so the counters need no lock; they are read after the threads have
    // been joined.
    std::array<int, kThreads> failures{};
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([this, t, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                const uint32_t ms = 50U + static_cast<uint32_t>(t * kRounds + round);
                const auto config = custom(ms);
                tevrix_dorv96_measurement_result_t result{};
                uint32_t uptime = 0;
                auto values = this->values().getUptime(&uptime);
                if (measurements().dorv96Measure(&config, &result).get() != TEVRIX_ERROR_NONE ||
                    result.values[42] != luminescenceValue(42, 96, ms * 1000) || values.get() != TEVRIX_ERROR_NONE) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto &caller : callers) {
        caller.join();
    }
    EXPECT_EQ(failures, (std::array<int, kThreads>{}));
}

// A record freed while an operation waits for the device is never written
// after its free (the sanitizer run checks the memory).
TEST_F(FeatureThreads, ARecordFreedDuringTheOperationIsNotWritten)
{
    openReader("ovra96");
    const std::array<int16_t, 2> wavelengths{405, 450};
    ASSERT_TRUE(tvx_fakehid_set_wavelengths(reader, wavelengths.data(), wavelengths.size()));
    auto storage = memory().ovra96Wavelengths();
    auto *list = storage.create();
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, REPORT_ID_ABS_WAVELENGTH, 1));
    auto answer = measurements().getAbsAvailableWavelengths(list);
    // The record may be freed only after the request has been written; earlier, the call could be
    // refused by its first check and the later one would go untested.
    ASSERT_TRUE(eventually([this] { return written(REPORT_ID_ABS_WAVELENGTH) == 1; }));
    storage.free(list);
    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));
    // The device did answer, but the record is looked up again before it is written and is no
    // longer known.
    EXPECT_EQ(answer.get(), TEVRIX_ERROR_INVALID_ARGUMENT);

    // The same for a plain result record of the registry.
    auto results = memory().ovra96SingleMeasurementResult();
    auto *result = results.create();
    tevrix_ovra96_single_measurement_config_t config{450, 0, false};
    // The first read ended without a valid record, so the wavelengths are read once more; the
    // calibration below needs them.
    auto *kept = record(memory().ovra96Wavelengths());
    ASSERT_EQ(measurements().getAbsAvailableWavelengths(kept).get(), TEVRIX_ERROR_NONE);
    ASSERT_EQ(measurements().ovra96InitializeSingleMeasurement(&config).get(), TEVRIX_ERROR_NONE);
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, REPORT_ID_ABS_TRIGGER, 1));
    // Counted after the calibration, so that the wait below sees the measurement's own trigger.
    // The hold is set after it too, since it is meant for the measurement's reply.
    const std::size_t triggers = written(REPORT_ID_ABS_TRIGGER);
    auto measured = measurements().ovra96SingleMeasure(&config, result);
    ASSERT_TRUE(eventually([&] { return written(REPORT_ID_ABS_TRIGGER) == triggers + 1; }));
    results.free(result);
    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));
    EXPECT_EQ(measured.get(), TEVRIX_ERROR_INVALID_ARGUMENT);
}

// Closing answers the measurement in flight; one still waiting its turn is
// never started and answers as a request the closing device cancelled.
TEST_F(FeatureThreads, ClosingTheDeviceEndsWaitingMeasurements)
{
    openReader("dorv96");
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, REPORT_ID_LUM_TRIGGER, 1));
    const auto config = custom(60);
    tevrix_dorv96_measurement_result_t firstResult{};
    tevrix_dorv96_measurement_result_t secondResult{};
    auto first = measurements().dorv96Measure(&config, &firstResult);
    ASSERT_TRUE(eventually([this] { return written(REPORT_ID_LUM_TRIGGER) == 1; }));
    auto second = measurements().dorv96Measure(&config, &secondResult);
    // Makes sure the second measurement has reached its wait before the device goes; otherwise
    // closing might meet a task that has not run yet.
    drainTaskWorker();
    // The held reply is not released: closing alone has to complete both futures, which stay valid
    // after the device is gone.
    device.reset();
    EXPECT_EQ(first.get(), TEVRIX_ERROR_REQUEST_FAILED);
    EXPECT_EQ(second.get(), TEVRIX_ERROR_REQUEST_FAILED);
}

} // namespace
