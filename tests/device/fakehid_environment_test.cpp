#include <gtest/gtest.h>

#include <hidapi.h>

#include "device/hidworker.h"
#include "device/usbidentities.h"
#include "fakehid.h"

using namespace tevrix::device::library::detail::device;

namespace {

// Run with TVX_FAKEHID_READERS=
// "ovra96:A1,sivo96:B2,nonsense:X,dorv96:C3:ab,dorv96:D4:noaccess": the
// double attached the four readers it knows when it was loaded, the third
// with flash slots, the last one listed but not to be opened.
TEST(FakeHidEnvironment, AttachesTheListedReadersAtLoad)
{
    std::vector<VidPid> identities;
    for (const auto &row : USB_DEVICE_IDS) {
        identities.emplace_back(row.vid, row.pid);
    }
    const CandidateList expected{{USB_DEVICE_IDS[1].vid, USB_DEVICE_IDS[1].pid, "A1"},
                                 {USB_DEVICE_IDS[2].vid, USB_DEVICE_IDS[2].pid, "C3"},
                                 {USB_DEVICE_IDS[2].vid, USB_DEVICE_IDS[2].pid, "D4"},
                                 {USB_DEVICE_IDS[3].vid, USB_DEVICE_IDS[3].pid, "B2"}};
    EXPECT_EQ(HidWorker::availableDevices(identities), expected);
    EXPECT_EQ(HidWorker::deviceCount(identities), 4u);
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    EXPECT_GT(stats.enumerations, 0u);
    // hidapi is initialised once, before the first enumeration.
    EXPECT_EQ(stats.inits, 1u);
    int readers[5] = {};
    ASSERT_EQ(tvx_fakehid_readers(readers, 5), 4u);
    EXPECT_EQ(tvx_fakehid_mode(readers[0]), TVX_FAKEHID_MODE_APPLICATION);
    // Only the reader marked ab runs from a flash slot.
    EXPECT_EQ(tvx_fakehid_running_slot(readers[0]), -1);
    EXPECT_EQ(tvx_fakehid_running_slot(readers[1]), -1);
    EXPECT_EQ(tvx_fakehid_running_slot(readers[2]), 1);
    EXPECT_EQ(hid_open(USB_DEVICE_IDS[2].vid, USB_DEVICE_IDS[2].pid, L"D4"), nullptr);
    hid_device *open = hid_open(USB_DEVICE_IDS[2].vid, USB_DEVICE_IDS[2].pid, L"C3");
    EXPECT_NE(open, nullptr);
    hid_close(open);
}

} // namespace
