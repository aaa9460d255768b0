// The exported functions of the shipped library from several threads at
// once, as the public header allows them: first the record functions,
// starting with the call that creates the process object, then opening,
// freeing and enumerating beside them, then measurements, value reads,
// enumeration, records and the logging switch on open readers.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakehid.h"
#include "readerfixture.h"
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

// ---- Calls on open readers

// The whole plate the double's reader measures for the key and integration.
template <typename Measured>
bool isPlate(const float *values, std::size_t wells, Measured measured)
{
    for (std::size_t well = 0; well < wells; ++well) {
        if (values[well] != measured(well)) {
            return false;
        }
    }
    return true;
}

class ReadersThreads : public tvx::test::ReaderFixture {
protected:
    // Attaches one reader per kind and opens each from one enumeration; the
    // handles follow the kinds' order.
    std::vector<uint32_t> openReaders(const std::vector<std::pair<const char *, std::string>> &readers)
    {
        for (const auto &[kind, serial] : readers) {
            attached.push_back(tvx_fakehid_attach(kind, serial.c_str()));
        }
        tevrix_device_t *devices = nullptr;
        int count = 0;
        tevrix_available_devices(&devices, &count);
        std::vector<uint32_t> opened(readers.size(), 0);
        for (std::size_t r = 0; r < readers.size(); ++r) {
            for (int i = 0; i < count; ++i) {
                if (readers[r].second == devices[i].serial_number) {
                    EXPECT_EQ(tevrix_open_device(&devices[i], &opened[r]), TEVRIX_ERROR_NONE) << readers[r].second;
                }
            }
            handles.push_back(opened[r]);
        }
        tevrix_free_available_devices();
        return opened;
    }

    std::vector<int> attached;
};

// Each reader measured by a thread of its own (the absorbance and the
// fluorescence reader prepared by it first), while two more threads read
// the values of the luminescence reader being measured, each with records
// of its own, a fifth enumerates and a sixth creates and frees records and
// flips the logging switch: every answer is the reader's, and the double
// sees every USB handle used soundly.
TEST_F(ReadersThreads, MeasurementsValueReadsEnumerationRecordsAndLoggingAtOnce)
{
    constexpr int kMeasurements = 6;
    constexpr int kValueRounds = 6;
    const std::vector<std::pair<const char *, std::string>> readers{
        {"ovra96", "W1"}, {"dorv96", "W2"}, {"sivo96", "W3"}};
    const std::vector<uint32_t> opened = openReaders(readers);
    ASSERT_EQ(std::count(opened.begin(), opened.end(), 0u), 0);
    const uint32_t absorbance = opened[0];
    const uint32_t luminescence = opened[1];
    const uint32_t fluorescence = opened[2];
    const std::array<int16_t, 5> environment{2150, 31250, 0, 0, -9};
    ASSERT_TRUE(tvx_fakehid_set_environment(attached[1], environment.data()));
    ASSERT_TRUE(tvx_fakehid_set_status(attached[1], 1, 0, 0, 1999, 0, 1));

    std::atomic<int> measuring{3};
    const auto measurer = [&measuring](const std::function<void(int)> &measure) {
        return [&measuring, measure] {
            for (int round = 0; round < kMeasurements; ++round) {
                measure(round);
            }
            --measuring;
        };
    };
    // Runs until the last measurer is done, and at least once.
    const auto beside = [&measuring](const std::function<void(int)> &work) {
        return [&measuring, work] {
            int round = 0;
            do {
                work(round++);
            } while (measuring > 0);
        };
    };

    std::vector<std::function<void()>> roles;
    roles.push_back(measurer([absorbance](int round) {
        const tevrix_ovra96_single_measurement_config_t config{450, 0, round % 2 == 0};
        if (round == 0) {
            tevrix_ovra96_wavelengths_t *offered = nullptr;
            ASSERT_EQ(tevrix_create_ovra96_wavelengths(&offered), TEVRIX_ERROR_NONE);
            ASSERT_EQ(tevrix_ovra96_get_available_wavelengths(absorbance, offered), TEVRIX_ERROR_NONE);
            ASSERT_EQ(tevrix_ovra96_initialize_single_measurement(absorbance, &config), TEVRIX_ERROR_NONE);
            tevrix_free_ovra96_wavelengths(offered);
        }
        tevrix_ovra96_single_measurement_result_t result{};
        ASSERT_EQ(tevrix_ovra96_single_measure(absorbance, &config, &result), TEVRIX_ERROR_NONE);
        EXPECT_TRUE(isPlate(result.values, 96, [](std::size_t well) { return tvx_fakehid_absorbance_value(well, 450); }))
            << "absorbance round " << round;
    }));
    roles.push_back(measurer([luminescence](int round) {
        tevrix_dorv96_measurement_config_t config{};
        config.integration_time = TEVRIX_INTEGRATION_TIME_CUSTOM;
        config.custom_integration_time_ms = 50 + static_cast<uint32_t>(round);
        config.wells[round] = true;
        tevrix_dorv96_measurement_result_t result{};
        ASSERT_EQ(tevrix_dorv96_measure(luminescence, &config, &result), TEVRIX_ERROR_NONE);
        EXPECT_TRUE(isPlate(result.values, 96, [&config](std::size_t well) {
            return tvx_fakehid_luminescence_value(well, 96, config.custom_integration_time_ms * 1000);
        })) << "round " << round;
    }));
    roles.push_back(measurer([fluorescence](int round) {
        if (round == 0) {
            tevrix_sivo96_filter_sets_t *sets = nullptr;
            ASSERT_EQ(tevrix_create_sivo96_filter_sets(&sets), TEVRIX_ERROR_NONE);
            EXPECT_EQ(tevrix_sivo96_get_available_filter_sets(fluorescence, sets), TEVRIX_ERROR_NONE);
            tevrix_free_sivo96_filter_sets(sets);
        }
        tevrix_sivo96_measurement_config_t config{};
        config.filter_set_index = 1;
        std::fill(std::begin(config.wells), std::end(config.wells), true);
        tevrix_sivo96_measurement_result_t result{};
        ASSERT_EQ(tevrix_sivo96_measure(fluorescence, &config, &result), TEVRIX_ERROR_NONE);
        EXPECT_TRUE(isPlate(result.values, 96, [](std::size_t well) { return tvx_fakehid_fluorescence_value(well, 1, 100); }))
            << "fluorescence round " << round;
    }));
    for (int reader = 0; reader < 2; ++reader) {
        roles.push_back([luminescence] {
            tevrix_device_info_t *info = nullptr;
            ASSERT_EQ(tevrix_create_device_information(&info), TEVRIX_ERROR_NONE);
            for (int round = 0; round < kValueRounds; ++round) {
                float temperature = 0;
                float humidity = 0;
                tevrix_device_readout_orientation orientation = TEVRIX_DEVICE_READOUT_ORIENTATION_UNKNOWN;
                tevrix_device_state state = TEVRIX_DEVICE_STATE_UNKNOWN;
                tevrix_device_slot_state slot = TEVRIX_DEVICE_SLOT_STATE_UNKNOWN;
                uint32_t uptime = 0;
                uint32_t error = 77;
                EXPECT_EQ(tevrix_get_device_temperature(luminescence, &temperature), TEVRIX_ERROR_NONE);
                EXPECT_EQ(tevrix_get_device_humidity(luminescence, &humidity), TEVRIX_ERROR_NONE);
                EXPECT_EQ(tevrix_get_device_readout_orientation(luminescence, &orientation), TEVRIX_ERROR_NONE);
                EXPECT_EQ(tevrix_get_device_status(luminescence, &state), TEVRIX_ERROR_NONE);
                EXPECT_EQ(tevrix_get_device_slot_status(luminescence, &slot), TEVRIX_ERROR_NONE);
                EXPECT_EQ(tevrix_get_device_uptime(luminescence, &uptime), TEVRIX_ERROR_NONE);
                EXPECT_EQ(tevrix_get_device_information(luminescence, info), TEVRIX_ERROR_NONE);
                EXPECT_EQ(tevrix_get_device_error(luminescence, &error), TEVRIX_ERROR_NONE);
                EXPECT_FLOAT_EQ(temperature, 21.5F);
                EXPECT_FLOAT_EQ(humidity, 31.25F);
                EXPECT_EQ(orientation, TEVRIX_DEVICE_READOUT_ORIENTATION_DOWN);
                EXPECT_EQ(state, TEVRIX_DEVICE_STATE_OK);
                EXPECT_EQ(slot, TEVRIX_DEVICE_SLOT_STATE_EMPTY);
                EXPECT_EQ(uptime, 1999u);
                EXPECT_EQ(error, 0u);
                EXPECT_STREQ(info->ref_number, "REF-dorv96");
                EXPECT_STREQ(info->firmware_version, "33816576");
                EXPECT_EQ(info->type, TEVRIX_DEVICE_TYPE_DORV96);
                EXPECT_TRUE(tevrix_dorv96_measurement_supported(luminescence));
                EXPECT_FALSE(tevrix_device_parts_aligned_supported(luminescence));
            }
            tevrix_free_device_information(info);
        });
    }
    roles.push_back(beside([&](int round) {
        tevrix_device_t *devices = nullptr;
        int count = 0;
        tevrix_available_devices(&devices, &count);
        std::set<std::string> serials;
        for (int i = 0; i < count; ++i) {
            serials.insert(devices[i].serial_number);
        }
        EXPECT_EQ(serials, (std::set<std::string>{"W1", "W2", "W3"})) << "enumeration " << round;
        EXPECT_EQ(tevrix_available_devices_count(), 3);
        for (const uint32_t handle : opened) {
            EXPECT_TRUE(tevrix_device_open(handle));
        }
    }));
    roles.push_back(beside([](int round) {
        tevrix_enable_logging(round % 4 == 0);
        tevrix_ovra96_multiple_measurement_config_t *config = nullptr;
        tevrix_dorv96_measurement_result_t *result = nullptr;
        tevrix_ovra96_modules_t *modules = nullptr;
        EXPECT_EQ(tevrix_create_ovra96_multiple_measurement_config(&config, 3), TEVRIX_ERROR_NONE);
        EXPECT_EQ(tevrix_create_dorv96_measurement_result(&result), TEVRIX_ERROR_NONE);
        EXPECT_EQ(tevrix_create_ovra96_modules(&modules), TEVRIX_ERROR_NONE);
        tevrix_free_ovra96_modules(modules);
        tevrix_free_dorv96_measurement_result(result);
        tevrix_free_ovra96_multiple_measurement_config(config);
        tevrix_enable_logging(false);
    }));

    std::latch start(static_cast<std::ptrdiff_t>(roles.size()));
    std::vector<std::thread> threads;
    for (const auto &role : roles) {
        threads.emplace_back([&start, &role] {
            start.arrive_and_wait();
            role();
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
}

} // namespace
