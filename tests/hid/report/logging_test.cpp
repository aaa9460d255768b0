#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "hid/report/logging.h"
#include "logcapture.h"

using namespace tvx::devices::tevrix::hid;

namespace {

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

} // namespace

TEST(DefaultLogPrinter, WritesStampCategoryAndMessageOnOneLine)
{
    testing::internal::CaptureStdout();
    defaultLogPrinter(HidLogLevel::Debug, LOG_C_HID_DEVICE_LOG, "hello");
    defaultLogPrinter(HidLogLevel::Critical, LOG_C_HID_DEVICE, "");
    const auto lines = splitLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
    EXPECT_EQ(lines[0].substr(20), "tvx.devices.tevrix.hiddevice.devicelog: hello");
    EXPECT_EQ(lines[1].substr(20), "tvx.devices.tevrix.hiddevice: ");
}

TEST(DefaultLogPrinter, LevelIsNeitherPrintedNorFiltered)
{
    testing::internal::CaptureStdout();
    defaultLogPrinter(HidLogLevel::Debug, LOG_C_HID_DEVICE, "same");
    defaultLogPrinter(HidLogLevel::Critical, LOG_C_HID_DEVICE, "same");
    const auto lines = splitLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(19), lines[1].substr(19));
}

TEST(LoggingSink, EmptySinkIsANoOp)
{
    const auto saved = hid_logger_function;
    hid_logger_function = nullptr;
    EXPECT_NO_THROW(hidLog(HidLogLevel::Error, "code {}", 1));
    hid_logger_function = saved;
}

TEST(LoggingSink, HelpersFormatAndChooseCategory)
{
    tvx::test::LogCapture capture;
    hidLog(HidLogLevel::Warning, "id=0x{:X}", 0x300);
    hidDeviceLog(HidLogLevel::Info, "{}", "from device");
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, HidLogLevel::Warning);
    EXPECT_EQ(entries[0].category, "tvx.devices.tevrix.hiddevice");
    EXPECT_EQ(entries[0].message, "id=0x300");
    EXPECT_EQ(entries[1].category, "tvx.devices.tevrix.hiddevice.devicelog");
    EXPECT_EQ(entries[1].message, "from device");
}
