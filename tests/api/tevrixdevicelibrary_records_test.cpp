// The record functions of the shipped library, through the public header only.
// The sanitizer build watches what the tests cannot see from outside: a free
// that releases memory it does not own, a record freed twice, a record read
// after a wrong free, and records still held at exit that nobody frees.
#include <algorithm>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "tevrixdevicelibrary.h"

namespace {

template <typename Record>
bool isFresh(const Record &record)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
    return std::all_of(bytes, bytes + sizeof(Record), [](unsigned char byte) { return byte == 0; });
}

// Texts are empty strings, never null.
template <>
bool isFresh(const tevrix_device_info_t &info)
{
    const auto empty = [](const char *text) { return text != nullptr && *text == '\0'; };
    return empty(info.serial_number) && empty(info.ref_number) && empty(info.firmware_version) &&
           info.type == TEVRIX_DEVICE_TYPE_UNKNOWN;
}

tevrix_error_code createWithoutWavelengths(tevrix_ovra96_multiple_measurement_config_t **config)
{
    return tevrix_create_ovra96_multiple_measurement_config(config, 0);
}

template <typename Function>
struct RecordOf;
template <typename Record>
struct RecordOf<tevrix_error_code (*)(Record **)> {
    using type = Record;
};

// One record kind, with its type erased so that the kinds form one table.
struct Kind {
    const char *name;
    void *(*create)();
    tevrix_error_code (*createIntoNull)();
    void (*release)(void *);
    bool (*fresh)(const void *);
};

template <auto Create, auto Release>
Kind kind(const char *name)
{
    using Record = typename RecordOf<decltype(Create)>::type;
    return {name,
            []() -> void * {
                Record *record = nullptr;
                return Create(&record) == TEVRIX_ERROR_NONE ? record : nullptr;
            },
            [] { return Create(nullptr); },
            [](void *record) { Release(static_cast<Record *>(record)); },
            [](const void *record) { return isFresh(*static_cast<const Record *>(record)); }};
}

#define TVX_KIND(name) kind<&tevrix_create_##name, &tevrix_free_##name>(#name)

const std::vector<Kind> &kinds()
{
    static const std::vector<Kind> table{
        TVX_KIND(device_status),
        TVX_KIND(device_slot_status),
        TVX_KIND(device_readout_orientation),
        TVX_KIND(ovra96_wavelengths),
        TVX_KIND(ovra96_single_measurement_config),
        kind<&createWithoutWavelengths, &tevrix_free_ovra96_multiple_measurement_config>(
            "ovra96_multiple_measurement_config"),
        TVX_KIND(ovra96_single_measurement_result),
        TVX_KIND(ovra96_multiple_measurement_result),
        TVX_KIND(ovra96_modules),
        TVX_KIND(dorv96_measurement_config),
        TVX_KIND(dorv96_measurement_result),
        TVX_KIND(dorv384_measurement_config),
        TVX_KIND(dorv384_measurement_result),
        TVX_KIND(sivo96_filter_sets),
        TVX_KIND(sivo96_measurement_config),
        TVX_KIND(sivo96_measurement_result),
        TVX_KIND(device_information),
    };
    return table;
}

TEST(RecordExports, EveryCreateHandsOutAFreshRecordAndEveryFreeIgnoresWhatItDoesNotHold)
{
    const std::vector<Kind> &table = kinds();
    ASSERT_EQ(table.size(), 17u);

    std::vector<void *> records;
    for (const Kind &k : table) {
        SCOPED_TRACE(k.name);
        void *const record = k.create();
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(k.fresh(record));
        records.push_back(record);
        // Held until exit: the library frees it when it goes.
        void *const kept = k.create();
        ASSERT_NE(kept, nullptr);
        EXPECT_NE(kept, record);
    }

    // Memory of the caller's own, large enough for any record.
    std::vector<std::max_align_t> own(4096 / sizeof(std::max_align_t));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        void *const another = records[(i + 1) % records.size()];
        table[i].release(nullptr);
        table[i].release(own.data());
        table[i].release(another);
        // Still held: reading it is no use after free, and its own free takes it.
        EXPECT_TRUE(table[(i + 1) % table.size()].fresh(another));
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i].release(records[i]);
        table[i].release(records[i]);
    }
}

TEST(RecordExports, CreateWithoutAnAddressAnswersInvalidArgument)
{
    for (const Kind &k : kinds()) {
        EXPECT_EQ(k.createIntoNull(), TEVRIX_ERROR_INVALID_ARGUMENT) << k.name;
    }
}

TEST(RecordExports, MultipleConfigurationHoldsCountZeroWavelengthsForTheCaller)
{
    tevrix_ovra96_multiple_measurement_config_t *config = nullptr;
    ASSERT_EQ(tevrix_create_ovra96_multiple_measurement_config(&config, 3), TEVRIX_ERROR_NONE);
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->count, 3u);
    ASSERT_NE(config->wavelengths, nullptr);
    EXPECT_EQ(config->wavelengths[0] | config->wavelengths[1] | config->wavelengths[2], 0);
    EXPECT_FALSE(config->trigger_flag);
    config->wavelengths[2] = 405; // the caller's to fill
    tevrix_free_ovra96_multiple_measurement_config(config);

    ASSERT_EQ(tevrix_create_ovra96_multiple_measurement_config(&config, 0), TEVRIX_ERROR_NONE);
    EXPECT_EQ(config->count, 0u);
    tevrix_free_ovra96_multiple_measurement_config(config);
}

} // namespace
