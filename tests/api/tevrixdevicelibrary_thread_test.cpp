// The exported functions of the shipped library from several threads at
// once: first the record functions, starting with the call that creates the
// process object, then opening, freeing and enumerating beside them.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakehid.h"
#include "tevrixdevicelibrary.h"

namespace {

// Every thread makes its first call at the same moment, then creates and
// frees records of its own; a share of them is published, and at the end
// every thread frees every published record, so each of those is freed by
// several threads at once and must go exactly once.
TEST(RecordExportsThreads, FirstCallAndCreateAndFreeFromSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;

    std::latch start(kThreads);
    std::latch published(kThreads);
    std::mutex sharedMutex;
    std::vector<tevrix_device_info_t *> shared;
    std::vector<int> failures(kThreads, 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                tevrix_device_info_t *info = nullptr;
                tevrix_ovra96_multiple_measurement_config_t *config = nullptr;
                if (tevrix_create_device_information(&info) != TEVRIX_ERROR_NONE ||
                    tevrix_create_ovra96_multiple_measurement_config(&config, 4) != TEVRIX_ERROR_NONE ||
                    config->count != 4 || info->serial_number[0] != '\0') {
                    ++failures[static_cast<std::size_t>(t)];
                    continue;
                }
                config->wavelengths[3] = 450;
                tevrix_free_ovra96_multiple_measurement_config(config);
                if (round % 4 == 0) {
                    std::lock_guard lock(sharedMutex);
                    shared.push_back(info);
                } else {
                    tevrix_free_device_information(info);
                }
            }
            published.arrive_and_wait();
            // Nobody adds to the list any more: read without the lock.
            for (tevrix_device_info_t *info : shared) {
                tevrix_free_device_information(info);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
    }
}

// Threads open the two readers in turn, query and free what they opened,
// query handles other threads free meanwhile, enumerate, and create and free
// records, all at once. A reader is never held under two handles at a time,
// handles are never issued twice, and the double sees every hidapi handle
// used soundly and closed.
TEST(DeviceExportsThreads, OpenFreeEnumerateAndRecordsFromSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 3;
    tvx_fakehid_reset();
    const std::array<std::string, 2> serials{"R1", "R2"};
    tvx_fakehid_attach("dorv96", serials[0].c_str());
    tvx_fakehid_attach("sivo96", serials[1].c_str());

    std::array<tevrix_device_t, 2> descriptions{};
    {
        tevrix_device_t *devices = nullptr;
        int count = 0;
        tevrix_available_devices(&devices, &count);
        ASSERT_EQ(count, 2);
        for (int i = 0; i < count; ++i) {
            const auto reader = devices[i].serial_number == serials[0] ? 0u : 1u;
            descriptions[reader] = devices[i];
            descriptions[reader].serial_number = serials[reader].c_str();
        }
        tevrix_free_available_devices();
    }

    std::array<std::atomic<int>, 2> holders{};
    std::array<std::atomic<int>, 2> opened{};
    std::atomic<int> faults{0};
    std::atomic<uint32_t> highestHandle{0};
    std::mutex issuedMutex;
    std::multiset<uint32_t> issued;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                const auto reader = static_cast<std::size_t>((t + round) % 2);
                uint32_t handle = 0;
                const tevrix_error_code code = tevrix_open_device(&descriptions[reader], &handle);
                // Beside the open of others: enumeration, records, queries of
                // handles that may be freed right now.
                tevrix_device_t *devices = nullptr;
                int count = 0;
                tevrix_available_devices(&devices, &count);
                faults += tevrix_available_devices_count() == 2 ? 0 : 1;
                tevrix_device_info_t *info = nullptr;
                faults += tevrix_create_device_information(&info) == TEVRIX_ERROR_NONE ? 0 : 1;
                tevrix_free_device_information(info);
                for (uint32_t other = 1; other <= highestHandle; ++other) {
                    uint32_t error = 0;
                    tevrix_device_open(other);
                    tevrix_get_device_error(other, &error);
                }
                if (code != TEVRIX_ERROR_NONE) {
                    faults += code == TEVRIX_ERROR_DEVICE_ALREADY_OPEN && handle == 0 ? 0 : 1;
                    continue;
                }
                faults += holders[reader].fetch_add(1) == 0 ? 0 : 1;
                ++opened[reader];
                {
                    std::lock_guard lock(issuedMutex);
                    issued.insert(handle);
                }
                uint32_t seen = highestHandle;
                while (seen < handle && !highestHandle.compare_exchange_weak(seen, handle)) {
                }
                uint32_t error = 77;
                faults += tevrix_device_open(handle) ? 0 : 1;
                faults += tevrix_get_device_error(handle, &error) == TEVRIX_ERROR_NONE && error == 0 ? 0 : 1;
                holders[reader].fetch_sub(1);
                tevrix_free_device(handle);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    tevrix_free_available_devices();

    EXPECT_EQ(faults, 0);
    // In the first round two threads race for each reader: each is opened.
    EXPECT_GE(opened[0], 1);
    EXPECT_GE(opened[1], 1);
    EXPECT_EQ(std::set<uint32_t>(issued.begin(), issued.end()).size(), issued.size()) << "a handle issued twice";
    EXPECT_EQ(tvx_fakehid_misuse(), 0u);
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    EXPECT_EQ(stats.open_handles, 0u);
    tvx_fakehid_reset();
}

} // namespace
