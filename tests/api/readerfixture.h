#pragma once

// Suites of the C interface on the hidapi double's readers: each test starts
// and ends with an empty bus, frees the handles it kept, and leaves the
// double without misuse and without an open handle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "fakehid.h"
#include "tevrixdevicelibrary.h"

namespace tvx::test {

inline tvx_fakehid_stats fakehidStats()
{
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    return stats;
}

// Opens the listed reader of the serial number; 0 when that fails.
inline uint32_t openReader(const std::string &serial)
{
    tevrix_device_t *devices = nullptr;
    int count = 0;
    tevrix_available_devices(&devices, &count);
    uint32_t handle = 0;
    for (int i = 0; i < count && handle == 0; ++i) {
        if (devices[i].serial_number != nullptr && serial == devices[i].serial_number) {
            EXPECT_EQ(tevrix_open_device(&devices[i], &handle), TEVRIX_ERROR_NONE);
        }
    }
    tevrix_free_available_devices();
    return handle;
}

// Tries to open every reader listed now, as a program handling hot-plugs
// does; what it opened it frees at once. Answers how many it opened, and
// counts those refused as open already.
inline int openEveryListedReader(int &refused)
{
    tevrix_device_t *devices = nullptr;
    int count = 0;
    tevrix_available_devices(&devices, &count);
    std::vector<tevrix_device_t> listed(devices, devices + count);
    std::vector<std::string> serials;
    for (const tevrix_device_t &device : listed) {
        serials.emplace_back(device.serial_number != nullptr ? device.serial_number : "");
    }
    tevrix_free_available_devices();
    int opened = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        listed[i].serial_number = serials[i].c_str();
        uint32_t handle = 0;
        const tevrix_error_code code = tevrix_open_device(&listed[i], &handle);
        if (code == TEVRIX_ERROR_NONE) {
            ++opened;
            tevrix_free_device(handle);
        } else if (code == TEVRIX_ERROR_DEVICE_ALREADY_OPEN) {
            ++refused;
        }
    }
    return opened;
}

// The reader took the reboot report for the nth time and left the bus.
inline void awayInReboot(int reader, std::size_t nth = 1)
{
    constexpr uint16_t kRebootReport = 0x100;
    ASSERT_TRUE(eventually(
        [&] { return tvx_fakehid_written(reader, kRebootReport) >= nth && !tvx_fakehid_present(reader); },
        std::chrono::seconds(120)));
}

class ReaderFixture : public ::testing::Test {
protected:
    void SetUp() override { tvx_fakehid_reset(); }
    void TearDown() override
    {
        for (const uint32_t handle : handles) {
            tevrix_free_device(handle);
        }
        EXPECT_EQ(tvx_fakehid_misuse(), 0u);
        EXPECT_EQ(fakehidStats().open_handles, 0u);
        tvx_fakehid_reset();
    }

    // Freed at the end of the test.
    std::vector<uint32_t> handles;
};

} // namespace tvx::test
