#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hid/report/logging.h"
#include "stdoutintoapipe.h"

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

// A thread that holds stdout's lock inside a call into the library: a line
// of the library's from another thread does not wait for the lock, which
// the holder lets go of only after the call, and goes out past the
// program's buffer while the lock is still held. The holder keeps the buffer
// busy here, so that it never looks idle: only the call lets the line go.
TEST(DefaultLogPrinter, DoesNotWaitForAHolderInsideACall)
{
    tvx::test::StdoutIntoAPipe out(4096);
    std::atomic<bool> printed{false};
    // What reached the pipe lately: enough to hold the line whole.
    std::string recent;
    bool seen = false;
    const auto look = [&] {
        recent = recent.substr(recent.size() > 200 ? recent.size() - 200 : 0) + out.take();
        seen = seen || recent.find(": past the holder\n") != std::string::npos;
    };
    std::optional<std::jthread> library;
    flockfile(stdout);
    {
        const StdoutHeldAcrossCall call;
        library.emplace([&printed] {
            defaultLogPrinter(HidLogLevel::Info, LOG_C_HID_DEVICE, "past the holder");
            printed = true;
        });
        // Only against a line that waits for the lock for good.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!printed && std::chrono::steady_clock::now() < giveUp) {
            std::fputs("holder at work\n", stdout);
            look();
        }
        look();
    }
    funlockfile(stdout);
    library.reset();
    EXPECT_TRUE(printed) << "the line waited for the lock its holder keeps across the call";
    EXPECT_TRUE(seen) << "the line did not go out while the lock was held";
}
