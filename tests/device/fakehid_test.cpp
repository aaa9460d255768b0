/*
 * Drives the hidapi double through the hid_* calls a host makes, while tvx_fakehid_* calls attach
 * readers, steer them and report what the double recorded. Tests attach a reader, open it, write
 * status or reboot requests, and compare enumerations, return codes and counters with what is
 * expected. Leaving and returning take time, so tests poll with eventually() or read until the
 * handle fails. The double's state is shared by the whole process: the fixture resets it before
 * and after a test and checks in between that no handle was misused.
 */
#include <gtest/gtest.h>

#include <hidapi.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/usbidentities.h"
#include "eventually.h"
#include "fakehid.h"
#include "hid/report/report.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace std::chrono_literals;
using tvx::test::eventually;

namespace {

// The rows are picked by position, so reordering USB_DEVICE_IDS changes which identity these names
// carry. They also have to match the identities the double shows for the kind strings passed to
// tvx_fakehid_attach.
constexpr UsbIdentity kShared = USB_DEVICE_IDS[0];
constexpr UsbIdentity kOvra96 = USB_DEVICE_IDS[1];
constexpr UsbIdentity kDorv96 = USB_DEVICE_IDS[2];

// One enumeration entry copied out of hidapi's list, which is freed before the tests compare. A
// missing serial number is nullopt, distinct from an empty one. The defaulted equality lets whole
// vectors be compared, order included.
struct Listed {
    uint16_t vid;
    uint16_t pid;
    std::optional<std::wstring> serial;
    bool operator==(const Listed &) const = default;
};

// The default 0 for both ids is hidapi's wildcard, so a plain enumerate() lists what is on the bus
// under whatever identity. With nothing listed the head is null, the loop is skipped and the
// result is empty.
std::vector<Listed> enumerate(uint16_t vid = 0, uint16_t pid = 0)
{
    std::vector<Listed> listed;
    hid_device_info *list = hid_enumerate(vid, pid);
    for (const hid_device_info *info = list; info != nullptr; info = info->next) {
        listed.push_back({info->vendor_id, info->product_id,
                          info->serial_number ? std::optional<std::wstring>(info->serial_number) : std::nullopt});
    }
    hid_free_enumeration(list);
    return listed;
}

// hidapi wants the report number in front of the data, 0 for a device without numbered reports;
// the zeroed first byte supplies it. A full write therefore returns 65, one byte more than the 64
// of the report, and a failed one -1.
int write(hid_device *device, const hid_report_t &report)
{
    unsigned char out[kReportSize + 1] = {};
    std::memcpy(out + 1, &report, kReportSize);
    return hid_write(device, out, sizeof out);
}

hid_report_t request(uint16_t id, uint8_t requestNo = 1)
{
    hid_report_t report = makeReport(id);
    report.request_info = request_info::make(0x4000, requestNo, 0);
    return report;
}

// The report ids the reader sends until the read fails (it left the bus).
std::vector<uint16_t> readUntilGone(hid_device *device)
{
    std::vector<uint16_t> ids;
    unsigned char in[kReportSize];
    // A timeout returns 0 and keeps the loop going; only a negative result, the reader having
    // left, ends it. Call this only once something has been started that takes the reader off the
    // bus.
    for (int n; (n = hid_read_timeout(device, in, sizeof in, 1000)) >= 0;) {
        if (n == static_cast<int>(kReportSize)) {
            // The id is little-endian in the first two bytes: report 0x100 arrives as 0x00, 0x01
            // and becomes 0x00 | (0x01 << 8) = 0x100.
            ids.push_back(static_cast<uint16_t>(in[0] | (in[1] << 8)));
        }
    }
    return ids;
}

class FakeHid : public ::testing::Test {
protected:
    void SetUp() override { tvx_fakehid_reset(); }
    void TearDown() override
    {
        // Read the misuse count before the reset, which clears it.
        EXPECT_EQ(tvx_fakehid_misuse(), 0u);
        tvx_fakehid_reset();
    }

    // Reboots the reader through report 0x100; answers what it sent before it left.
    std::vector<uint16_t> reboot(int reader, uint16_t vid, uint16_t pid, const wchar_t *serial)
    {
        // A null serial opens the first reader with this identity, which is how a bootloader that
        // shows no serial number is reached.
        hid_device *device = hid_open(vid, pid, serial);
        EXPECT_NE(device, nullptr);
        if (device == nullptr) {
            return {};
        }
        EXPECT_EQ(write(device, request(REPORT_ID_BOOTLOADER_REBOOT)), 65);
        // The handle has to stay open until the read fails: that failure is the sign that the
        // reader left, and an acknowledgement sent before it is still collected.
        auto ids = readUntilGone(device);
        hid_close(device);
        // The reader must still be away here, so its plan has to leave time for the failed read
        // and the close before it returns.
        EXPECT_FALSE(tvx_fakehid_present(reader));
        return ids;
    }

    // The default plan, returning once by itself. Tests change single members before handing it
    // over; gtest builds a new fixture for each test, so a change doesn't reach the next one.
    tvx_fakehid_reboot_plan plan{5, 20, TVX_FAKEHID_RETURNS, 0, 0, nullptr};
};

// What one kind of reader shows in each of its programs. bootloaderSerial decides both the serial
// expected in the listing and whether the second reboot opens the reader by serial or by identity
// alone.
struct RebootCase {
    const char *name;
    const char *kind;
    UsbIdentity application;
    bool acknowledges;
    UsbIdentity bootloader;
    bool bootloaderSerial;
};

class Reboots : public FakeHid, public ::testing::WithParamInterface<RebootCase> {};

// Report 0x100 makes the reader leave the bus and return in its other
// program, under that program's identity; and back again.
TEST_P(Reboots, LeaveAndReturnInTheOtherMode)
{
    const auto &c = GetParam();
    const int reader = tvx_fakehid_attach(c.kind, "R1");
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &plan));
    const auto sent = reboot(reader, c.application.vid, c.application.pid, L"R1");
    EXPECT_EQ(sent, c.acknowledges ? std::vector<uint16_t>{REPORT_ID_ACK} : std::vector<uint16_t>{});
    EXPECT_TRUE(enumerate().empty());
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_present(reader); }));
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_BOOTLOADER);
    // Kept in a local because the second reboot below passes a pointer into this string.
    const std::optional<std::wstring> serial = c.bootloaderSerial ? std::optional<std::wstring>(L"R1") : std::nullopt;
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{c.bootloader.vid, c.bootloader.pid, serial}}));

    // The bootloader acknowledges its reboot and returns to the application.
    const auto back = reboot(reader, c.bootloader.vid, c.bootloader.pid, serial ? serial->c_str() : nullptr);
    EXPECT_EQ(back, std::vector<uint16_t>{REPORT_ID_ACK});
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_present(reader); }));
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_APPLICATION);
    // Each direction counts as one reboot: into the bootloader and back makes 2.
    EXPECT_EQ(tvx_fakehid_reboots(reader), 2u);
}

// The three kinds differ in what a restart changes: Ovra96 moves to the shared identity and loses
// its serial, OvraSolo keeps both but leaves without acknowledging, Dorv96 keeps both and
// acknowledges. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    FakeHid, Reboots,
    ::testing::Values(RebootCase{"Ovra96", "ovra96", kOvra96, true, kShared, false},
                      RebootCase{"OvraSolo", "ovrasolo", kShared, false, kShared, true},
                      RebootCase{"Dorv96", "dorv96", kDorv96, true, kDorv96, true}),
    [](const auto &tested) { return std::string(tested.param.name); });

TEST_F(FakeHid, ARebootPlanChangesHowTheReaderReturns)
{
    const int reader = tvx_fakehid_attach("dorv96", "R1");
    // The plan's serial replaces R1 when the reader returns, and returning twice lists the one
    // attached reader as two identical entries.
    plan.serial = "R9";
    plan.returns = TVX_FAKEHID_RETURNS_TWICE;
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &plan));
    reboot(reader, kDorv96.vid, kDorv96.pid, L"R1");
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_present(reader); }));
    EXPECT_EQ(enumerate(kDorv96.vid, kDorv96.pid),
              (std::vector<Listed>{{kDorv96.vid, kDorv96.pid, L"R9"}, {kDorv96.vid, kDorv96.pid, L"R9"}}));
}

// A reader's bootloader may show another serial number than its
// application, or none.
TEST_F(FakeHid, EachProgramShowsItsOwnSerialNumber)
{
    const int reader = tvx_fakehid_attach("dorv96", "R1");
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &plan));
    // Set while the application runs, so the listing still shows R1 until the restart. Mode 2 is
    // neither program: the call is refused, and B1 rather than B2 shows up afterwards.
    ASSERT_TRUE(tvx_fakehid_set_serial_in_mode(reader, TVX_FAKEHID_MODE_BOOTLOADER, "B1"));
    EXPECT_FALSE(tvx_fakehid_set_serial_in_mode(reader, 2, "B2"));
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{kDorv96.vid, kDorv96.pid, L"R1"}}));
    reboot(reader, kDorv96.vid, kDorv96.pid, L"R1");
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_present(reader); }));
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{kDorv96.vid, kDorv96.pid, L"B1"}}));
    // The reader is in its bootloader now, so the change shows in the next enumeration without a
    // restart.
    ASSERT_TRUE(tvx_fakehid_set_serial_in_mode(reader, TVX_FAKEHID_MODE_BOOTLOADER, nullptr));
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{kDorv96.vid, kDorv96.pid, std::nullopt}}));
}

// A reader whose plan waits to be told stays away, however long its return
// time passed, until the test brings it back; each enumeration that lists a
// reader counts.
TEST_F(FakeHid, AReaderToldWhenToReturnComesBackThenOnly)
{
    const int reader = tvx_fakehid_attach("dorv96", "R1");
    plan.return_after_ms = 0;
    plan.returns = TVX_FAKEHID_RETURNS_WHEN_TOLD;
    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &plan));
    EXPECT_FALSE(tvx_fakehid_return_now(reader)) << "not away";
    reboot(reader, kDorv96.vid, kDorv96.pid, L"R1");
    EXPECT_TRUE(enumerate().empty());
    EXPECT_TRUE(enumerate().empty());
    EXPECT_FALSE(tvx_fakehid_present(reader));

    ASSERT_TRUE(tvx_fakehid_return_now(reader));
    EXPECT_TRUE(tvx_fakehid_present(reader));
    EXPECT_EQ(tvx_fakehid_mode(reader), TVX_FAKEHID_MODE_BOOTLOADER);
    EXPECT_FALSE(tvx_fakehid_return_now(reader));
    // Taken as a baseline, since earlier calls may have listed the reader already. Of the two
    // enumerations that follow, only the one matching its identity adds to the count.
    const std::size_t listed = tvx_fakehid_times_listed(reader);
    EXPECT_EQ(enumerate(kDorv96.vid, kDorv96.pid).size(), 1u);
    EXPECT_TRUE(enumerate(kShared.vid, kShared.pid).empty());
    EXPECT_EQ(tvx_fakehid_times_listed(reader), listed + 1);
}

TEST_F(FakeHid, UnplugsWhenTheHostWritesAReport)
{
    // Both passes can use serial R1 because the reader of the first has left the bus by the time
    // the second attaches its own.
    for (const bool afterTaking : {false, true}) {
        const int reader = tvx_fakehid_attach("dorv96", "R1");
        tvx_fakehid_unplug_on_report(reader, REPORT_ID_STATUS, 2, afterTaking);
        hid_device *device = hid_open(kDorv96.vid, kDorv96.pid, L"R1");
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(write(device, request(REPORT_ID_STATUS, 1)), 65);
        // The second status report triggers the unplug. If the reader goes before taking it, the
        // write fails with -1; if after, the write still returns 65. The written count is 2 either
        // way, so it includes the failed write.
        EXPECT_EQ(write(device, request(REPORT_ID_STATUS, 2)), afterTaking ? 65 : -1);
        EXPECT_EQ(tvx_fakehid_written(reader, REPORT_ID_STATUS), 2u);
        EXPECT_FALSE(tvx_fakehid_present(reader));
        EXPECT_EQ(write(device, request(REPORT_ID_STATUS, 3)), -1);
        EXPECT_STREQ(hid_error(device), L"The device has been disconnected");
        hid_close(device);
    }
}

TEST_F(FakeHid, PacedWritesAndBlockedWritesTakeTheirTime)
{
    const int reader = tvx_fakehid_attach("dorv96", "R1");
    hid_device *device = hid_open(kDorv96.vid, kDorv96.pid, L"R1");
    ASSERT_NE(device, nullptr);
    tvx_fakehid_pace(reader, true);
    for (uint8_t i = 1; i <= 3; ++i) {
        write(device, request(REPORT_ID_STATUS, i));
    }
    tvx_fakehid_block_write(reader, 30);
    const auto start = std::chrono::steady_clock::now();
    write(device, request(REPORT_ID_STATUS, 4));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    std::vector<int64_t> written;
    // The traffic log is filtered by direction, as only the host's writes are paced.
    for (std::size_t i = 0; i < tvx_fakehid_traffic_count(reader); ++i) {
        tvx_fakehid_packet packet{};
        tvx_fakehid_traffic_at(reader, i, &packet);
        if (packet.to_device) {
            written.push_back(packet.at_ns);
        }
    }
    ASSERT_EQ(written.size(), 4u);
    for (std::size_t i = 1; i < written.size(); ++i) {
        // Times are in nanoseconds, so 1'000'000 is 1 ms; four writes give three gaps to check.
        EXPECT_GE(written[i] - written[i - 1], 1'000'000);
    }
    hid_close(device);
}

// Two readers of one identity without a serial number: hidapi's open by
// identity takes the first whichever was meant; each path opens its own
// reader while it is on the bus, and keeps naming it across its restarts.
TEST_F(FakeHid, PathsNameTheirReaders)
{
    const int first = tvx_fakehid_attach_mode("ovra96", "B1", TVX_FAKEHID_MODE_BOOTLOADER);
    const int second = tvx_fakehid_attach_mode("ovra96", "B2", TVX_FAKEHID_MODE_BOOTLOADER);
    std::vector<std::string> paths;
    hid_device_info *list = hid_enumerate(kShared.vid, kShared.pid);
    for (const hid_device_info *info = list; info != nullptr; info = info->next) {
        EXPECT_EQ(info->serial_number, nullptr);
        paths.emplace_back(info->path);
    }
    hid_free_enumeration(list);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0], paths[1]);

    // An ASSERT in a lambda returns from the lambda only, so after a null handle the test itself
    // goes on, and the counter checks below fail too.
    const auto writeThrough = [](hid_device *device) {
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(write(device, request(REPORT_ID_STATUS)), 65);
        hid_close(device);
    };
    writeThrough(hid_open_path(paths[1].c_str()));
    EXPECT_EQ(tvx_fakehid_written(second, REPORT_ID_STATUS), 1u);
    EXPECT_EQ(tvx_fakehid_written(first, REPORT_ID_STATUS), 0u);
    writeThrough(hid_open(kShared.vid, kShared.pid, nullptr));
    EXPECT_EQ(tvx_fakehid_written(first, REPORT_ID_STATUS), 1u);

    ASSERT_TRUE(tvx_fakehid_set_reboot_plan(second, &plan));
    ASSERT_TRUE(tvx_fakehid_reboot(second));
    ASSERT_TRUE(eventually([&] { return !tvx_fakehid_present(second); }));
    // Holds only while the reader is away, hence the wait just before. Its node is the lowest one
    // free when it returns, so the same path works again, and the written count carries on from 1
    // to 2.
    EXPECT_EQ(hid_open_path(paths[1].c_str()), nullptr);
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_present(second); }));
    writeThrough(hid_open_path(paths[1].c_str()));
    EXPECT_EQ(tvx_fakehid_written(second, REPORT_ID_STATUS), 2u);
    EXPECT_EQ(hid_open_path("/dev/hidraw99"), nullptr);
}

// As Linux's hidraw nodes: a reader arriving takes the lowest node free, so
// two readers that restart together may come back at each other's paths,
// and a path opens whichever reader holds it now; a node is free once its
// reader left and every handle on it is closed.
TEST_F(FakeHid, APathGoesToTheNextReaderArriving)
{
    const int first = tvx_fakehid_attach("dorv96", "D1");
    const int second = tvx_fakehid_attach("dorv96", "D2");
    // Gives an empty path for a serial that isn't listed, which matches no expected node.
    const auto pathOf = [](const wchar_t *serial) {
        std::string path;
        hid_device_info *list = hid_enumerate(kDorv96.vid, kDorv96.pid);
        for (const hid_device_info *info = list; info != nullptr; info = info->next) {
            if (info->serial_number != nullptr && std::wcscmp(info->serial_number, serial) == 0) {
                path = info->path;
            }
        }
        hid_free_enumeration(list);
        return path;
    };
    EXPECT_EQ(pathOf(L"D1"), "/dev/hidraw0");
    EXPECT_EQ(pathOf(L"D2"), "/dev/hidraw1");

    constexpr tvx_fakehid_reboot_plan whenTold{1, 0, TVX_FAKEHID_RETURNS_WHEN_TOLD, 0, 0, nullptr};
    // Both readers have to be gone before either returns. With nodes 0 and 1 free, the one told
    // first takes 0: second gets /dev/hidraw0 and first /dev/hidraw1, the reverse of how they were
    // attached.
    for (const int reader : {first, second}) {
        ASSERT_TRUE(tvx_fakehid_set_reboot_plan(reader, &whenTold));
        ASSERT_TRUE(tvx_fakehid_reboot(reader));
        ASSERT_TRUE(eventually([&] { return !tvx_fakehid_present(reader); }));
    }
    ASSERT_TRUE(tvx_fakehid_return_now(second));
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_present(second); }));
    ASSERT_TRUE(tvx_fakehid_return_now(first));
    ASSERT_TRUE(eventually([&] { return tvx_fakehid_present(first); }));
    EXPECT_EQ(pathOf(L"D2"), "/dev/hidraw0");
    EXPECT_EQ(pathOf(L"D1"), "/dev/hidraw1");

    hid_device *device = hid_open_path("/dev/hidraw0");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(write(device, request(REPORT_ID_STATUS)), 65);
    EXPECT_EQ(tvx_fakehid_written(second, REPORT_ID_STATUS), 1u);
    EXPECT_EQ(tvx_fakehid_written(first, REPORT_ID_STATUS), 0u);

    // A reader that left keeps its node taken while a handle on it is open.
    ASSERT_TRUE(tvx_fakehid_reboot(second));
    ASSERT_TRUE(eventually([&] { return !tvx_fakehid_present(second); }));
    // Node 0 is still held by the open handle and node 1 by D1, so D3 gets 2. Closing the handle
    // frees node 0 for D4.
    tvx_fakehid_attach("dorv96", "D3");
    EXPECT_EQ(pathOf(L"D3"), "/dev/hidraw2");
    hid_close(device);
    tvx_fakehid_attach("dorv96", "D4");
    EXPECT_EQ(pathOf(L"D4"), "/dev/hidraw0");
}

// A node the user may not open, as on Linux without a rule that gives it to
// them: the reader is listed as ever, and no open reaches it.
TEST_F(FakeHid, AReaderTheUserMayNotOpenIsListedButNeverOpened)
{
    const int reader = tvx_fakehid_attach("dorv96", "D1");
    ASSERT_TRUE(tvx_fakehid_deny_access(reader, true));
    EXPECT_EQ(enumerate(kDorv96.vid, kDorv96.pid), (std::vector<Listed>{{kDorv96.vid, kDorv96.pid, L"D1"}}));
    EXPECT_EQ(hid_open(kDorv96.vid, kDorv96.pid, L"D1"), nullptr);
    EXPECT_EQ(hid_open_path("/dev/hidraw0"), nullptr);
    // A null device asks hidapi for the last error not tied to a handle, so this has to follow the
    // failed open directly.
    EXPECT_STREQ(hid_error(nullptr), L"Failed to open a device with path '/dev/hidraw0': Permission denied");
    EXPECT_EQ(tvx_fakehid_handles_at_most(reader), 0u);

    ASSERT_TRUE(tvx_fakehid_deny_access(reader, false));
    hid_device *device = hid_open_path("/dev/hidraw0");
    EXPECT_NE(device, nullptr);
    hid_close(device);
}

TEST_F(FakeHid, RecordsMisuseOfHandles)
{
    tvx_fakehid_attach("dorv96", "R1");
    hid_device *device = hid_open(kDorv96.vid, kDorv96.pid, nullptr);
    ASSERT_NE(device, nullptr);
    unsigned char bad[kReportSize] = {};
    // Without the leading report number the buffer is one byte shorter than what write() sends,
    // and the double refuses it.
    EXPECT_EQ(hid_write(device, bad, sizeof bad), -1);
    hid_close(device);
    unsigned char in[kReportSize];
    // Using a closed handle is undefined with the real hidapi; the double answers -1 and counts
    // it, and counts the second close below as well.
    EXPECT_EQ(hid_read_timeout(device, in, sizeof in, 0), -1);
    hid_close(device);
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    EXPECT_EQ(stats.bad_writes, 1u);
    EXPECT_EQ(stats.use_after_close, 1u);
    EXPECT_EQ(stats.double_closes, 1u);
    EXPECT_EQ(tvx_fakehid_misuse(), 3u);
    // Without this reset the three recorded misuses would fail the check in TearDown.
    tvx_fakehid_reset(); // what this test recorded is not a fault of the test
    tvx_fakehid_error_text_null(true);
    EXPECT_EQ(hid_error(nullptr), nullptr);
}

} // namespace
