// Enumeration, opening and freeing through the shipped library against the
// hidapi double's readers. Handles are one counter per process, so the test
// that checks the first handle comes first and the others count from the
// handles they get. The library runs with its own timings here: every path
// below is answered at once by the readers.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "fakehid.h"
#include "readerfixture.h"
#include "tevrixdevicelibrary.h"

namespace {

using tvx::test::fakehidStats;

// The start-up's first request: the list of supported reports.
constexpr uint16_t kSupportedReportsId = 0x10;

// A description as enumeration lists it, kept with its own serial text.
struct Description {
    std::string serial;
    tevrix_device_t record{};

    const tevrix_device_t *get()
    {
        record.serial_number = serial.c_str();
        return &record;
    }
};

// Every attached reader as the library lists it, copied out.
std::vector<Description> listed()
{
    tevrix_device_t *devices = nullptr;
    int count = -1;
    tevrix_available_devices(&devices, &count);
    std::vector<Description> copies;
    for (int i = 0; i < count; ++i) {
        copies.push_back({devices[i].serial_number, devices[i]});
    }
    tevrix_free_available_devices();
    return copies;
}

Description describe(const std::string &serial)
{
    for (Description &description : listed()) {
        if (description.serial == serial) {
            return description;
        }
    }
    ADD_FAILURE() << "no reader with serial " << serial;
    return {};
}

struct Opened {
    tevrix_error_code code;
    uint32_t handle;
};

Opened open(const tevrix_device_t *description)
{
    uint32_t handle = 0xFFFF;
    const tevrix_error_code code = tevrix_open_device(description, &handle);
    return {code, handle};
}

class CInterface : public tvx::test::ReaderFixture {
protected:
    // Opens and frees the handle at the end of the test.
    Opened openKept(const tevrix_device_t *description)
    {
        const Opened opened = open(description);
        if (opened.handle != 0) {
            handles.push_back(opened.handle);
        }
        return opened;
    }
};

using Opening = CInterface;
using Enumeration = CInterface;

TEST_F(Opening, HandlesCountFromOneAndOnlyOpensThatBuildADeviceTakeOne)
{
    tvx_fakehid_attach("dorv96", "A1");
    tvx_fakehid_attach("dorv96", "A2");
    Description reader = describe("A1");

    Opened first = open(reader.get());
    ASSERT_EQ(first.code, TEVRIX_ERROR_NONE);
    EXPECT_EQ(first.handle, 1u);
    EXPECT_TRUE(tevrix_device_open(1));
    uint32_t error = 77;
    EXPECT_EQ(tevrix_get_device_error(1, &error), TEVRIX_ERROR_NONE);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(tevrix_get_device_error(1, nullptr), TEVRIX_ERROR_INVALID_ARGUMENT);

    // Refused before a device is built: no handle taken.
    tevrix_device_t withoutSerial = *reader.get();
    withoutSerial.serial_number = nullptr;
    tevrix_device_t absent = *reader.get();
    absent.serial_number = "ZZ";
    Description second = describe("A2");
    tevrix_device_t otherKind = *second.get();
    otherKind.type = TEVRIX_DEVICE_TYPE_SIVO96;
    const struct {
        const char *name;
        const tevrix_device_t *description;
        tevrix_error_code code;
    } refused[] = {
        {"no description", nullptr, TEVRIX_ERROR_INVALID_ARGUMENT},
        {"no serial number", &withoutSerial, TEVRIX_ERROR_INVALID_ARGUMENT},
        {"already open", reader.get(), TEVRIX_ERROR_DEVICE_ALREADY_OPEN},
        {"serial number not attached", &absent, TEVRIX_ERROR_DEVICE_NOT_FOUND},
        {"attached under another kind", &otherKind, TEVRIX_ERROR_DEVICE_NOT_FOUND},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        const uint64_t enumerations = fakehidStats().enumerations;
        const Opened opened = open(c.description);
        EXPECT_EQ(opened.code, c.code);
        EXPECT_EQ(opened.handle, 0u);
        if (c.code == TEVRIX_ERROR_DEVICE_ALREADY_OPEN) {
            EXPECT_EQ(fakehidStats().enumerations, enumerations) << "answered without enumerating";
        }
    }
    EXPECT_EQ(tevrix_open_device(reader.get(), nullptr), TEVRIX_ERROR_INVALID_ARGUMENT);

    // Builds that fail take their handle: 2 and 3.
    const int tooNew = tvx_fakehid_attach("sivo96", "B2");
    tvx_fakehid_set_api_version(tooNew, 4);
    const Opened refusedByDevice = open(describe("B2").get());
    EXPECT_EQ(refusedByDevice.code, TEVRIX_ERROR_DEVICE_API_TOO_NEW);
    EXPECT_EQ(refusedByDevice.handle, 0u);
    const int unopenable = tvx_fakehid_attach("dorv96", "C3");
    tvx_fakehid_fail_open(unopenable, 1);
    const Opened notConnected = open(describe("C3").get());
    EXPECT_EQ(notConnected.code, TEVRIX_ERROR_COMMUNICATION_FAILED);
    EXPECT_EQ(notConnected.handle, 0u);

    // Freed: the handle is gone for good, the reader opens under a new one.
    tevrix_free_device(1);
    EXPECT_FALSE(tevrix_device_open(1));
    EXPECT_EQ(tevrix_get_device_error(1, &error), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tevrix_get_device_error(1, nullptr), TEVRIX_ERROR_INVALID_ARGUMENT);
    for (const uint32_t ignored : {0u, 1u, 1000u}) {
        tevrix_free_device(ignored);
    }
    const Opened again = openKept(reader.get());
    EXPECT_EQ(again.code, TEVRIX_ERROR_NONE);
    EXPECT_EQ(again.handle, 4u);
    EXPECT_TRUE(tevrix_device_open(4));
}

TEST_F(Opening, AReaderThatLeftStaysOpenUnderItsHandleUntilFreed)
{
    const int reader = tvx_fakehid_attach("sivo96", "L1");
    Description description = describe("L1");
    const Opened opened = open(description.get());
    ASSERT_EQ(opened.code, TEVRIX_ERROR_NONE);

    tvx_fakehid_detach(reader);
    EXPECT_TRUE(tvx::test::eventually([&] { return !tevrix_device_open(opened.handle); }));
    uint32_t error = 77;
    EXPECT_EQ(tevrix_get_device_error(opened.handle, &error), TEVRIX_ERROR_NOT_CONNECTED);
    EXPECT_EQ(error, 77u);

    // Back on the bus, but the handle still names it.
    tvx_fakehid_attach("sivo96", "L1");
    EXPECT_EQ(open(description.get()).code, TEVRIX_ERROR_DEVICE_ALREADY_OPEN);
    tevrix_free_device(opened.handle);
    const Opened reopened = openKept(description.get());
    EXPECT_EQ(reopened.code, TEVRIX_ERROR_NONE);
    EXPECT_EQ(reopened.handle, opened.handle + 1);
}

TEST_F(Opening, TwoCallersOpeningOneReaderAtOnceGetOneHandle)
{
    tvx_fakehid_attach("dorv96", "T1");
    Description description = describe("T1");
    const tevrix_device_t *const shared = description.get();

    std::array<Opened, 2> results{};
    std::latch start(2);
    std::vector<std::thread> callers;
    for (Opened &result : results) {
        callers.emplace_back([&] {
            start.arrive_and_wait();
            result = open(shared);
        });
    }
    for (std::thread &caller : callers) {
        caller.join();
    }
    std::sort(results.begin(), results.end(), [](const Opened &a, const Opened &b) { return a.code < b.code; });
    EXPECT_EQ(results[0].code, TEVRIX_ERROR_NONE);
    EXPECT_NE(results[0].handle, 0u);
    EXPECT_EQ(results[1].code, TEVRIX_ERROR_DEVICE_ALREADY_OPEN);
    EXPECT_EQ(results[1].handle, 0u);
    if (results[0].handle != 0) {
        handles.push_back(results[0].handle);
    }
    EXPECT_EQ(fakehidStats().opens, 1u) << "only one device was built on the reader";
}

// Building a device takes no lock that other callers need: while one open
// waits on a reader that answers nothing, others query, list and free at
// once, and an open of that reader is refused without building a second
// device on it.
TEST_F(Opening, AnOpenUnderWayHoldsNoOtherCallerUp)
{
    tvx_fakehid_attach("dorv96", "W1");
    const int silent = tvx_fakehid_attach("dorv96", "W2");
    Description ready = describe("W1");
    Description waiting = describe("W2");
    const Opened first = open(ready.get());
    ASSERT_EQ(first.code, TEVRIX_ERROR_NONE);

    tvx_fakehid_stall(silent, true);
    const uint64_t opens = fakehidStats().opens;
    std::atomic<bool> finished{false};
    Opened blocked{};
    std::thread opener([&] {
        blocked = open(waiting.get());
        finished = true;
    });
    // The start-up's first request reached the reader: the device is being
    // built, and stays so until the reader fails below.
    EXPECT_TRUE(tvx::test::eventually([&] { return tvx_fakehid_written(silent, kSupportedReportsId) > 0; }));

    EXPECT_TRUE(tevrix_device_open(first.handle));
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_EQ(open(waiting.get()).code, TEVRIX_ERROR_DEVICE_ALREADY_OPEN);
    tevrix_device_info_t *info = nullptr;
    EXPECT_EQ(tevrix_create_device_information(&info), TEVRIX_ERROR_NONE);
    tevrix_free_device_information(info);
    tevrix_free_device(first.handle);
    EXPECT_FALSE(tevrix_device_open(first.handle));
    EXPECT_FALSE(finished) << "the other callers waited for the open";

    tvx_fakehid_fail_read(silent);
    opener.join();
    EXPECT_EQ(blocked.code, TEVRIX_ERROR_NOT_CONNECTED);
    EXPECT_EQ(blocked.handle, 0u);
    EXPECT_EQ(fakehidStats().opens, opens + 1) << "only one device was built on the silent reader";
}

TEST_F(Enumeration, NothingAttachedThenEveryKindUnderItsIdentitysKind)
{
    EXPECT_EQ(tevrix_available_devices_count(), 0);
    tevrix_device_t sentinel{};
    tevrix_device_t *devices = &sentinel;
    int count = -1;
    tevrix_available_devices(&devices, &count);
    EXPECT_EQ(count, 0);
    EXPECT_GT(fakehidStats().enumerations, 0u) << "the double served the enumeration";

    // A null output: nothing written to the other.
    count = -1;
    tevrix_available_devices(nullptr, &count);
    EXPECT_EQ(count, -1);
    devices = &sentinel;
    tevrix_available_devices(&devices, nullptr);
    EXPECT_EQ(devices, &sentinel);

    for (const auto &[kind, serial] : std::vector<std::pair<const char *, const char *>>{
             {"ovra96", "K1"}, {"ovrasolo", "K2"}, {"dorv96", "K3"}, {"dorv384", "K4"}, {"sivo96", "K5"}}) {
        ASSERT_NE(tvx_fakehid_attach(kind, serial), 0) << kind;
    }
    EXPECT_EQ(tevrix_available_devices_count(), 5);
    // By the identity table's rows: the shared absorbance identity (also the
    // 384-well reader's) first, then 96-well absorbance, luminescence,
    // fluorescence.
    const std::vector<std::pair<std::string, tevrix_device_types>> expected{
        {"K2", TEVRIX_DEVICE_TYPE_OVRA_SHARED}, {"K4", TEVRIX_DEVICE_TYPE_OVRA_SHARED},
        {"K1", TEVRIX_DEVICE_TYPE_OVRA96},      {"K3", TEVRIX_DEVICE_TYPE_DORV96},
        {"K5", TEVRIX_DEVICE_TYPE_SIVO96}};
    std::vector<std::pair<std::string, tevrix_device_types>> seen;
    for (Description &description : listed()) {
        seen.emplace_back(description.serial, description.record.type);
        EXPECT_NE(description.record.vendor_id, 0u);
        EXPECT_NE(description.record.product_id, 0u);
    }
    EXPECT_EQ(seen, expected);
}

} // namespace
