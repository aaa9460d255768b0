#include <gtest/gtest.h>

#include "device/hidworker.h"
#include "device/usbidentities.h"
#include "fakehid.h"

using namespace tevrix::device::library::detail::device;

namespace {

// Run with TVX_FAKEHID_READERS="ovra96:A1,sivo96:B2,nonsense:X": the double
// attached the two readers it knows when it was loaded.
TEST(FakeHidEnvironment, AttachesTheListedReadersAtLoad)
{
    std::vector<VidPid> identities;
    for (const auto &row : USB_DEVICE_IDS) {
        identities.emplace_back(row.vid, row.pid);
    }
    const CandidateList expected{{USB_DEVICE_IDS[1].vid, USB_DEVICE_IDS[1].pid, "A1"},
                                 {USB_DEVICE_IDS[3].vid, USB_DEVICE_IDS[3].pid, "B2"}};
    EXPECT_EQ(HidWorker::availableDevices(identities), expected);
    EXPECT_EQ(HidWorker::deviceCount(identities), 2u);
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    EXPECT_GT(stats.enumerations, 0u);
    // hidapi is initialised once, before the first enumeration.
    EXPECT_EQ(stats.inits, 1u);
    int readers[4] = {};
    ASSERT_EQ(tvx_fakehid_readers(readers, 4), 2u);
    EXPECT_EQ(tvx_fakehid_mode(readers[0]), TVX_FAKEHID_MODE_APPLICATION);
}

} // namespace
