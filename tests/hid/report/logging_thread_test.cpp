#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hid/report/logging.h"
#include "stdoutintoapipe.h"
#include "threadsanitizer.h"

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

namespace {

// The messages of the library's lines and the program's lines, in order.
std::vector<std::string> linesOf(const std::string &text)
{
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} tvx\.devices\.tevrix\.hiddevice: )");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::regex_replace(line, stamp, "library: "));
    }
    return lines;
}

// Logs each message on a thread of its own, one after the other, and answers
// once all have returned.
void logOnAnotherThread(const std::vector<std::string> &messages)
{
    std::jthread([&messages] {
        for (const std::string &message : messages) {
            defaultLogPrinter(HidLogLevel::Info, LOG_C_HID_DEVICE, message);
        }
    }).join();
}

} // namespace

// A program that holds stdout's lock (here the test's own thread, in the
// middle of a line) never holds a line of the library's up: the line returns
// at once, waits in the library, and comes out once the lock is free, after
// the holder's line, without another line or call to place it. Lines that
// waited come out in order, before a line logged after them.
TEST(DefaultLogPrinter, LinesWaitInOrderWhileTheProgramHoldsStdout)
{
    tvx::test::StdoutIntoAPipe out(4096);
    flockfile(stdout);
    std::fputs("holder's line in pieces: ", stdout);
    // Returns: a line that waited for the lock would hang here.
    logOnAnotherThread({"first", "second", "third"});
    EXPECT_EQ(out.take(), "") << "a line went out while the program held stdout";
    std::fputs("end\n", stdout);
    funlockfile(stdout);
    EXPECT_EQ(linesOf(out.flushUntil("third\n")),
              (std::vector<std::string>{"holder's line in pieces: end", "library: first", "library: second",
                                        "library: third"}));

    flockfile(stdout);
    logOnAnotherThread({"fourth"});
    funlockfile(stdout);
    defaultLogPrinter(HidLogLevel::Info, LOG_C_HID_DEVICE, "fifth");
    EXPECT_EQ(linesOf(out.flushUntil("fifth\n")), (std::vector<std::string>{"library: fourth", "library: fifth"}));
}

// A program that holds stdout's lock across a call, in the middle of a line
// whose start its buffer holds: the call's end places the library's lines
// that wait in front of that line, however busy the printer's thread is
// trying for the lock meanwhile.
TEST(DefaultLogPrinter, TheEndOfACallPlacesWhatWaitsInFrontOfTheProgramsLine)
{
    // The first round that went wrong, told once stdout is the test's again.
    std::string wrong;
    {
        tvx::test::StdoutIntoAPipe out(4096);
        for (int round = 0; round < 2000 && wrong.empty(); ++round) {
            const std::string message = "waiting " + std::to_string(round);
            flockfile(stdout);
            std::fputs("a whole line\nthe program's line: ", stdout);
            logOnAnotherThread({message});
            // What every exported call does last.
            placeWaitingLogLines();
            std::fputs("end\n", stdout);
            funlockfile(stdout);
            const std::vector<std::string> lines = linesOf(out.flushUntil("line: end\n"));
            if (lines != std::vector<std::string>{"a whole line", "library: " + message, "the program's line: end"}) {
                wrong = "round " + std::to_string(round) + ": " + fmt::format("{}", fmt::join(lines, " | "));
            }
        }
        // The printer's thread, woken in every round, may still be trying
        // for the lock: a line that only it can place (logged while the lock
        // is held, nothing else following) has it done with this stream once
        // the line is out.
        flockfile(stdout);
        logOnAnotherThread({"last"});
        funlockfile(stdout);
        out.flushUntil(": last\n");
    }
    EXPECT_EQ(wrong, "");
}

// More than may wait: the lines past the bound are dropped, and how many is
// printed in their place once lines are taken again.
TEST(DefaultLogPrinter, CountsWhatItDropsWhileStdoutTakesNothing)
{
    constexpr std::size_t kMessage = 1000;
    constexpr std::size_t kLines = kLogBytesWaitingAtMost / kMessage + 200;
    tvx::test::StdoutIntoAPipe out(4096);
    std::vector<std::string> messages;
    for (std::size_t n = 0; n < kLines; ++n) {
        messages.push_back(fmt::format("{:05} {}", n, std::string(kMessage - 6, 'x')));
    }
    flockfile(stdout);
    logOnAnotherThread(messages);
    funlockfile(stdout);
    defaultLogPrinter(HidLogLevel::Info, LOG_C_HID_DEVICE, "after");
    // The pipe holds far less than what waited: read as it comes.
    const std::vector<std::string> lines = linesOf(out.flushUntil(": after\n"));
    ASSERT_GE(lines.size(), 2u);
    std::size_t kept = 0;
    while (kept < lines.size() && lines[kept] == "library: " + messages[kept]) {
        ++kept;
    }
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, kLines);
    ASSERT_EQ(lines.size(), kept + 2) << "lines after the first " << kept;
    EXPECT_EQ(lines[kept], fmt::format("library: {} log lines were dropped while standard output took none",
                                       kLines - kept));
    EXPECT_EQ(lines[kept + 1], "library: after");
}

// A stream whose locking the program took over: stdio's calls take no lock,
// so the library never touches its buffer and writes past it, at once.
TEST(DefaultLogPrinter, GoesPastTheBufferOfAStreamTheProgramLocksItself)
{
    tvx::test::StdoutIntoAPipe out(4096);
    __fsetlocking(stdout, FSETLOCKING_BYCALLER);
    std::fputs("program line\nprogram line in pieces: ", stdout);
    defaultLogPrinter(HidLogLevel::Info, LOG_C_HID_DEVICE, "past the buffer");
    EXPECT_EQ(linesOf(out.take()), std::vector<std::string>{"library: past the buffer"});
    std::fputs("end\n", stdout);
    std::fflush(stdout);
    EXPECT_EQ(out.take(), "program line\nprogram line in pieces: end\n");
    __fsetlocking(stdout, FSETLOCKING_INTERNAL);
}

// A child of fork has a copy of the lines waiting in its parent, which
// prints them itself: the child never does.
TEST(DefaultLogPrinter, AChildOfForkLeavesItsParentsLinesToIt)
{
    tvx::test::StdoutIntoAPipe out(4096);
    flockfile(stdout);
    logOnAnotherThread({"the parent's"});
    // The forking thread holds the lock in the child too: the copy of the
    // line could be placed there.
    const pid_t child = fork();
    if (child == 0) {
        placeWaitingLogLines();
        std::fflush(stdout);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(out.take(), "") << "the child printed its parent's line";
    funlockfile(stdout);
    EXPECT_EQ(linesOf(out.flushUntil("the parent's\n")), std::vector<std::string>{"library: the parent's"});
}

namespace {

// In a child of fork: logs the message, on another thread of the child
// while this one holds stdout's lock when `held`, and waits, logging and
// calling nothing else, until it came out into the pipe, or a minute against
// one that never comes. Ends the child with 0 when it came.
[[noreturn]] void logAndWaitInTheChild(tvx::test::StdoutIntoAPipe &out, const std::string &message, bool held)
{
    if (held) {
        flockfile(stdout);
        logOnAnotherThread({message});
        funlockfile(stdout);
    } else {
        defaultLogPrinter(HidLogLevel::Info, LOG_C_HID_DEVICE, message);
    }
    std::_Exit(out.flushUntil(message + "\n").find(message + "\n") == std::string::npos ? 1 : 0);
}

} // namespace

// A child of fork whose line could not take its place at once gets it placed
// as its parent would, with no other line or call to come: by a printer
// thread of the child's own, none of its parent's threads being there. Rows:
// the line logged while another thread of the child holds stdout's lock,
// then lets it go; a line longer than a pipe takes at once.
TEST(DefaultLogPrinter, AChildOfForkPlacesItsOwnWaitingLines)
{
#if TVX_UNDER_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "logged under another thread's lock" : "longer than PIPE_BUF");
        const std::string message = held ? "the child's" : "the child's " + std::string(PIPE_BUF, 'x');
        int status = -1;
        {
            // Told once stdout is back: the test's own report goes there.
            tvx::test::StdoutIntoAPipe out(4096);
            const pid_t child = fork();
            if (child == 0) {
                logAndWaitInTheChild(out, message, held);
            }
            if (child > 0) {
                waitpid(child, &status, 0);
            }
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the line waited in the child";
    }
}

namespace {

// In a child of fork, with stdout a pipe that has one page free: logs a line
// of 10,000 bytes on another thread while this one holds stdout's lock, so
// that the printer's thread takes it once that lock is free and writes it in
// pieces, holding the lock while it waits for room; then calls the library's
// end while the pipe is read every 50 ms. Ends the child with 0 when the
// line came out whole.
[[noreturn]] void endWhileTheThreadWritesALongLine()
{
    tvx::test::StdoutIntoAPipe out(4096);
    const int output = fileno(stdout);
    const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
    const std::string fill(static_cast<std::size_t>(page), '.');
    const int pages = fcntl(output, F_GETPIPE_SZ) / page;
    for (int i = 0; i + 1 < pages; ++i) {
        if (write(output, fill.data(), fill.size()) != static_cast<ssize_t>(fill.size())) {
            std::_Exit(2);
        }
    }
    const std::string message(10000, 'x');
    flockfile(stdout);
    logOnAnotherThread({message});
    funlockfile(stdout);
    // Until the printer's thread holds stdout's lock, in the midst of the
    // line; a minute against one that never takes it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (bool free = true; free; std::this_thread::yield()) {
        free = ftrylockfile(stdout) == 0;
        if (free) {
            funlockfile(stdout);
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            std::_Exit(3);
        }
    }
    std::string seen;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        while (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen += out.take();
        }
    });
    endDefaultLogPrinter(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ended = true;
    reader.join();
    seen += out.take();
    std::_Exit(seen.find(message + "\n") == std::string::npos ? 1 : 0);
}

} // namespace

// The library's end finds no line waiting but one the printer's thread is
// writing, in pieces, into a slow pipe: it waits for that line, within its
// bound, and the line comes out whole.
TEST(DefaultLogPrinter, TheEndWaitsForALineThePrintersThreadIsWriting)
{
#if TVX_UNDER_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
    const pid_t child = fork();
    if (child == 0) {
        endWhileTheThreadWritesALongLine();
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "(1: the line was cut; 2, 3: the pipe or the printer's thread never got ready)";
}
