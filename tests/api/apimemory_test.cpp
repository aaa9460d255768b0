/*
 * Pins what callers may rely on in the records ApiMemory hands out. A record comes from create, is
 * written through withRecord, whose callback changes a backing vector or set of strings, and is
 * then read through its own plain pointers and count, which must match that backing. free gives it
 * back and must ignore a pointer its storage does not hold. Each test builds its own ApiMemory, so
 * sizes start from nothing.
 */
#include <algorithm>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/apimemory.h"

namespace {

using namespace tevrix::device::library::detail;
using ::testing::ElementsAre;

// Reads the object's raw bytes, so non-zero padding fails the check just as a non-zero field does.
template <typename Record>
bool allBytesZero(const Record &record)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
    return std::all_of(bytes, bytes + sizeof(Record), [](unsigned char byte) { return byte == 0; });
}

// A fresh record of one kind, and every pointer its free must ignore.
template <typename Record>
void checkKind(LockedStorage<Record> storage, const char *name)
{
    SCOPED_TRACE(name);
    Record *const record = storage.create();
    ASSERT_NE(record, nullptr);
    // Device information cannot be all zero bytes, because its three text pointers must point at
    // empty strings from the start. The choice is made at compile time, since a record type
    // without these fields would not compile in this branch.
    if constexpr (std::is_same_v<Record, tevrix_device_info_t>) {
        ASSERT_NE(record->serial_number, nullptr);
        ASSERT_NE(record->ref_number, nullptr);
        ASSERT_NE(record->firmware_version, nullptr);
        EXPECT_STREQ(record->serial_number, "");
        EXPECT_STREQ(record->ref_number, "");
        EXPECT_STREQ(record->firmware_version, "");
        EXPECT_EQ(record->type, TEVRIX_DEVICE_TYPE_UNKNOWN);
    } else {
        EXPECT_TRUE(allBytesZero(*record));
    }
    Record *const kept = storage.create(); // left for the registry to free

    // An address of the right type that create never returned; freeing it must leave the two held
    // records alone.
    Record notHandedOut{};
    storage.free(nullptr);
    storage.free(&notHandedOut);
    EXPECT_EQ(storage.size(), 2u);
    storage.free(record);
    // The pointer already dangles here, so the second free has to recognise it by address without
    // reading the record: the size goes from 2 to 1 and stays there.
    storage.free(record);
    EXPECT_EQ(storage.size(), 1u);
    EXPECT_FALSE(storage.contains(record));
    EXPECT_TRUE(storage.contains(kept));
    // The callback takes any arguments because the kinds differ in what they pass. It must not run
    // at all, which withRecord reports by returning false.
    EXPECT_FALSE(storage.withRecord(record, [](auto &...) { ADD_FAILURE() << "wrote a freed record"; }));
}

TEST(ApiMemory, EveryKindStartsZeroFilledAndItsFreeIgnoresWhatItDoesNotHold)
{
    // The records still held when the registry goes are freed with it (the
    // sanitizer build's leak check watches this).
    ApiMemory memory;
#define TVX_CHECK_KIND(name, Type, accessor) checkKind(memory.accessor(), #name);
    TVX_RECORD_KINDS(TVX_CHECK_KIND, TVX_CHECK_KIND)
#undef TVX_CHECK_KIND
}

TEST(ApiMemory, ARecordGivenToAnotherKindsFreeStaysValid)
{
    ApiMemory memory;
    tevrix_device_state *const status = memory.deviceStatus().create();
    tevrix_device_info_t *const info = memory.deviceInfo().create();
    // The casts give each free an address that is held, but by another kind, so a lookup shared
    // between kinds would release it.
    memory.deviceSlotStatus().free(reinterpret_cast<tevrix_device_slot_state *>(status));
    memory.ovra96Modules().free(reinterpret_cast<tevrix_ovra96_modules_t *>(info));

    EXPECT_TRUE(memory.deviceStatus().contains(status));
    EXPECT_TRUE(memory.deviceInfo().contains(info));
    EXPECT_STREQ(info->firmware_version, "");
    memory.deviceStatus().free(status);
    memory.deviceInfo().free(info);
    EXPECT_EQ(memory.deviceStatus().size() + memory.deviceInfo().size(), 0u);
}

TEST(ApiMemory, CountedConfigurationHoldsThatManyZeroWavelengths)
{
    ApiMemory memory;
    auto storage = memory.ovra96MultipleMeasurementConfig();
    // The inner lambda copies count, because it runs inside create, after this call's parameter is
    // gone.
    const auto withZeros = [](uint32_t count) {
        return [count](tevrix_ovra96_multiple_measurement_config_t &, std::vector<uint16_t> &wavelengths) {
            wavelengths.assign(count, 0);
        };
    };

    const auto *three = storage.create(withZeros(3));
    ASSERT_EQ(three->count, 3u);
    EXPECT_THAT(std::vector<uint16_t>(three->wavelengths, three->wavelengths + 3), ElementsAre(0, 0, 0));
    EXPECT_FALSE(three->trigger_flag);

    const auto *none = storage.create(withZeros(0));
    EXPECT_EQ(none->count, 0u);
    // An empty vector may return a non-null data(), so the null pointer is a promise of its own.
    EXPECT_EQ(none->wavelengths, nullptr);
}

TEST(ApiMemory, AFillThatThrowsLeavesNoRecord)
{
    ApiMemory memory;
    auto storage = memory.ovra96MultipleMeasurementConfig();
    EXPECT_THROW(storage.create([](auto &, std::vector<uint16_t> &wavelengths) {
        wavelengths.assign(3, 0);
        throw std::bad_alloc();
    }),
                 std::bad_alloc);
    EXPECT_EQ(storage.size(), 0u);
}

TEST(ApiMemory, AWriterThatThrowsStillLeavesTheRecordMirroringItsBacking)
{
    ApiMemory memory;
    auto storage = memory.ovra96Wavelengths();
    auto *const record = storage.create();
    EXPECT_THROW(storage.withRecord(record,
                                    [](auto &, std::vector<uint16_t> &wavelengths) {
                                        wavelengths.assign(1000, 7); // moves the array
                                        throw std::runtime_error("decoding failed");
                                    }),
                 std::runtime_error);
    // The first call grew the array from empty to 1000 elements. Had the exception skipped the
    // sync, the record would still have its old pointer and a count of 0, and this callback would
    // see them.
    storage.withRecord(record, [&](auto &, const std::vector<uint16_t> &wavelengths) {
        EXPECT_EQ(record->wavelengths, wavelengths.data());
        EXPECT_EQ(record->count, 1000u);
    });
}

TEST(ApiMemory, WavelengthsAreReplacedAndSynced)
{
    ApiMemory memory;
    auto storage = memory.ovra96Wavelengths();
    auto *const record = storage.create();
    const auto fill = [&](std::vector<uint16_t> values) {
        return storage.withRecord(record, [&](auto &, std::vector<uint16_t> &wavelengths) { wavelengths = values; });
    };

    ASSERT_TRUE(fill({405, 450, 492}));
    EXPECT_THAT(std::vector<uint16_t>(record->wavelengths, record->wavelengths + record->count),
                ElementsAre(405, 450, 492));
    ASSERT_TRUE(fill({}));
    EXPECT_EQ(record->count, 0u);
    EXPECT_EQ(record->wavelengths, nullptr);
}

TEST(ApiMemory, MeasurementRowsReadAsRowsOf96)
{
    ApiMemory memory;
    auto storage = memory.ovra96MultipleMeasurementResult();
    auto *const record = storage.create();
    EXPECT_EQ(record->values, nullptr);
    storage.withRecord(record, [](auto &, MeasurementRows &rows) {
        rows.resize(2);
        rows[0][0] = 0.5f;
        // The last cell of the second row is float 1 * 96 + 95 = 191 of the block, so reading it
        // back through values[1][95] shows that rows lie 96 floats apart. Both numbers written are
        // exact in binary, so EXPECT_EQ can compare them.
        rows[1][95] = 2.25f;
    });
    ASSERT_EQ(record->count, 2u);
    EXPECT_EQ(record->values[0][0], 0.5f);
    EXPECT_EQ(record->values[1][95], 2.25f);
}

TEST(ApiMemory, FilterSetsAreSynced)
{
    ApiMemory memory;
    auto storage = memory.sivo96FilterSets();
    auto *const record = storage.create();
    storage.withRecord(record, [](auto &, std::vector<tevrix_sivo96_filter_set_t> &sets) {
        sets = {{1, {340, 360}, {450, 460}}, {4, {485, 0}, {528, 0}}};
    });
    ASSERT_EQ(record->count, 2u);
    EXPECT_EQ(record->filter_sets[0].measurement_nm[1], 460);
    EXPECT_EQ(record->filter_sets[1].index, 4);
}

TEST(ApiMemory, DeviceInformationTextsAreSynced)
{
    ApiMemory memory;
    auto storage = memory.deviceInfo();
    auto *const record = storage.create();
    storage.withRecord(record, [](tevrix_device_info_t &info, DeviceInfoStrings &texts) {
        // The texts go through the backing while type is written straight into the record; the
        // sync afterwards must bring in the first and keep the second.
        texts = {"SN-1", "REF-2", "1.4.7"};
        info.type = TEVRIX_DEVICE_TYPE_SIVO96;
    });
    EXPECT_STREQ(record->serial_number, "SN-1");
    EXPECT_STREQ(record->ref_number, "REF-2");
    EXPECT_STREQ(record->firmware_version, "1.4.7");
    EXPECT_EQ(record->type, TEVRIX_DEVICE_TYPE_SIVO96);
}

TEST(ApiMemory, ModulesCarryTheirOwnTexts)
{
    ApiMemory memory;
    auto storage = memory.ovra96Modules();
    auto *const record = storage.create();
    EXPECT_EQ(record->count, 0u);
    storage.withRecord(record, [](auto &, Ovra96ModuleBackingStorage &backing) {
        // Three modules but only two text triples, so the sync has to pair them by position and
        // cope with the triples running out.
        backing.modules().assign(3, tevrix_ovra96_module_data_t{});
        backing.modules()[1].wavelength = 450;
        // The third module has no text triple: it reads empty texts.
        backing.texts() = {{"S1", "R1", "2024-01-02"}, {"S2", "R2", "2025-03-04"}};
    });
    ASSERT_EQ(record->count, 3u);
    const tevrix_ovra96_module_data_t &second = record->modules[1];
    EXPECT_STREQ(second.serial_number, "S2");
    EXPECT_STREQ(second.ref_number, "R2");
    EXPECT_STREQ(second.production_date, "2025-03-04");
    EXPECT_EQ(second.wavelength, 450);
    EXPECT_STREQ(record->modules[0].ref_number, "R1");
    EXPECT_STREQ(record->modules[2].serial_number, "");
}

} // namespace
