// The capability queries and device operations through the shipped library,
// against the hidapi double's readers of every kind. The library runs with
// its own timings: every reader here answers at once, and a transport is
// closed by taking its reader off the bus.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "fakehid.h"
#include "readerfixture.h"
#include "tevrixdevicelibrary.h"

namespace {

using tvx::test::eventually;

// Reports the tests name by number: the public header knows none.
constexpr uint16_t kStatusReport = 0x300;
// The operations table drops this report from a dorv96 reader's list, and the temperature and
// humidity calls must then answer that they are not supported.
constexpr uint16_t kEnvironmentReport = 0x310;
// The thread tests hold the reply to this report to keep a measurement running, and count its
// writes to know how far a call has come. The 96-well reader is triggered by it; the 384-well test
// counts 0x341 instead.
constexpr uint16_t kLuminescenceTrigger = 0x340;
// The field of the reader whose text the identity test replaces, to see which part of it comes
// back as the serial number.
constexpr uint16_t kLabelField = 3;

// A handle no test here is given. The lookup tests try it beside 0 and a handle that was valid
// until it was freed, so all three ways of being unknown must get the same answer.
constexpr uint32_t kUnknownHandle = 0x7FFFFFFF;

// Every argument an operation may need, valid for a reader that offers it:
// records the library must make come from their create functions.
struct Arguments {
    // The checks are EXPECT because a constructor cannot use the ASSERT macros, which return from
    // the function. A failed create is reported and leaves its pointer null.
    Arguments()
    {
        EXPECT_EQ(tevrix_create_device_information(&info), TEVRIX_ERROR_NONE);
        EXPECT_EQ(tevrix_create_ovra96_wavelengths(&wavelengths), TEVRIX_ERROR_NONE);
        EXPECT_EQ(tevrix_create_ovra96_multiple_measurement_result(&multipleResult), TEVRIX_ERROR_NONE);
        EXPECT_EQ(tevrix_create_ovra96_modules(&modules), TEVRIX_ERROR_NONE);
        EXPECT_EQ(tevrix_create_sivo96_filter_sets(&filterSets), TEVRIX_ERROR_NONE);
        // The plates are measured for 100 ms unless a test chooses a custom time, which is why the
        // expected values are asked for with 100'000 microseconds, or with 100 milliseconds for
        // fluorescence.
        dorv96.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
        dorv384.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
        sivo96.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
        // Every well is selected because expectPlate compares every well of the result with the
        // double's value for it.
        std::fill(std::begin(dorv96.wells), std::end(dorv96.wells), true);
        std::fill(std::begin(dorv384.wells), std::end(dorv384.wells), true);
        std::fill(std::begin(sivo96.wells), std::end(sivo96.wells), true);
    }
    // Arguments lives in a test's body, so its records are released before the fixture's TearDown
    // frees the device handles.
    ~Arguments()
    {
        tevrix_free_device_information(info);
        tevrix_free_ovra96_wavelengths(wavelengths);
        tevrix_free_ovra96_multiple_measurement_result(multipleResult);
        tevrix_free_ovra96_modules(modules);
        tevrix_free_sivo96_filter_sets(filterSets);
    }
    // A copy would hold the same record pointers, and both destructors would free them.
    Arguments(const Arguments &) = delete;
    Arguments &operator=(const Arguments &) = delete;

    // Two wavelengths every virtual absorbance reader offers.
    tevrix_ovra96_multiple_measurement_config_t multiple(bool nullList)
    {
        // The count stays 2 when the list is null, so the refusal can only be for the null list
        // and not for an empty one. The configuration points into multipleList, so it is usable
        // only while this object lives.
        return {nullList ? nullptr : multipleList.data(), static_cast<uint32_t>(multipleList.size()), false};
    }

    tevrix_device_state state{};
    tevrix_device_info_t *info = nullptr;
    // Temperature, humidity and the single-sample measurement all write here, so a test must check
    // the value before it makes the next of these calls.
    float number = 0;
    tevrix_device_readout_orientation orientation{};
    tevrix_device_slot_state slot{};
    uint32_t uptime = 0;
    bool flag = false;
    uint16_t wavelength = 0;
    tevrix_ovra96_wavelengths_t *wavelengths = nullptr;
    // The plain case: one wavelength, 0 for the second and the flag off. The 96-well absorbance
    // test covers a configuration with both set.
    tevrix_ovra96_single_measurement_config_t single{405, 0, false};
    std::array<uint16_t, 2> multipleList{405, 450};
    tevrix_ovra96_single_measurement_result_t singleResult{};
    tevrix_ovra96_multiple_measurement_result_t *multipleResult = nullptr;
    tevrix_ovra96_modules_t *modules = nullptr;
    tevrix_dorv96_measurement_config_t dorv96{};
    tevrix_dorv96_measurement_result_t dorv96Result{};
    tevrix_dorv384_measurement_config_t dorv384{};
    tevrix_dorv384_measurement_result_t dorv384Result{};
    tevrix_sivo96_filter_sets_t *filterSets = nullptr;
    tevrix_sivo96_measurement_config_t sivo96{};
    tevrix_sivo96_measurement_result_t sivo96Result{};
};

// Bit `position` of the mask asks for a null pointer in that position.
bool nulled(unsigned nulls, unsigned position) { return ((nulls >> position) & 1U) != 0; }

// The pointer, or null when the mask asks for it.
template <typename T>
T *arg(unsigned nulls, unsigned position, T *pointer)
{
    // With mask 2, for example, position 0 keeps its pointer and position 1 becomes null; mask 0
    // passes everything through.
    return nulled(nulls, position) ? nullptr : pointer;
}

// Used where the handle or the capability has to be judged first: if an operation looked at its
// pointers earlier, the nulls would change its answer.
constexpr unsigned kAllNull = ~0U;

// Adds to the shared fixture the way from a kind name to an open handle, and from there to a
// device without transport. It remembers one reader only, the last attached, so a test with
// several readers has to act on each before it opens the next.
class CInterface : public tvx::test::ReaderFixture {
protected:
    // Attaches a reader of the kind (without the report, when one is named)
    // and opens it; the handle is freed when the test ends.
    uint32_t openReader(const char *kind, const char *serial, uint16_t withoutReport = 0)
    {
        // The double answers 0 when it cannot attach the kind. The checks in this method are
        // EXPECT because it returns a value, which ASSERT does not allow.
        reader = tvx_fakehid_attach(kind, serial);
        EXPECT_NE(reader, 0) << kind;
        if (withoutReport != 0) {
            // The report goes before the library lists and opens the reader, so the device is
            // opened on the shortened list.
            EXPECT_TRUE(tvx_fakehid_drop_supported_report(reader, withoutReport));
        }
        tevrix_device_t *devices = nullptr;
        int count = 0;
        tevrix_available_devices(&devices, &count);
        uint32_t handle = 0;
        for (int i = 0; i < count; ++i) {
            // Readers of earlier calls may still be on the bus, so the serial number picks the
            // right one. Tests with several readers must give each its own: the loop does not stop
            // at a match, and a second one would replace the handle.
            if (std::string(devices[i].serial_number) == serial) {
                EXPECT_EQ(tevrix_open_device(&devices[i], &handle), TEVRIX_ERROR_NONE) << kind;
            }
        }
        // The list is released only after the open, which is given a pointer into it.
        tevrix_free_available_devices();
        EXPECT_NE(handle, 0u) << kind;
        // From here TearDown frees the handle, also when the test stops early at a failed ASSERT.
        handles.push_back(handle);
        return handle;
    }

    // The reader leaves the bus; the device is left without transport.
    void closeTransport(uint32_t handle)
    {
        // This takes away the reader attached last, which must be the one behind the handle. A
        // failed ASSERT leaves this method only; the test that called it goes on.
        ASSERT_TRUE(tvx_fakehid_detach(reader));
        // The library notices the loss in its own time, so the state is polled. The handle stays
        // known afterwards: operations on it answer NOT_CONNECTED, where a freed handle gets
        // INVALID_ARGUMENT.
        ASSERT_TRUE(eventually([handle] { return !tevrix_device_open(handle); }));
    }

    // The double's number for the reader, not a library handle. Each openReader overwrites it.
    int reader = 0;
};

// ---- Capability queries

struct Query {
    // Shown in failure messages only.
    const char *name;
    // The library's query itself. It answers a plain bool, so an unknown handle can only show as
    // false.
    bool (*ask)(uint32_t);
    // The readers that offer it, of ovra96, ovrasolo, dorv96, dorv384, sivo96.
    // No USB identity names the 384-well reader's kind: it opens as a device
    // of no known kind, which offers what its reports allow.
    std::array<bool, 5> offeredBy;
};

// The order is that of the offeredBy columns: index k here is column k there. A new kind needs a
// new column in every row of the table.
constexpr std::array<const char *, 5> kKinds{"ovra96", "ovrasolo", "dorv96", "dorv384", "sivo96"};

// clang-format off
const Query kQueries[] = {
    {"dorv96_measurement",            tevrix_dorv96_measurement_supported,            {false, false, true,  true,  false}},
    {"dorv384_measurement",           tevrix_dorv384_measurement_supported,           {false, false, false, true,  false}},
    {"sivo96_measurement",            tevrix_sivo96_measurement_supported,            {false, false, false, false, true}},
    {"sivo96_available_filter_sets",  tevrix_sivo96_available_filter_sets_supported,  {false, false, false, false, true}},
    {"ovra96_measurement",            tevrix_ovra96_measurement_supported,            {true,  false, false, false, false}},
    {"ovra96_modules",                tevrix_ovra96_modules_supported,                {true,  false, false, false, false}},
    {"ovra96_available_wavelengths",  tevrix_ovra96_available_wavelengths_supported,  {true,  true,  false, false, false}},
    {"ovrasolo_measurement",          tevrix_ovrasolo_measurement_supported,          {false, true,  false, false, false}},
    {"ovrasolo_available_wavelength", tevrix_ovrasolo_available_wavelength_supported, {true,  true,  false, false, false}},
    {"ovrasolo_is_initialized",       tevrix_ovrasolo_is_initialized_supported,       {false, true,  false, false, false}},
    {"device_readout_orientation",    tevrix_device_readout_orientation_supported,    {false, false, true,  false, true}},
    {"device_slot_status",            tevrix_device_slot_status_supported,            {true,  false, true,  true,  true}},
    {"device_temperature",            tevrix_device_temperature_supported,            {true,  true,  true,  true,  true}},
    {"device_humidity",               tevrix_device_humidity_supported,               {false, false, true,  false, true}},
    {"device_uptime",                 tevrix_device_uptime_supported,                 {true,  true,  true,  true,  true}},
    {"device_parts_aligned",          tevrix_device_parts_aligned_supported,          {true,  false, false, false, false}},
};
// clang-format on

using Capabilities = CInterface;

// All five readers are open at the same time while the queries run, so an answer that leaked from
// one device to another would show. The 16 queries on 5 kinds make 80 checks.
TEST_F(Capabilities, EveryQueryOnEveryKind)
{
    std::array<uint32_t, kKinds.size()> opened{};
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        // The serial numbers follow the kinds, such as Qovra96 and Qdorv384, which keeps them
        // distinct for the search in openReader.
        opened[k] = openReader(kKinds[k], (std::string("Q") + kKinds[k]).c_str());
    }
    for (const Query &query : kQueries) {
        for (std::size_t k = 0; k < kKinds.size(); ++k) {
            EXPECT_EQ(query.ask(opened[k]), query.offeredBy[k]) << query.name << " on " << kKinds[k];
        }
    }
}

// The freed handle is the telling case: it belonged to a dorv96 reader, which offers several of
// these queries, so a true answer would mean that the device is still found after the free.
TEST_F(Capabilities, FalseForAnUnknownHandle)
{
    const uint32_t freed = openReader("dorv96", "F1");
    tevrix_free_device(freed);
    for (const Query &query : kQueries) {
        for (const uint32_t handle : {0U, kUnknownHandle, freed}) {
            EXPECT_FALSE(query.ask(handle)) << query.name << " with handle " << handle;
        }
    }
}

// The parts-aligned flag exists on the 96-well absorbance reader, also
// once its transport is gone.
TEST_F(Capabilities, PartsAlignedWithoutTransport)
{
    const uint32_t handle = openReader("ovra96", "P1");
    closeTransport(handle);
    // The capability outlasts the transport, but reading the flag needs the reader, so the two
    // calls answer differently on the same device.
    EXPECT_TRUE(tevrix_device_parts_aligned_supported(handle));
    bool aligned = false;
    EXPECT_EQ(tevrix_get_device_parts_aligned(handle, &aligned), TEVRIX_ERROR_NOT_CONNECTED);
}

// ---- Device operations: lookup and check order

// One operation with the arguments it takes from Arguments, any of its
// pointers nulled by the mask.
using Call = std::function<tevrix_error_code(uint32_t handle, Arguments &a, unsigned nulls)>;
// What an open reader must have answered before the arguments pass the
// operation's checks.
using Prepare = std::function<void(uint32_t handle, Arguments &a)>;

// The table fills these members by position and leaves the trailing ones to their defaults, so a
// new member belongs at the end or every row must change. One row drives both the lookup test and
// the check-order test.
struct Operation {
    const char *name;
    Call call;
    // A reader that offers the operation.
    const char *kind;
    // Pointers the operation refuses when null, as bits of the mask.
    unsigned pointers;
    // A reader that lacks the operation (nullptr: none is asked), or lacks
    // it once the report is left out of its list.
    const char *lackingKind = nullptr;
    // With no lacking kind, the report is dropped from a reader of the row's own kind: uptime, for
    // example, is asked of a dorv384 reader without the status report. With neither set, the
    // lacking part of the test is skipped.
    uint16_t lackingReport = 0;
    // The capability is checked before the pointers.
    bool capabilityFirst = true;
    // Runs while the reader is still on the bus, since it needs real answers. Empty when valid
    // arguments are enough by themselves.
    Prepare prepare = {};

    // GoogleTest prints the parameter of a failed test through this operator; without it, the
    // output would be the bytes of the structure.
    friend std::ostream &operator<<(std::ostream &out, const Operation &operation) { return out << operation.name; }
};

void readWavelengths(uint32_t handle, Arguments &a)
{
    // The initialise and measure rows of the table build on this list: it has to be read while the
    // reader answers, before the test closes the transport.
    ASSERT_EQ(tevrix_ovra96_get_available_wavelengths(handle, a.wavelengths), TEVRIX_ERROR_NONE);
}

void initializeSingle(uint32_t handle, Arguments &a)
{
    // The order matters: first the list of wavelengths, then the initialisation with the
    // configuration that the measurement will use again.
    readWavelengths(handle, a);
    ASSERT_EQ(tevrix_ovra96_initialize_single_measurement(handle, &a.single), TEVRIX_ERROR_NONE);
}

void initializeMultiple(uint32_t handle, Arguments &a)
{
    readWavelengths(handle, a);
    // A local configuration is enough for the call. Its list stays in the Arguments object, with
    // the same wavelengths the later measurement names.
    const auto config = a.multiple(false);
    ASSERT_EQ(tevrix_ovra96_initialize_multiple_measurement(handle, &config), TEVRIX_ERROR_NONE);
}

// clang-format off
const Operation kOperations[] = {
    {"get_device_status",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_get_device_status(h, arg(n, 0, &a.state)); },
     "dorv96", 1},
    {"get_device_information",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_get_device_information(h, arg(n, 0, a.info)); },
     "dorv96", 1},
    {"get_device_temperature",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_get_device_temperature(h, arg(n, 0, &a.number)); },
     "dorv96", 1, nullptr, kEnvironmentReport},
    {"get_device_humidity",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_get_device_humidity(h, arg(n, 0, &a.number)); },
     "dorv96", 1, nullptr, kEnvironmentReport},
    {"get_device_readout_orientation",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_get_device_readout_orientation(h, arg(n, 0, &a.orientation)); },
     "sivo96", 1, "ovrasolo"},
    {"get_device_slot_status",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_get_device_slot_status(h, arg(n, 0, &a.slot)); },
     "ovra96", 1, "ovrasolo"},
    {"get_device_uptime",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_get_device_uptime(h, arg(n, 0, &a.uptime)); },
     "dorv384", 1, nullptr, kStatusReport},
    {"get_device_parts_aligned",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_get_device_parts_aligned(h, arg(n, 0, &a.flag)); },
     "ovra96", 1, "dorv96"},
    {"ovrasolo_is_initialized",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_ovrasolo_is_initialized(h, arg(n, 0, &a.flag)); },
     "ovrasolo", 1},
    {"ovra96_get_available_wavelengths",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_ovra96_get_available_wavelengths(h, arg(n, 0, a.wavelengths)); },
     "ovra96", 1, "dorv96"},
    {"ovrasolo_get_available_wavelength",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_ovrasolo_get_available_wavelength(h, arg(n, 0, &a.wavelength)); },
     "ovrasolo", 1, "sivo96", 0, false},
    {"ovra96_initialize_single_measurement",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_ovra96_initialize_single_measurement(h, arg(n, 0, &a.single)); },
     "ovra96", 1, "ovrasolo", 0, true, readWavelengths},
    {"ovra96_initialize_multiple_measurement",
     [](uint32_t h, Arguments &a, unsigned n) {
         // Position 1 is not an argument of the function but the list inside the configuration.
         // Mask 1 therefore passes no configuration, and mask 2 a configuration without a list.
         const auto config = a.multiple(nulled(n, 1));
         return tevrix_ovra96_initialize_multiple_measurement(h, arg(n, 0, &config));
     },
     "ovra96", 2, "ovrasolo", 0, true, readWavelengths},
    {"ovra96_single_measure",
     [](uint32_t h, Arguments &a, unsigned n) {
         // Mask 1 takes away the configuration and mask 2 the result; the row's count of 2 makes
         // the test try both.
         return tevrix_ovra96_single_measure(h, arg(n, 0, &a.single), arg(n, 1, &a.singleResult));
     },
     "ovra96", 2, "dorv96", 0, true, initializeSingle},
    {"ovra96_multiple_measure",
     [](uint32_t h, Arguments &a, unsigned n) {
         // Three positions here: the configuration is 0, the list inside it 1 and the result
         // record 2, hence the 3 in this row.
         const auto config = a.multiple(nulled(n, 1));
         // The result must be a record of the library's create function, unlike the single
         // measurement's, which is a plain structure of the caller.
         return tevrix_ovra96_multiple_measure(h, arg(n, 0, &config), arg(n, 2, a.multipleResult));
     },
     "ovra96", 3, "dorv96", 0, true, initializeMultiple},
    {"ovra96_get_modules",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_ovra96_get_modules(h, arg(n, 0, a.modules)); },
     "ovra96", 1, "ovrasolo"},
    {"ovra96_setup_modules",
     [](uint32_t h, Arguments &, unsigned) { return tevrix_ovra96_setup_modules(h); },
     "ovra96", 0, "dorv384"},
    {"ovrasolo_initialize_measurement",
     [](uint32_t h, Arguments &, unsigned) { return tevrix_ovrasolo_initialize_measurement(h, 405); },
     "ovrasolo", 0, "ovra96", 0, true, readWavelengths},
    {"ovrasolo_measure",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_ovrasolo_measure(h, 405, arg(n, 0, &a.number)); },
     "ovrasolo", 1, "ovra96"},
    {"dorv96_measure",
     [](uint32_t h, Arguments &a, unsigned n) {
         // The result is the caller's own structure here. The thread tests also pass one made by
         // the library's create function.
         return tevrix_dorv96_measure(h, arg(n, 0, &a.dorv96), arg(n, 1, &a.dorv96Result));
     },
     "dorv96", 2, "sivo96"},
    {"dorv384_measure",
     [](uint32_t h, Arguments &a, unsigned n) {
         return tevrix_dorv384_measure(h, arg(n, 0, &a.dorv384), arg(n, 1, &a.dorv384Result));
     },
     "dorv384", 2, "dorv96"},
    {"sivo96_get_available_filter_sets",
     [](uint32_t h, Arguments &a, unsigned n) { return tevrix_sivo96_get_available_filter_sets(h, arg(n, 0, a.filterSets)); },
     "sivo96", 1, "dorv96"},
    {"sivo96_measure",
     [](uint32_t h, Arguments &a, unsigned n) {
         return tevrix_sivo96_measure(h, arg(n, 0, &a.sivo96), arg(n, 1, &a.sivo96Result));
     },
     "sivo96", 2, "dorv384", 0, true,
     [](uint32_t h, Arguments &a) {
         // Without this the measurement would be refused for its filter set, as the fluorescence
         // test shows, and the check-order test would not get as far as the missing transport.
         ASSERT_EQ(tevrix_sivo96_get_available_filter_sets(h, a.filterSets), TEVRIX_ERROR_NONE);
     }},
};
// clang-format on

class Operations : public CInterface, public ::testing::WithParamInterface<Operation> {};

using Lookup = CInterface;

// All 23 operations are called with three unknown handles each. A null pointer gives the same
// code, so the rows without pointers, and the absence of NOT_SUPPORTED and NOT_CONNECTED, are what
// tell the handle's check apart.
TEST_F(Lookup, UnknownHandleAnswersInvalidWhateverTheArguments)
{
    const uint32_t freed = openReader("dorv96", "F1");
    tevrix_free_device(freed);
    Arguments a;
    for (const Operation &operation : kOperations) {
        for (const uint32_t handle : {0U, kUnknownHandle, freed}) {
            EXPECT_EQ(operation.call(handle, a, kAllNull), TEVRIX_ERROR_INVALID_ARGUMENT)
                << operation.name << " with handle " << handle;
        }
    }
}

// Capability (5), then the arguments (3), then the transport (2): on a
// device without transport, each check answers before the next.
TEST_P(Operations, ChecksInOrderOnADeviceWithoutTransport)
{
    const Operation &operation = GetParam();
    Arguments a;
    const uint32_t handle = openReader(operation.kind, "C1");
    // Preparation talks to the reader, so it has to come before the transport is closed.
    if (operation.prepare) {
        operation.prepare(handle, a);
    }
    closeTransport(handle);
    // One pointer is null at a time: a count of 3 gives the masks 1, 2 and 4. NOT_CONNECTED here
    // would mean that the transport was checked before that pointer.
    for (unsigned position = 0; position < operation.pointers; ++position) {
        EXPECT_EQ(operation.call(handle, a, 1U << position), TEVRIX_ERROR_INVALID_ARGUMENT) << "null " << position;
    }
    // With every pointer valid, only the missing transport is left to complain about, which also
    // proves that the prepared arguments pass the checks above.
    EXPECT_EQ(operation.call(handle, a, 0), TEVRIX_ERROR_NOT_CONNECTED);

    // True for the device status, the device information and the single-sample initialised state,
    // whose rows name no reader that lacks them.
    if (operation.lackingKind == nullptr && operation.lackingReport == 0) {
        return;
    }
    // Either another kind, or the same kind that will be opened without the report.
    const char *lacking = operation.lackingKind != nullptr ? operation.lackingKind : operation.kind;
    // The second reader needs its own serial number, and opening it makes it the one
    // closeTransport detaches; the first has already left the bus.
    const uint32_t without = openReader(lacking, "C2", operation.lackingReport);
    closeTransport(without);
    // Where the capability comes first, null pointers must not change the answer. The
    // single-sample wavelength query looks at its pointer first, so it gets valid ones; with nulls
    // it would answer INVALID_ARGUMENT.
    const unsigned nulls = operation.capabilityFirst ? kAllNull : 0;
    // The transport is closed here too, so this answer also shows that the capability is checked
    // before the connection.
    EXPECT_EQ(operation.call(without, a, nulls), TEVRIX_ERROR_NOT_SUPPORTED) << "on " << lacking;
}

// The name becomes part of the test's name, so each row needs a unique one made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Every, Operations, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation> &param) { return std::string(param.param.name); });

// ---- What the operations deliver

using Values = CInterface;

TEST_F(Values, StatusIdentityAndEnvironment)
{
    const uint32_t handle = openReader("dorv96", "V1");
    // The label holds more than the library hands out: the serial number expected below is X42,
    // without the part after the dash, and the reference number does not come from this text.
    ASSERT_TRUE(tvx_fakehid_set_field_text(reader, kLabelField, "SN: X42-7 REF: R 9"));
    // The first two values are scaled differently: 2150 is read as 21.5 degrees, in hundredths,
    // and 31250 as 31.25 percent, in thousandths.
    const std::array<int16_t, 5> environment{2150, 31250, 0, 0, -9};
    ASSERT_TRUE(tvx_fakehid_set_environment(reader, environment.data()));
    // The 1999 comes back unchanged as the uptime. The rest of this status must read as a device
    // that is OK with an empty slot.
    ASSERT_TRUE(tvx_fakehid_set_status(reader, 1, 0, 0, 1999, 0, 1));
    Arguments a;

    EXPECT_EQ(tevrix_get_device_status(handle, &a.state), TEVRIX_ERROR_NONE);
    EXPECT_EQ(a.state, TEVRIX_DEVICE_STATE_OK);
    EXPECT_EQ(tevrix_get_device_information(handle, a.info), TEVRIX_ERROR_NONE);
    EXPECT_STREQ(a.info->serial_number, "X42");
    EXPECT_STREQ(a.info->ref_number, "REF-dorv96");
    // The virtual readers' system version, 0x02040000, in decimal.
    EXPECT_STREQ(a.info->firmware_version, "33816576");
    EXPECT_EQ(a.info->type, TEVRIX_DEVICE_TYPE_DORV96);
    EXPECT_EQ(tevrix_get_device_temperature(handle, &a.number), TEVRIX_ERROR_NONE);
    EXPECT_FLOAT_EQ(a.number, 21.5F);
    EXPECT_EQ(tevrix_get_device_humidity(handle, &a.number), TEVRIX_ERROR_NONE);
    EXPECT_FLOAT_EQ(a.number, 31.25F);
    EXPECT_EQ(tevrix_get_device_readout_orientation(handle, &a.orientation), TEVRIX_ERROR_NONE);
    EXPECT_EQ(a.orientation, TEVRIX_DEVICE_READOUT_ORIENTATION_DOWN);
    EXPECT_EQ(tevrix_get_device_slot_status(handle, &a.slot), TEVRIX_ERROR_NONE);
    EXPECT_EQ(a.slot, TEVRIX_DEVICE_SLOT_STATE_EMPTY);
    EXPECT_EQ(tevrix_get_device_uptime(handle, &a.uptime), TEVRIX_ERROR_NONE);
    EXPECT_EQ(a.uptime, 1999u);

    // Only the registry's records take the texts.
    tevrix_device_info_t own{};
    // The pointer is not null and the device is connected, so the refusal can only be because the
    // record was not made by the create function.
    EXPECT_EQ(tevrix_get_device_information(handle, &own), TEVRIX_ERROR_INVALID_ARGUMENT);
}

TEST_F(Values, InitialisedStateOfTheSingleSampleReader)
{
    const uint32_t handle = openReader("ovrasolo", "I1");
    bool initialized = false;
    EXPECT_EQ(tevrix_ovrasolo_is_initialized(handle, &initialized), TEVRIX_ERROR_NONE);
    EXPECT_TRUE(initialized);
    // The status changes while the device is open, and the next call must already see it: the
    // answer has to follow the reader, not the state found at opening.
    ASSERT_TRUE(tvx_fakehid_set_status(reader, 1, 0, 4, 0, 0, 1));
    EXPECT_EQ(tevrix_ovrasolo_is_initialized(handle, &initialized), TEVRIX_ERROR_NONE);
    EXPECT_FALSE(initialized);

    // Without transport the flag is written false with the code.
    initialized = true;
    closeTransport(handle);
    // The flag was set to true just before, so finding it false shows that the call wrote it even
    // though it failed.
    EXPECT_EQ(tevrix_ovrasolo_is_initialized(handle, &initialized), TEVRIX_ERROR_NOT_CONNECTED);
    EXPECT_FALSE(initialized);
}

// ---- Measurements on every kind, every well checked

template <typename Measured>
void expectPlate(const float *values, std::size_t wells, Measured measured)
{
    // ASSERT stops at the first wrong well, so a wrong plate gives one message and not up to 384.
    // It leaves this function only, and the caller continues.
    for (std::size_t well = 0; well < wells; ++well) {
        // The comparison is exact: the values must arrive as the double computed them, with no
        // rounding or scaling on the way.
        ASSERT_EQ(values[well], measured(well)) << "well " << well;
    }
}

void expectAbsorbance(const float *values, int wavelength)
{
    expectPlate(values, 96, [&](std::size_t well) { return tvx_fakehid_absorbance_value(well, wavelength); });
}

void expectLuminescence(const float *values, std::size_t wells, uint32_t microseconds)
{
    // The time is in microseconds here, so a 50 ms measurement is compared with 50'000. The number
    // of wells goes into the value too, so a 96-well and a 384-well plate are told apart.
    expectPlate(values, wells,
                [&](std::size_t well) { return tvx_fakehid_luminescence_value(well, wells, microseconds); });
}

void expectFluorescence(const float *values, uint32_t filterSet, uint32_t milliseconds)
{
    // Milliseconds, unlike the luminescence helper: 100 stands for the 100 ms setting.
    expectPlate(values, 96,
                [&](std::size_t well) { return tvx_fakehid_fluorescence_value(well, filterSet, milliseconds); });
}

using Measurements = CInterface;

TEST_F(Measurements, NinetySixWellAbsorbance)
{
    const uint32_t handle = openReader("ovra96", "A1");
    const std::array<int16_t, 3> offered{405, 450, 492};
    // The reader is already open, so the three wavelengths must come from the request below and
    // not from anything kept at opening.
    ASSERT_TRUE(tvx_fakehid_set_wavelengths(reader, offered.data(), offered.size()));
    // The reader starts with a module for each wavelength. They are removed so that the one added
    // next is the only one in the list.
    ASSERT_TRUE(tvx_fakehid_clear_modules(reader));
    ASSERT_TRUE(tvx_fakehid_add_module(reader, 2, "REF-7", "SN-7", "2024-03-01", 450, 95, 12));
    Arguments a;

    ASSERT_EQ(tevrix_ovra96_get_available_wavelengths(handle, a.wavelengths), TEVRIX_ERROR_NONE);
    ASSERT_EQ(a.wavelengths->count, 3u);
    EXPECT_EQ((std::array<uint16_t, 3>{a.wavelengths->wavelengths[0], a.wavelengths->wavelengths[1],
                                       a.wavelengths->wavelengths[2]}),
              (std::array<uint16_t, 3>{405, 450, 492}));

    // The plate is expected to hold the values of 492, the first wavelength, not those of 405. The
    // same configuration goes to the initialisation and to the measurement.
    const tevrix_ovra96_single_measurement_config_t single{492, 405, true};
    ASSERT_EQ(tevrix_ovra96_initialize_single_measurement(handle, &single), TEVRIX_ERROR_NONE);
    ASSERT_EQ(tevrix_ovra96_single_measure(handle, &single, &a.singleResult), TEVRIX_ERROR_NONE);
    expectAbsorbance(a.singleResult.values, 492);

    // Rows in the configuration's order, entries 0 skipped.
    std::array<uint16_t, 3> list{450, 0, 405};
    // The configuration only points at the list, which must stay alive until the measurement has
    // been made. The count is 3, including the entry that is 0.
    const tevrix_ovra96_multiple_measurement_config_t multiple{list.data(), 3, false};
    ASSERT_EQ(tevrix_ovra96_initialize_multiple_measurement(handle, &multiple), TEVRIX_ERROR_NONE);
    ASSERT_EQ(tevrix_ovra96_multiple_measure(handle, &multiple, a.multipleResult), TEVRIX_ERROR_NONE);
    // Of 450, 0 and 405 two are measured: 450 fills row 0 and 405 moves up to row 1.
    ASSERT_EQ(a.multipleResult->count, 2u);
    expectAbsorbance(a.multipleResult->values[0], 450);
    expectAbsorbance(a.multipleResult->values[1], 405);

    ASSERT_EQ(tevrix_ovra96_get_modules(handle, a.modules), TEVRIX_ERROR_NONE);
    ASSERT_EQ(a.modules->count, 1u);
    // Each value given to the double differs from the others, so two fields swapped on the way
    // would show in the checks below.
    const tevrix_ovra96_module_data_t &module = a.modules->modules[0];
    EXPECT_EQ(module.slot_index, 2);
    EXPECT_STREQ(module.ref_number, "REF-7");
    EXPECT_STREQ(module.serial_number, "SN-7");
    EXPECT_STREQ(module.production_date, "2024-03-01");
    EXPECT_EQ(module.wavelength, 450);
    EXPECT_EQ(module.fwhm, 95);
    EXPECT_EQ(module.ampacity, 12);
    EXPECT_EQ(tevrix_ovra96_setup_modules(handle), TEVRIX_ERROR_NONE);
}

// A reader lists an optical module for each of its wavelengths; one with
// none fitted still answers the list, with one page that names none, and
// the session goes on.
TEST_F(Measurements, ModulesOfAReaderWithAndWithoutThem)
{
    const uint32_t handle = openReader("ovra96", "A2");
    Arguments a;
    ASSERT_EQ(tevrix_ovra96_get_available_wavelengths(handle, a.wavelengths), TEVRIX_ERROR_NONE);
    ASSERT_EQ(tevrix_ovra96_get_modules(handle, a.modules), TEVRIX_ERROR_NONE);
    // One module for each wavelength, in the same order: module i carries wavelength i and sits in
    // slot i.
    ASSERT_EQ(a.modules->count, a.wavelengths->count);
    for (uint32_t i = 0; i < a.modules->count; ++i) {
        EXPECT_EQ(a.modules->modules[i].wavelength, a.wavelengths->wavelengths[i]);
        EXPECT_EQ(a.modules->modules[i].slot_index, i);
    }

    ASSERT_TRUE(tvx_fakehid_clear_modules(reader));
    ASSERT_EQ(tevrix_ovra96_get_modules(handle, a.modules), TEVRIX_ERROR_NONE);
    // The one page of an empty list reads as a record without a module.
    for (uint32_t i = 0; i < a.modules->count; ++i) {
        // The loop goes by the count the library reports, so it checks whatever records there are
        // and passes as well when there are none.
        EXPECT_EQ(a.modules->modules[i].wavelength, 0);
        EXPECT_STREQ(a.modules->modules[i].serial_number, "");
    }
    // An unusual answer must not cost the connection: the device is still open, and the next
    // exchange with the reader works.
    EXPECT_TRUE(tevrix_device_open(handle));
    EXPECT_EQ(tevrix_get_device_status(handle, &a.state), TEVRIX_ERROR_NONE);
    EXPECT_EQ(a.state, TEVRIX_DEVICE_STATE_OK);
}

TEST_F(Measurements, SingleSampleAbsorbance)
{
    const uint32_t handle = openReader("ovrasolo", "S1");
    // A value the reader does not offer, so it can be seen whether the call wrote anything.
    uint16_t wavelength = 7;
    const std::array<int16_t, 3> offered{405, 450, 492};

    // No list yet: nothing written, and the calibration refuses every wavelength.
    ASSERT_TRUE(tvx_fakehid_set_wavelengths(reader, offered.data(), 0));
    // An empty list is no error for this query, so a caller learns of it only from the value left
    // as it was.
    EXPECT_EQ(tevrix_ovrasolo_get_available_wavelength(handle, &wavelength), TEVRIX_ERROR_NONE);
    EXPECT_EQ(wavelength, 7);
    EXPECT_EQ(tevrix_ovrasolo_initialize_measurement(handle, 405), TEVRIX_ERROR_INVALID_ARGUMENT);

    ASSERT_TRUE(tvx_fakehid_set_wavelengths(reader, offered.data(), offered.size()));
    EXPECT_EQ(tevrix_ovrasolo_get_available_wavelength(handle, &wavelength), TEVRIX_ERROR_NONE);
    // With three wavelengths offered, the query hands out the first.
    EXPECT_EQ(wavelength, 405);
    // Calibration is not bound to the wavelength the query handed out: 450 is the second in the
    // list and is accepted.
    EXPECT_EQ(tevrix_ovrasolo_initialize_measurement(handle, 450), TEVRIX_ERROR_NONE);
    ASSERT_TRUE(tvx_fakehid_set_sample_reading(reader, 500, 800, 1000, 1000));
    float density = 0;
    ASSERT_EQ(tevrix_ovrasolo_measure(handle, 450, &density), TEVRIX_ERROR_NONE);
    // Signal 500 of 1000, reference 800 of 1000.
    EXPECT_NEAR(density, -std::log10(0.5 / 0.8), 1e-6);
}

TEST_F(Measurements, Luminescence)
{
    const uint32_t plate96 = openReader("dorv96", "L1");
    Arguments a;
    // The custom time counts only with this setting; 50 ms is then expected as 50'000
    // microseconds.
    a.dorv96.integration_time = TEVRIX_INTEGRATION_TIME_CUSTOM;
    a.dorv96.custom_integration_time_ms = 50;
    ASSERT_EQ(tevrix_dorv96_measure(plate96, &a.dorv96, &a.dorv96Result), TEVRIX_ERROR_NONE);
    expectLuminescence(a.dorv96Result.values, 96, 50'000);

    // From here the reader member stands for the 384-well reader, so the calls to the double below
    // no longer concern the 96-well one.
    const uint32_t plate384 = openReader("dorv384", "L2");
    tvx_fakehid_measurement_faults faults{};
    // Makes the reader raise the flag in its results. The measurement must still succeed and pass
    // the flag on to the caller.
    faults.result_flag = true;
    faults.reported_filter_set = -1;
    ASSERT_TRUE(tvx_fakehid_set_measurement_faults(reader, &faults));
    ASSERT_EQ(tevrix_dorv384_measure(plate384, &a.dorv384, &a.dorv384Result), TEVRIX_ERROR_NONE);
    expectLuminescence(a.dorv384Result.values, 384, 100'000);
    EXPECT_TRUE(a.dorv384Result.result_flag);

    // A time the trigger cannot carry is refused before anything is sent.
    a.dorv384.integration_time = TEVRIX_INTEGRATION_TIME_CUSTOM;
    // The smallest whole number of milliseconds that does not fit in 32 bits as microseconds:
    // 4'294'968'000 is above the limit of 4'294'967'295, while 4'294'967 ms would still fit.
    a.dorv384.custom_integration_time_ms = 4'294'968;
    // The measurement above has already sent a trigger, so the count is taken first and compared
    // afterwards.
    const std::size_t triggers = tvx_fakehid_written(reader, 0x341);
    EXPECT_EQ(tevrix_dorv384_measure(plate384, &a.dorv384, &a.dorv384Result), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tvx_fakehid_written(reader, 0x341), triggers);
}

TEST_F(Measurements, Fluorescence)
{
    const uint32_t handle = openReader("sivo96", "F1");
    Arguments a;
    a.sivo96.filter_set_index = 1;
    // The same call succeeds further down. The only thing missing here is the list of filter sets,
    // which has to be read before a set can be chosen.
    EXPECT_EQ(tevrix_sivo96_measure(handle, &a.sivo96, &a.sivo96Result), TEVRIX_ERROR_INVALID_ARGUMENT);

    ASSERT_EQ(tevrix_sivo96_get_available_filter_sets(handle, a.filterSets), TEVRIX_ERROR_NONE);
    ASSERT_EQ(a.filterSets->count, 2u);
    // The second set is used because its index 1 differs from the default 0, so a measurement that
    // ignored the chosen index would give the wrong plate.
    const tevrix_sivo96_filter_set_t &second = a.filterSets->filter_sets[1];
    EXPECT_EQ(second.index, 1);
    EXPECT_EQ((std::array<uint16_t, 4>{second.excitation_nm[0], second.excitation_nm[1], second.measurement_nm[0],
                                       second.measurement_nm[1]}),
              (std::array<uint16_t, 4>{360, 544, 460, 590}));

    ASSERT_EQ(tevrix_sivo96_measure(handle, &a.sivo96, &a.sivo96Result), TEVRIX_ERROR_NONE);
    expectFluorescence(a.sivo96Result.values, 1, 100);
}

// ---- Threads

using Threads = CInterface;

// The call holds its own reference: freeing the handle meanwhile leaves the
// device to the call, which gets the reader's answer.
TEST_F(Threads, AMeasurementOutlivesTheFreeOfItsHandle)
{
    const uint32_t handle = openReader("dorv96", "T1");
    // The test frees the handle itself, so the fixture must not do it again.
    handles.clear();
    // Holds back one reply, which keeps the measurement waiting after its trigger until the test
    // releases it.
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, kLuminescenceTrigger, 1));
    // Declared before the future on purpose. If an ASSERT ends the test early, the future is
    // destroyed first and waits for the call, which still uses these arguments.
    Arguments a;
    auto measured = std::async(std::launch::async,
                               [&] { return tevrix_dorv96_measure(handle, &a.dorv96, &a.dorv96Result); });
    // Once the trigger is written, the call has found its device. Freeing the handle earlier could
    // make it fail as an unknown handle.
    ASSERT_TRUE(eventually([this] { return tvx_fakehid_written(reader, kLuminescenceTrigger) == 1; }));
    tevrix_free_device(handle);
    // To every new call the handle is already gone, although the measurement that started before
    // still uses the device.
    EXPECT_FALSE(tevrix_device_open(handle));
    EXPECT_EQ(tevrix_get_device_uptime(handle, &a.uptime), TEVRIX_ERROR_INVALID_ARGUMENT);

    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));
    // The reply comes after the free and still completes the measurement, with the whole plate
    // checked on the next line.
    EXPECT_EQ(measured.get(), TEVRIX_ERROR_NONE);
    expectLuminescence(a.dorv96Result.values, 96, 100'000);
    EXPECT_EQ(tevrix_dorv96_measure(handle, &a.dorv96, &a.dorv96Result), TEVRIX_ERROR_INVALID_ARGUMENT);
}

// A result record freed while its measurement runs is written no more, and
// its address stays the measurement's until it ends: a record made meanwhile
// gets another one and is never taken for the freed record.
TEST_F(Threads, ARecordFreedDuringAMeasurementIsNotTakenForOneMadeMeanwhile)
{
    const uint32_t handle = openReader("dorv96", "T3");
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, kLuminescenceTrigger, 1));
    Arguments a;
    tevrix_dorv96_measurement_result_t *measuredInto = nullptr;
    // The record comes from the create function, since only such a record can be freed by the
    // library while the call is running.
    ASSERT_EQ(tevrix_create_dorv96_measurement_result(&measuredInto), TEVRIX_ERROR_NONE);
    auto measured =
        std::async(std::launch::async, [&] { return tevrix_dorv96_measure(handle, &a.dorv96, measuredInto); });
    ASSERT_TRUE(eventually([this] { return tvx_fakehid_written(reader, kLuminescenceTrigger) == 1; }));
    // Kept as a number because the pointer itself may not be used once the record is freed.
    const auto freedAddress = reinterpret_cast<std::uintptr_t>(measuredInto);
    tevrix_free_dorv96_measurement_result(measuredInto);
    tevrix_dorv96_measurement_result_t *made = nullptr;
    // Made while the measurement is still waiting, the moment at which the freed address would be
    // handed out again if nothing kept it.
    ASSERT_EQ(tevrix_create_dorv96_measurement_result(&made), TEVRIX_ERROR_NONE);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(made), freedAddress);

    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));
    // The reader did answer, but the record it was meant for is gone, and the caller learns this
    // through the code for a wrong argument.
    EXPECT_EQ(measured.get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    // A new record starts with zeros, so any other value would have come from the measurement that
    // was meant for the freed one.
    EXPECT_TRUE(std::all_of(std::begin(made->values), std::end(made->values), [](float v) { return v == 0; }));
    tevrix_free_dorv96_measurement_result(made);
}

// Two callers measuring on one reader: the second is sent once the first
// has its answer, and each gets its own plate.
TEST_F(Threads, TwoCallersOnOneReaderAreServedInTurn)
{
    const uint32_t handle = openReader("dorv96", "T2");
    // Only one reply is held, the one to the first caller; the second caller's measurement is
    // answered without delay once it is sent.
    ASSERT_TRUE(tvx_fakehid_hold_replies(reader, kLuminescenceTrigger, 1));
    Arguments first;
    Arguments second;
    first.dorv96.integration_time = TEVRIX_INTEGRATION_TIME_CUSTOM;
    // The two callers use different times, 51 and 53 ms, because the values depend on the time: a
    // plate given to the wrong caller would fail the comparison.
    first.dorv96.custom_integration_time_ms = 51;
    second.dorv96.integration_time = TEVRIX_INTEGRATION_TIME_CUSTOM;
    second.dorv96.custom_integration_time_ms = 53;
    auto one = std::async(std::launch::async,
                          [&] { return tevrix_dorv96_measure(handle, &first.dorv96, &first.dorv96Result); });
    // The second caller starts only after the first trigger is out, which settles who is first and
    // whose reply is held.
    ASSERT_TRUE(eventually([this] { return tvx_fakehid_written(reader, kLuminescenceTrigger) == 1; }));
    auto two = std::async(std::launch::async,
                          [&] { return tevrix_dorv96_measure(handle, &second.dorv96, &second.dorv96Result); });
    ASSERT_TRUE(tvx_fakehid_release_held_replies(reader));
    EXPECT_EQ(one.get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(two.get(), TEVRIX_ERROR_NONE);
    // Each plate is compared with the values for its own caller's time, 51'000 and 53'000
    // microseconds.
    expectLuminescence(first.dorv96Result.values, 96, 51'000);
    expectLuminescence(second.dorv96Result.values, 96, 53'000);
    // One trigger for each caller: neither was dropped, repeated or merged with the other.
    EXPECT_EQ(tvx_fakehid_written(reader, kLuminescenceTrigger), 2u);
}

} // namespace
