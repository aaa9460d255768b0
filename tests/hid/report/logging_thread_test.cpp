#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hid/report/logging.h"

using namespace tvx::devices::tevrix::hid;

TEST(DefaultLogPrinter, LinesFromManyThreadsArriveWhole)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    const std::string payload(300, 'x');
    testing::internal::CaptureStdout();
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    defaultLogPrinter(HidLogLevel::Info, LOG_C_HID_DEVICE, fmt::format("{}:{}", t, payload));
                }
            });
        }
    }
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex whole(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} tvx\.devices\.tevrix\.hiddevice: \d:x{300}$)");
    for (const auto &line : lines) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
}
