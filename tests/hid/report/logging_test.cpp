#include <atomic>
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

namespace {

// An argument that counts how often a line's text was built with it.
struct CountedText {
    int *formatted;
};

} // namespace

template <>
struct fmt::formatter<CountedText> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const CountedText &text, FormatContext &ctx) const
    {
        ++*text.formatted;
        return fmt::formatter<std::string_view>::format("text", ctx);
    }
};

TEST(LoggingSink, SwitchedSinkPassesLinesOnlyWhileOnAndBuildsNoTextWhileOff)
{
    tvx::test::LogCapture capture;
    std::atomic<bool> on{false};
    const auto inner = hid_logger_function;
    hid_logger_function = SwitchedLogSink(inner, on);
    int formatted = 0;
    hidLog(HidLogLevel::Debug, "off {}", CountedText{&formatted});
    hidDeviceLog(HidLogLevel::Info, "off {}", CountedText{&formatted});
    EXPECT_FALSE(logSinkTakesLines());
    on = true;
    hidLog(HidLogLevel::Debug, "on {}", CountedText{&formatted});
    EXPECT_TRUE(logSinkTakesLines());
    hid_logger_function = inner;

    EXPECT_EQ(formatted, 1);
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "on text");
}
