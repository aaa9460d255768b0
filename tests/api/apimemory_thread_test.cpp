#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/apimemory.h"

namespace {

using namespace tevrix::device::library::detail;

// Callers create and free records while completions on other threads write
// them: a write lands whole on a listed record or not at all, never on a
// freed one.
TEST(ApiMemoryThreads, CreateWriteAndFreeFromSeveralThreads)
{
    constexpr int kProducers = 2;
    constexpr int kPerProducer = 300;
    constexpr int kWriters = 2;

    ApiMemory memory;
    auto modules = memory.ovra96Modules();

    std::mutex mutex;
    std::condition_variable published;
    std::deque<tevrix_ovra96_modules_t *> records; // created, not yet freed
    bool allFreed = false;

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerProducer; ++i) {
                auto *record = modules.create();
                std::lock_guard lock(mutex);
                records.push_back(record);
                published.notify_all();
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (unsigned round = 0;; ++round) {
                std::vector<tevrix_ovra96_modules_t *> snapshot;
                {
                    std::unique_lock lock(mutex);
                    published.wait(lock, [&] { return allFreed || !records.empty(); });
                    if (allFreed) {
                        return;
                    }
                    snapshot.assign(records.begin(), records.end());
                }
                const std::size_t count = 1 + (round + static_cast<unsigned>(w)) % 4;
                for (auto *record : snapshot) {
                    modules.withRecord(record, [&](tevrix_ovra96_modules_t &synced, Ovra96ModuleBackingStorage &backing) {
                        // What an earlier writer left is consistent.
                        EXPECT_EQ(synced.count, backing.modules().size());
                        EXPECT_EQ(backing.texts().size(), backing.modules().size());
                        backing.modules().assign(count, tevrix_ovra96_module_data_t{});
                        backing.texts().assign(count, {"serial", "reference", std::to_string(round)});
                    });
                }
            }
        });
    }
    std::thread freer([&] {
        for (int freed = 0; freed < kProducers * kPerProducer; ++freed) {
            tevrix_ovra96_modules_t *record = nullptr;
            {
                std::unique_lock lock(mutex);
                published.wait(lock, [&] { return !records.empty(); });
                record = records.front();
                records.pop_front();
            }
            // Read under the registry's lock: the writers may be refilling it.
            modules.withRecord(record, [](const tevrix_ovra96_modules_t &synced, Ovra96ModuleBackingStorage &) {
                for (uint32_t i = 0; i < synced.count; ++i) {
                    EXPECT_STREQ(synced.modules[i].serial_number, "serial");
                }
            });
            modules.free(record);
        }
        std::lock_guard lock(mutex);
        allFreed = true;
        published.notify_all();
    });

    for (auto &thread : threads) {
        thread.join();
    }
    freer.join();
    EXPECT_EQ(modules.size(), 0u);
}

// A record is made and filled before the registry's lock is taken: while one
// caller fills a record (a large one takes a while), the others' record calls
// go on.
TEST(ApiMemoryThreads, FillingARecordHoldsNoOtherCallerUp)
{
    ApiMemory memory;
    std::mutex mutex;
    std::condition_variable changed;
    bool filling = false;
    bool release = false;
    bool othersDone = false;

    std::thread creator([&] {
        auto *const config = memory.ovra96MultipleMeasurementConfig().create(
            [&](tevrix_ovra96_multiple_measurement_config_t &, std::vector<uint16_t> &wavelengths) {
                wavelengths.assign(3, 0);
                std::unique_lock lock(mutex);
                filling = true;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
            });
        EXPECT_EQ(config->count, 3u);
    });
    std::thread other([&] {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return filling; });
        }
        auto storage = memory.ovra96MultipleMeasurementConfig();
        auto *const record = storage.create();
        EXPECT_TRUE(storage.contains(record));
        storage.free(record);
        memory.deviceStatus().free(memory.deviceStatus().create());
        std::lock_guard lock(mutex);
        othersDone = true;
        changed.notify_all();
    });

    {
        std::unique_lock lock(mutex);
        // Bounded only so that a caller held up fails the test rather than hang it.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return othersDone; }));
        release = true;
        changed.notify_all();
    }
    creator.join();
    other.join();
    EXPECT_EQ(memory.ovra96MultipleMeasurementConfig().size(), 1u);
}

} // namespace
