// The record functions of the shipped library from several threads at once,
// starting with the call that creates the process object.
#include <cstddef>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

} // namespace
