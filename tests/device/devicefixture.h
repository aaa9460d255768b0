#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "api/api.h"
#include "callbackrecorder.h"
#include "device/hidserialdevice.h"
#include "device/usbidentities.h"
#include "fakehid.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/bootloaderreboot.h"
#include "hid/report/request/status.h"
#include "logcapture.h"

namespace tvx::test {

using tevrix::device::library::detail::device::HidSerialDevice;
using tevrix::device::library::detail::device::OpenMode;
using tevrix::device::library::detail::device::Timings;
using tevrix::device::library::detail::device::UsbIdentity;
using ReconnectResult = tvx::devices::tevrix::hid::report::request::BootloaderReboot::ReconnectResult;

inline constexpr UsbIdentity kSharedRow = tevrix::device::library::detail::device::USB_DEVICE_IDS[0];
inline constexpr UsbIdentity kOvra96Row = tevrix::device::library::detail::device::USB_DEVICE_IDS[1];
inline constexpr UsbIdentity kDorv96Row = tevrix::device::library::detail::device::USB_DEVICE_IDS[2];
inline constexpr UsbIdentity kSivoRowA = tevrix::device::library::detail::device::USB_DEVICE_IDS[3];
inline constexpr UsbIdentity kSivoRowB = tevrix::device::library::detail::device::USB_DEVICE_IDS[4];

// Every wait of a device session cut to milliseconds.
inline Timings shortDeviceTimings()
{
    using namespace std::chrono_literals;
    Timings t;
    t.connectTimeout = 3s;
    t.approximatePoint = 150ms;
    t.connectAttemptPause = 5ms;
    t.openPause = 1ms;
    t.dropTaskPause = 10ms;
    t.reopenTaskPause = 10ms;
    t.heartbeatPeriod = 40ms;
    t.workerMinWait = 5ms;
    t.workerMaxWait = 40ms;
    t.closePause = 10ms;
    t.noAckRebootPause = 20ms;
    t.supportedReportsAckTimeout = 40ms;
    t.supportedReportsDataTimeout = 40ms;
    t.bootWaitInterval = 5ms;
    t.closingPause = 1ms;
    t.successPause = 1ms;
    return t;
}

inline tvx_fakehid_stats fakehidStats()
{
    tvx_fakehid_stats s{};
    tvx_fakehid_get_stats(&s);
    return s;
}

// The process object holds the record registry the device's features are
// built with. Built before any log capture: it keeps the sink it found, and
// the captures of the tests come and go in front of its forwarder.
struct ProcessObjectFirst {
    ProcessObjectFirst() { tevrix::device::library::detail::Api::instance(); }
};

// A reader on the double, opened as the process object would, and the checks
// that the double was used soundly.
class DeviceFixture : public ::testing::Test {
public:
    // Reboots through the device's BootloaderReboot and waits for the one
    // outcome.
    static CallbackRecorder::Call reboot(HidSerialDevice &target, CallbackRecorder &recorder)
    {
        target.protocolHandler()
            .requestHandler()
            .report<tvx::devices::tevrix::hid::report::request::BootloaderReboot>()
            .reboot(recorder.callback());
        EXPECT_TRUE(recorder.waitFor(1));
        const auto calls = recorder.calls();
        return calls.empty() ? CallbackRecorder::Call{} : calls.front();
    }

    static std::optional<ReconnectResult> reconnectResult(const CallbackRecorder::Call &call)
    {
        if (const auto *result = std::any_cast<ReconnectResult>(&call.data)) {
            return *result;
        }
        return std::nullopt;
    }

protected:
    void SetUp() override { tvx_fakehid_reset(); }
    void TearDown() override
    {
        device.reset();
        other.reset();
        EXPECT_EQ(tvx_fakehid_misuse(), 0u);
        EXPECT_EQ(fakehidStats().open_handles, 0u);
        tvx_fakehid_reset();
    }

    // The description enumeration gives for the reader, with the serial
    // number it was attached with (or none, as a 96-well absorbance
    // reader's bootloader shows).
    static HidSerialDevice::Device describe(int reader, const std::string &serial)
    {
        uint16_t vid = 0;
        uint16_t pid = 0;
        EXPECT_TRUE(tvx_fakehid_identity(reader, &vid, &pid));
        return {tevrix::device::library::detail::device::kindFromVidPid(vid, pid), serial, vid, pid};
    }

    std::unique_ptr<HidSerialDevice> open(int reader, const std::string &serial, OpenMode mode = OpenMode::Application,
                                          HidSerialDevice::HeldElsewhere held = {})
    {
        return std::make_unique<HidSerialDevice>(describe(reader, serial), mode, std::move(held), timings);
    }

    // A recorder that outlives the devices: closing a device cancels what
    // still waits, and a failed test may leave a request waiting.
    CallbackRecorder &recorder() { return recorders.emplace_back(); }

    // One status round trip: whatever the start-up queued (the heartbeat's
    // first beat, the queue-depth read) has been answered once it is back.
    void settle(HidSerialDevice &target)
    {
        auto &status = recorder();
        target.protocolHandler()
            .requestHandler()
            .report<tvx::devices::tevrix::hid::report::request::Status>()
            .request(status.callback());
        ASSERT_TRUE(status.waitFor(1));
        ASSERT_EQ(status.calls()[0].code, CallbackRecorder::ReturnCode::Success);
    }

    ProcessObjectFirst process;
    LogCapture log;
    // Outlive the devices, which may still call them while they close.
    CallbackRecorder rebooted;
    std::deque<CallbackRecorder> recorders;
    Timings timings = shortDeviceTimings();
    std::unique_ptr<HidSerialDevice> other;
    std::unique_ptr<HidSerialDevice> device;
};

} // namespace tvx::test
