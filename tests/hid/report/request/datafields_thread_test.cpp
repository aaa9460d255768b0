/*
 * Exercises the data field table and the device log while the handler works on protocol and
 * transport threads of its own. The fixture builds the rig, starts the threads and waits for
 * initialization, so a test body begins with a device that is ready. Each test then lets a second
 * activity touch the state that arriving reports change: table lookups during a write and a read,
 * or log owners being added and removed while texts come in.
 */
#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "callbackrecorder.h"
#include "devicemessages.h"
#include "enginerig.h"
#include "hid/report/request/bulkdatalog.h"
#include "hid/report/request/datafields.h"
#include "virtualdatafields.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::devices::tevrix::hid::report::request;
using namespace std::chrono_literals;
using tvx::test::CallbackRecorder;
using tvx::test::DeviceThreads;
using tvx::test::EngineRig;
using tvx::test::VirtualDataFields;
using ReturnCode = Report::ReturnCode;

namespace {

// The handler on its own protocol and transport threads, as the device layer runs it.
class ThreadedDevice : public ::testing::Test {
protected:
    ThreadedDevice()
    {
        rig.reader().setSupportedReports({REPORT_ID_SUPPORTED_REPORTS, REPORT_ID_BULK_DATA, REPORT_ID_DATA_READ,
                                          REPORT_ID_DATA_WRITE, REPORT_ID_DATA_FIELDS});
        device.setNumber(DATA_FIELD_QUEUE_DEPTH, 4);
        // The callback refers to this local promise, so the wait below also keeps it alive until
        // the code has been delivered.
        std::promise<int> started;
        rig.handler().initialize(ProtocolHandler::InitializeCallback([&](int code) { started.set_value(code); }));
        EXPECT_EQ(started.get_future().get(), 0);
    }

    DataFields &dataFields() { return rig.handler().requestHandler().report<DataFields>(); }

    EngineRig rig;
    VirtualDataFields device{rig.reader()};
    // Declared last, so the threads are destroyed before the device and the rig they work on.
    DeviceThreads threads{rig.handler(), rig.reader()};
};

TEST_F(ThreadedDevice, WritesAndReadsWhileTheTableIsReadFromAnotherThread)
{
    std::vector<uint8_t> value(300);
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Keeps the low byte of the index: 0 to 255, then 0 to 43 for the last 44 entries.
        value[i] = static_cast<uint8_t>(i);
    }
    DataFields::Field record;
    record.type = DataFieldType::Bytes;
    record.value = value;
    CallbackRecorder written;
    CallbackRecorder read;
    std::atomic<bool> stop{false};
    // Polls without pause from before the write until both requests have completed. The results
    // are dropped, as the field may or may not be in the table at a given moment.
    std::thread reader([&] {
        while (!stop) {
            (void)dataFields().dataFields();
            (void)dataFields().has_field(0x50);
        }
    });
    dataFields().writeDataField(0x50, record, written.callback());
    ASSERT_TRUE(written.waitFor(1));
    // Sent after the write has been reported, so the read must bring back the new value.
    dataFields().readDataFieldValue(0x50, read.callback());
    ASSERT_TRUE(read.waitFor(1));
    stop = true;
    reader.join();
    EXPECT_EQ(written.calls()[0].code, ReturnCode::Success);
    ASSERT_EQ(read.calls()[0].code, ReturnCode::Success);
    EXPECT_EQ(std::any_cast<DataFields::Field>(read.calls()[0].data).value, DataFieldValue(value));
}

TEST_F(ThreadedDevice, LogOwnersComeAndGoWhileTextsArrive)
{
    auto &bulkLog = rig.handler().bulkDataLog();
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t texts = 0;
    int owner = 0;
    // The address of a local serves as the owner key. Two locals give two separate registrations,
    // so removing the second must leave this one receiving.
    bulkLog.addLogReceivedCallback(&mutex, [&](const std::string &) {
        std::lock_guard lock(mutex);
        ++texts;
        changed.notify_all();
    });
    constexpr std::size_t kTexts = 50;
    for (std::size_t i = 0; i < kTexts; ++i) {
        for (const auto &chunk : tvx::test::device::logChunks(std::string(80, 'l'))) {
            rig.reader().sendDeviceReport(chunk);
        }
        bulkLog.addLogReceivedCallback(&owner, [](const std::string &) {});
        bulkLog.removeLogReceivedCallback(&owner);
    }
    // The count changes under the same mutex, so no wake-up is lost between checking it and
    // waiting. Equality with 50 asks for each text exactly once.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return texts == kTexts; }));
}

} // namespace
