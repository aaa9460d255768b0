#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
#include "hid/report/stdiobuffer.h"
#include "hid/report/request/allocationcount.h"
#include "logcapture.h"
#include "stdoutintoapipe.h"

using namespace tvx::devices::tevrix::hid;
using tvx::test::StdoutIntoAPipe;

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

namespace {

// The message of each printed line, in order (the time stamp and category
// cut off), and the program's own lines as they are.
std::vector<std::string> withoutStamps(const std::string &text)
{
    std::vector<std::string> lines = splitLines(text);
    for (std::string &line : lines) {
        if (std::regex_search(line, kStamp)) {
            line = line.substr(20);
        }
    }
    return lines;
}

} // namespace

// The program's lines are never cut by a line of the library's: the line
// comes out at once when the program has buffered nothing, in front of a
// line it has not ended yet behind the whole lines buffered when it fits
// there (with the program's next flush), and with the whole lines buffered,
// taken out of the buffer, when it does not. A fully buffered stdout that
// holds only a line not yet ended may have written its start with its last
// block: the line waits until the program has ended that line, and comes
// after it.
TEST(DefaultLogPrinter, PlacesItsLinesBesideWhatTheProgramBuffered)
{
    const std::string category = LOG_C_HID_DEVICE;
    const std::string almostFull(StdoutIntoAPipe::kBuffer - 60, 'p');
    StdoutIntoAPipe out;
    defaultLogPrinter(HidLogLevel::Info, category, "nothing buffered");
    EXPECT_EQ(withoutStamps(out.take()), std::vector<std::string>{category + ": nothing buffered"});

    std::fputs("program line 1\n", stdout);
    defaultLogPrinter(HidLogLevel::Info, category, "behind the program's line");
    EXPECT_EQ(out.take(), "") << "written before the program flushed";
    std::fflush(stdout);
    EXPECT_EQ(withoutStamps(out.take()),
              (std::vector<std::string>{"program line 1", category + ": behind the program's line"}));

    std::fputs("program line 2\nprogram line 3 in pieces: ", stdout);
    defaultLogPrinter(HidLogLevel::Info, category, "in front of the line not ended");
    EXPECT_EQ(out.take(), "") << "written before the program flushed";
    std::fputs("end\n", stdout);
    std::fflush(stdout);
    EXPECT_EQ(withoutStamps(out.take()),
              (std::vector<std::string>{"program line 2", category + ": in front of the line not ended",
                                        "program line 3 in pieces: end"}));

    std::fputs("program line 4 in pieces: ", stdout);
    defaultLogPrinter(HidLogLevel::Info, category, "after the line not ended");
    EXPECT_EQ(out.take(), "") << "written while the program's line was open";
    std::fputs("end\n", stdout);
    // What every exported call does last; the printer's thread may be first.
    placeWaitingLogLines();
    std::fflush(stdout);
    EXPECT_EQ(withoutStamps(out.flushUntil("not ended\n")),
              (std::vector<std::string>{"program line 4 in pieces: end", category + ": after the line not ended"}));

    std::fputs((almostFull + "\nprogram line 5 in pieces: ").c_str(), stdout);
    defaultLogPrinter(HidLogLevel::Info, category, "no room behind it");
    EXPECT_EQ(withoutStamps(out.take()), (std::vector<std::string>{almostFull, category + ": no room behind it"}));
    std::fputs("end\n", stdout);
    std::fflush(stdout);
    EXPECT_EQ(out.take(), "program line 5 in pieces: end\n");
}

// A line buffered stdout, as a terminal's, writes each line as it ends: what
// it holds is a line the program has begun, from its start, and the line
// comes out at once, in front of it.
TEST(DefaultLogPrinter, ComesInFrontOfALineBegunInALineBufferedStream)
{
    const std::string category = LOG_C_HID_DEVICE;
    StdoutIntoAPipe out(StdoutIntoAPipe::kBuffer, _IOLBF);
    std::fputs("program line in pieces: ", stdout);
    defaultLogPrinter(HidLogLevel::Info, category, "before the line not ended");
    EXPECT_EQ(withoutStamps(out.take()), std::vector<std::string>{category + ": before the line not ended"});
    std::fputs("end\n", stdout);
    EXPECT_EQ(out.take(), "program line in pieces: end\n");
}

// A line that finds no room behind the whole lines buffered, more of them
// than one write the output takes at once: it comes after all of them, the
// front of the buffer written first, the rest left buffered with it.
TEST(DefaultLogPrinter, ComesAfterEveryLineBufferedBeforeIt)
{
    const std::string category = LOG_C_HID_DEVICE;
    constexpr std::size_t kBuffer = 16384;
    StdoutIntoAPipe out(kBuffer);
    std::vector<std::string> program;
    std::string buffered;
    for (int n = 0; buffered.size() + 40 < kBuffer; ++n) {
        program.push_back("program line " + std::to_string(n));
        buffered += program.back() + "\n";
    }
    std::fputs((buffered + "the line not ended: ").c_str(), stdout);
    defaultLogPrinter(HidLogLevel::Info, category, std::string(60, 'x'));
    std::fputs("end\n", stdout);
    std::fflush(stdout);
    std::vector<std::string> expected = program;
    expected.push_back(category + ": " + std::string(60, 'x'));
    expected.push_back("the line not ended: end");
    EXPECT_EQ(withoutStamps(out.take()), expected);
}

namespace {

// Makes the output blocking and reads it on another thread, flushing stdout
// and placing the lines that wait as an exported call's end does, until
// every one of `texts` came out; what came out. A minute against a text that
// never comes.
std::string readUntil(StdoutIntoAPipe &out, const std::vector<std::string> &texts)
{
    fcntl(out.writeEnd(), F_SETFL, 0);
    const auto allCame = [&texts](const std::string &seen) {
        return std::all_of(texts.begin(), texts.end(),
                           [&seen](const std::string &text) { return seen.find(text) != std::string::npos; });
    };
    std::atomic<bool> done{false};
    std::string seen;
    std::thread reader([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done && std::chrono::steady_clock::now() < giveUp) {
            seen += out.take();
            done = allCame(seen);
            std::this_thread::yield();
        }
        done = true;
    });
    while (!done) {
        placeWaitingLogLines();
        std::fflush(stdout);
        std::this_thread::yield();
    }
    reader.join();
    return seen;
}

} // namespace

// The output takes only part of what the printer writes of the program's
// buffer in front of its line, and nothing more for now: what it did not
// take stays in the program's buffer, in front, and every line of the
// program's comes out once, whole and in order, the library's whole too.
TEST(DefaultLogPrinter, KeepsWhatTheProgramBufferedThatTheOutputDidNotTake)
{
    std::string program = "start\n";
    std::string seen;
    {
        StdoutIntoAPipe out(4096, _IOFBF, StdoutIntoAPipe::Kind::SmallSocket);
        ASSERT_EQ(write(out.writeEnd(), program.data(), program.size()), static_cast<ssize_t>(program.size()));
        std::string buffered;
        for (int n = 0; buffered.size() + 40 < 3900; ++n) {
            buffered += "program line " + std::to_string(n) + "\n";
        }
        program += buffered + "begun: end\n";
        std::fputs((buffered + "begun: ").c_str(), stdout);
        defaultLogPrinter(HidLogLevel::Info, LOG_C_HID_DEVICE, std::string(300, 'x'));
        std::fputs("end\n", stdout);
        seen = readUntil(out, {std::string(300, 'x') + "\n", "begun: end\n"});
    }
    static const std::regex libraryLine(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} tvx\.devices\.tevrix\.hiddevice: x{300}\n)");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(seen, found, libraryLine)) << "the library's line is not whole";
    EXPECT_EQ(found.prefix().str() + found.suffix().str(), program);
}

// Memory runs out at each allocation in turn of a line that cannot take its
// place at once, stdout's lock held by the program (here the test's thread,
// the line logged on another): that line may be lost, but the lines logged
// after it still come out. In this suite, which replaces operator new (a
// ThreadSanitizer build, which has its own, runs none of it).
TEST(DefaultLogPrinter, GoesOnAfterALineRanOutOfMemory)
{
    std::optional<std::size_t> silentFrom;
    {
        // Told once stdout is back: the test's own report goes there.
        StdoutIntoAPipe out(4096);
        for (std::size_t allowed = 0; allowed < 8 && !silentFrom; ++allowed) {
            flockfile(stdout);
            std::jthread([allowed] {
                const std::string category = LOG_C_HID_DEVICE;
                std::string message = "out of memory";
                const tvx::test::FailingAllocation failing(allowed);
                defaultLogPrinter(HidLogLevel::Info, category, std::move(message));
            }).join();
            funlockfile(stdout);
            const std::string after = "after " + std::to_string(allowed);
            defaultLogPrinter(HidLogLevel::Info, LOG_C_HID_DEVICE, after);
            // A line that waited may be placed by the printer's thread.
            if (out.flushUntil(after + "\n").find(after + "\n") == std::string::npos) {
                silentFrom = allowed;
            }
        }
    }
    EXPECT_FALSE(silentFrom) << "no line came out once allocation " << silentFrom.value_or(0) << " had failed";
}

// The fields the printer reads of glibc's FILE hold what <stdio_ext.h>
// reports of the stream, in any buffering: the printer trusts them only then.
TEST(StdioBuffer, ReadsTheStreamAsStdioReportsIt)
{
    for (const int mode : {_IOFBF, _IOLBF}) {
        SCOPED_TRACE(mode == _IOFBF ? "fully buffered" : "line buffered");
        bool expected = false;
        std::string bytes;
        std::size_t wholeLines = 0;
        std::size_t room = 0;
        {
            // Read while stdout is the pipe, checked once it is back (the
            // test's own report goes to stdout).
            StdoutIntoAPipe out(512);
            std::setvbuf(stdout, nullptr, mode, 512);
            std::fputs("a whole line\nand a piece", stdout);
            const StdioBuffer buffered(stdout);
            expected = buffered.layoutAsExpected();
            bytes = buffered.bytes();
            wholeLines = buffered.wholeLines();
            room = buffered.room();
            std::fflush(stdout);
        }
        ASSERT_TRUE(expected);
        EXPECT_EQ(bytes, mode == _IOFBF ? "a whole line\nand a piece" : "and a piece");
        EXPECT_EQ(wholeLines, mode == _IOFBF ? 13u : 0u);
        EXPECT_EQ(room, mode == _IOFBF ? 512u - 24u : 0u);
    }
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
