// The process object as the exported functions use it. It is one per process,
// so this executable creates it once, the first time any test asks, with a
// capture in the logging sink for it to save; the capture outlives it, so the
// end of the program shows what the process object puts back.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "api/api.h"
#include "api/tevrixdevicelibrary.h"
#include "callbackrecorder.h"
#include "device/devicefixture.h"
#include "device/hidserialdevice.h"
#include "fakehid.h"
#include "hid/report/logging.h"
#include "logcapture.h"

namespace {

using tevrix::device::library::detail::Api;
using tvx::devices::tevrix::hid::logLine;

constexpr int kFirstCallers = 4;

tvx::test::LogCapture &capture()
{
    static tvx::test::LogCapture theCapture;
    return theCapture;
}

// The type of what the capture put into the sink.
const std::type_info *captureSinkType = nullptr;

// Runs at exit after the process object is destroyed and before the capture
// is: the capture must be back in the sink and take lines unconditionally.
void checkSinkRestored()
{
    capture().clear();
    logLine(HidLogLevel::Info, LOG_C_HID_DEVICE, "after unload");
    if (hid_logger_function.target_type() != *captureSinkType || !capture().contains("after unload")) {
        std::fputs("the process object did not put the saved logging sink back\n", stderr);
        std::_Exit(1);
    }
}

// What each of the threads that made the first call was given.
const std::array<Api *, kFirstCallers> &firstCallers()
{
    static const std::array<Api *, kFirstCallers> seen = [] {
        capture();
        captureSinkType = &hid_logger_function.target_type();
        std::atexit(checkSinkRestored);
        std::array<Api *, kFirstCallers> result{};
        std::latch start(kFirstCallers);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < result.size(); ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                result[i] = &Api::instance();
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        return result;
    }();
    return seen;
}

void logEveryLevel(const std::string &text)
{
    for (const HidLogLevel level : {HidLogLevel::Debug, HidLogLevel::Info, HidLogLevel::Warning, HidLogLevel::Error,
                                    HidLogLevel::Critical}) {
        logLine(level, level == HidLogLevel::Debug ? LOG_C_HID_DEVICE_LOG : LOG_C_HID_DEVICE, text);
    }
}

TEST(Api, TheFirstCallsFromSeveralThreadsAllGetTheOneObject)
{
    for (Api *const api : firstCallers()) {
        EXPECT_EQ(api, &Api::instance());
    }
}

TEST(Api, LinesPassToTheSavedSinkOnlyWhileLoggingIsEnabled)
{
    firstCallers();
    capture().clear();
    logEveryLevel("while off");
    EXPECT_TRUE(capture().entries().empty()) << "logging must start off";

    Api::instance().enablelogging(true);
    logEveryLevel("while on");
    Api::instance().enablelogging(false);
    logEveryLevel("off again");

    const std::vector<tvx::test::LogEntry> lines = capture().entries();
    ASSERT_EQ(lines.size(), 5u);
    for (int level = 0; level < 5; ++level) {
        const tvx::test::LogEntry &line = lines[static_cast<std::size_t>(level)];
        EXPECT_EQ(line.level, static_cast<HidLogLevel>(level));
        EXPECT_EQ(line.category, level == 0 ? LOG_C_HID_DEVICE_LOG : LOG_C_HID_DEVICE);
        EXPECT_EQ(line.message, "while on");
    }
}

// Callers switch logging while device threads log: each line acts on the
// value it reads, and once the switch is on and seen, every line passes.
TEST(ApiThreads, LoggingSwitchedWhileOtherThreadsLog)
{
    firstCallers();
    capture().clear();
    constexpr int kLoggers = 3;
    constexpr int kToggles = 200;
    std::latch start(kLoggers + 1);
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kLoggers; ++t) {
        loggers.emplace_back([&] {
            start.arrive_and_wait();
            do {
                logLine(HidLogLevel::Info, LOG_C_HID_DEVICE, "racing");
                ++logged;
            } while (!stop);
        });
    }
    start.arrive_and_wait();
    for (int i = 0; i < kToggles; ++i) {
        Api::instance().enablelogging(i % 2 == 0);
    }
    stop = true;
    for (std::thread &logger : loggers) {
        logger.join();
    }
    Api::instance().enablelogging(true);
    logLine(HidLogLevel::Info, LOG_C_HID_DEVICE, "after");
    Api::instance().enablelogging(false);

    EXPECT_LE(capture().count("racing"), static_cast<std::size_t>(logged.load()));
    EXPECT_EQ(capture().count("after"), 1u);
}

// A reader of the same identity that a registered device holds is neither
// counted nor adopted by another device's reconnect, even once that one's
// own reader stays away past the approximate point.
TEST(ApiRegistry, AReconnectLeavesTheReaderOfARegisteredDeviceAlone)
{
    using tevrix::device::library::detail::device::HidSerialDevice;
    using tevrix::device::library::detail::device::OpenMode;
    using tvx::test::ReconnectResult;
    using namespace std::chrono_literals;
    firstCallers();
    tvx_fakehid_reset();

    Api &api = Api::instance();
    tvx_fakehid_attach("dorv96", "D2");
    const auto listed = api.availableDevices();
    ASSERT_EQ(listed.size(), 1u);
    const tevrix_device_t held = listed[0];
    const auto [code, handle] = api.openDevice(&held, OpenMode::Application);
    ASSERT_EQ(code, TEVRIX_ERROR_NONE);
    const auto heldEntry = api.device(handle)->heldEntry();
    ASSERT_TRUE(heldEntry.has_value());
    EXPECT_EQ(heldEntry->serial, "D2");
    EXPECT_TRUE(api.heldElsewhereFor(0)(*heldEntry, {}));
    EXPECT_FALSE(api.heldElsewhereFor(handle)(*heldEntry, {})) << "a device never holds its own reader elsewhere";

    const int reader = tvx_fakehid_attach("dorv96", "D1");
    const tvx_fakehid_reboot_plan gone{20, 0, TVX_FAKEHID_NEVER_RETURNS, 0, 0, nullptr};
    tvx_fakehid_set_reboot_plan(reader, &gone);
    auto timings = tvx::test::shortDeviceTimings();
    timings.approximatePoint = 100ms;
    timings.connectTimeout = 400ms;
    tvx::test::CallbackRecorder rebooted;
    {
        HidSerialDevice device({TEVRIX_DEVICE_TYPE_DORV96, "D1", held.vendor_id, held.product_id},
                               OpenMode::Application, api.heldElsewhereFor(0), timings);
        const auto outcome = tvx::test::DeviceFixture::reboot(device, rebooted);
        EXPECT_EQ(tvx::test::DeviceFixture::reconnectResult(outcome), ReconnectResult::NotFound);
        EXPECT_FALSE(device.isOpen());
    }
    const auto registered = api.device(handle);
    ASSERT_NE(registered, nullptr);
    EXPECT_TRUE(registered->isOpen());
    EXPECT_EQ(registered->heldEntry(), heldEntry);
    api.closeDevice(handle);
    api.freeAvailableDevices();
    EXPECT_EQ(tvx_fakehid_misuse(), 0u);
    tvx_fakehid_reset();
}

// The export reads the list into a record of its own, which is gone when it
// returns, whatever it answers.
TEST(ApiExports, TheSingleSampleWavelengthLeavesNoRecordBehind)
{
    using tevrix::device::library::detail::device::OpenMode;
    firstCallers();
    tvx_fakehid_reset();

    Api &api = Api::instance();
    const int reader = tvx_fakehid_attach("ovrasolo", "W1");
    const std::array<int16_t, 3> offered{405, 450, 492};
    ASSERT_TRUE(tvx_fakehid_set_wavelengths(reader, offered.data(), offered.size()));
    const auto listed = api.availableDevices();
    ASSERT_EQ(listed.size(), 1u);
    const auto [code, handle] = api.openDevice(&listed[0], OpenMode::Application);
    ASSERT_EQ(code, TEVRIX_ERROR_NONE);
    auto records = api.memory().ovra96Wavelengths();
    const std::size_t held = records.size();

    uint16_t wavelength = 0;
    EXPECT_EQ(tevrix_ovrasolo_get_available_wavelength(handle, &wavelength), TEVRIX_ERROR_NONE);
    EXPECT_EQ(wavelength, 405);
    EXPECT_EQ(records.size(), held);
    ASSERT_TRUE(tvx_fakehid_nack(reader, 0x330, 2, 1));
    EXPECT_EQ(tevrix_ovrasolo_get_available_wavelength(handle, &wavelength), TEVRIX_ERROR_REQUEST_FAILED);
    EXPECT_EQ(records.size(), held);

    api.closeDevice(handle);
    api.freeAvailableDevices();
    EXPECT_EQ(tvx_fakehid_misuse(), 0u);
    tvx_fakehid_reset();
}

} // namespace
