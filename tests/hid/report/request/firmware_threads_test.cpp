/*
 * Runs complete firmware transfers and a reboot with the handler and the reader on separate
 * threads. Each test first prepares the simulated device, starts the rig and registers its command
 * on the test's own thread, then creates the DeviceThreads and issues the request. From there the
 * test waits on a recorder or a future and compares what the device received.
 */
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "firmwarerig.h"
#include "hid/report/request/bootloaderespflash.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/bootloaderreboot.h"
#include "hid/report/request/firmwareblob.h"
#include "hid/report/request/flash.h"
#include "hid/report/request/flashlocation.h"

using namespace tvx::test;
using namespace std::chrono_literals;

namespace {

// One combination of API version and queue depth. A depth of 0 is still set as data field 7,
// unlike a rig without a queueDepth, which leaves that field unset.
struct Flow {
    uint32_t api;
    uint32_t depth;
};

// The transfers on the device's own threads: the protocol thread runs every
// continuation while the transport thread moves the blocks.
class FirmwareThreads : public ::testing::TestWithParam<Flow> {
protected:
    FirmwareThreads() : rig(FirmwareRigOptions::queued(GetParam().api, GetParam().depth)) {}

    FirmwareRig rig;
};

TEST_P(FirmwareThreads, MainImage)
{
    // Pumps the handler on this thread, so it has to be done before the device threads take over.
    rig.start();
    auto &flash = rig.command<BootloaderFlash>();
    DeviceThreads threads(rig.rig.handler(), rig.rig.reader());
    const auto bytes = image(3000);
    CallbackRecorder result;
    flash.flash(std::vector<char>(bytes), result.callback());
    ASSERT_TRUE(result.waitFor(1));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
    std::istringstream stream(std::string(bytes.begin(), bytes.end()));
    // The device holds more than the 3000 bytes passed in: with 8 trailer bytes and fill up to
    // whole blocks of 48 the blob has 63 blocks, or 3024 bytes. The expectation is therefore built
    // by the same FirmwareBlob code.
    const auto blob = FirmwareBlob::read(stream, bytes.size());
    EXPECT_EQ(rig.bootloader.mainImage(), std::vector<uint8_t>(blob->bytes().begin(), blob->bytes().end()));
}

TEST_P(FirmwareThreads, EspImage)
{
    rig.start();
    auto &flash = rig.command<BootloaderEspFlash>();
    DeviceThreads threads(rig.rig.handler(), rig.rig.reader());
    CallbackRecorder result;
    flash.flash(image(3000), 0x20000, result.callback());
    ASSERT_TRUE(result.waitFor(1));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
    // The 3000 bytes are rounded up to whole KiB: 3 * 1024 = 3072.
    EXPECT_EQ(rig.bootloader.espWrites().at(0).bytes.size(), 3072u);
}

TEST_P(FirmwareThreads, SlotWrite)
{
    VirtualFlashSlots::Slot slot;
    slot.index = 3;
    slot.size = 8192;
    slot.type = 2;
    rig.slots.setSlots({slot});
    rig.start();
    // Called for the registration alone; the returned reference is not needed.
    rig.command<FlashLocations>();
    auto &flash = rig.command<Flash>();
    DeviceThreads threads(rig.rig.handler(), rig.rig.reader());
    CallbackRecorder result;
    Flash::FlashConfig config;
    config.slotIndex = 3;
    config.totalSize = 8192;
    config.eraseFirst = true;
    flash.flash(image(3000), config, result.callback());
    ASSERT_TRUE(result.waitFor(1));
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
}

// The last two cases share an API version and differ in depth, so the generated name needs both
// numbers to stay unique.
INSTANTIATE_TEST_SUITE_P(QueueModes, FirmwareThreads,
                         ::testing::Values(Flow{1, 0}, Flow{2, 4}, Flow{3, 4}, Flow{3, 16}),
                         [](const auto &test) {
                             return "Api" + std::to_string(test.param.api) + "Depth" + std::to_string(test.param.depth);
                         });

TEST(RebootThreads, DeviceThatLeavesWithoutAcknowledging)
{
    FirmwareRig rig;
    rig.start();
    auto &reboot = rig.command<BootloaderReboot>();
    rig.reboot.setAcknowledged(false);
    reboot.setNoAckWorkaround(true);
    reboot.setNoAckPause(20ms);
    // Carries the report function from the thread that triggers the reconnect to the test, which
    // decides when the reconnect counts as done.
    std::promise<BootloaderReboot::ReconnectResultCallback> triggered;
    reboot.registerTriggerReconnectCallback(
        [&](BootloaderReboot::ReconnectResultCallback &&report) { triggered.set_value(std::move(report)); });
    std::promise<void> reached;
    // A promise can be set once, so the hook fits exactly one reboot reaching the device.
    rig.reboot.setHook([&] { reached.set_value(); });
    DeviceThreads threads(rig.rig.handler(), rig.rig.reader());
    CallbackRecorder result;
    reboot.reboot(result.callback());
    auto report = triggered.get_future().get();
    // The transport thread takes the report from the send queue during the
    // pause; it reaches the device as soon as the protocol thread lets go of
    // the device lock, which the transport's wake-up of it waits for.
    reached.get_future().wait();
    EXPECT_EQ(rig.reboot.count(), 1);
    report(BootloaderReboot::ReconnectResult::Success);
    // Checked without waiting: the result callback has to run inside the call to report, on this
    // thread.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.calls()[0].code, ReturnCode::Success);
}

} // namespace
