// Calls that must work as the first of a process. Nothing in this executable's
// own process reaches the process object: what needs it runs in a forked
// child, which starts from the same untouched library.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tevrixdevicelibrary.h"

namespace {

struct ChildRun {
    bool exitedCleanly = false;
    std::string output; // what the child wrote to standard output
};

// Runs body in a child process whose standard output is collected; the child
// ends through exit(), so the library unloads as at the end of a program.
template <typename Body>
ChildRun runInChild(Body body)
{
    ChildRun run;
    std::array<int, 2> pipeEnds{};
    if (pipe(pipeEnds.data()) != 0) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[1]);
        body();
        std::fflush(stdout);
        std::exit(0);
    }
    close(pipeEnds[1]);
    std::array<char, 512> buffer{};
    for (ssize_t n; (n = read(pipeEnds[0], buffer.data(), buffer.size())) > 0;) {
        run.output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    int status = 0;
    run.exitedCleanly = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0;
    return run;
}

TEST(LibraryVersion, WritesAllThreeNumbersOrNothing)
{
    struct Case {
        bool major, minor, patch;
    };
    for (const Case c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false},
                         Case{false, false, false}}) {
        int major = -1, minor = -1, patch = -1;
        tevrix_library_version(c.major ? &major : nullptr, c.minor ? &minor : nullptr, c.patch ? &patch : nullptr);
        EXPECT_EQ(major, -1);
        EXPECT_EQ(minor, -1);
        EXPECT_EQ(patch, -1);
    }

    int major = 0, minor = 0, patch = 0;
    tevrix_library_version(&major, &minor, &patch);
    EXPECT_EQ(major, 2026);
    EXPECT_EQ(minor, 9);
    EXPECT_EQ(patch, 1);
    EXPECT_EQ(TEVRIX_MAKE_VERSION(major, minor, patch), TEVRIX_VERSION);
}

// Switching logging on and off, records made and left to the unload: none of
// it prints a line of its own, and the process ends cleanly.
TEST(LoggingSwitch, CreatesTheProcessObjectQuietlyAndUnloadsCleanly)
{
    const ChildRun run = runInChild([] {
        tevrix_enable_logging(true);
        tevrix_device_info_t *info = nullptr;
        if (tevrix_create_device_information(&info) != TEVRIX_ERROR_NONE) {
            std::_Exit(2);
        }
        tevrix_enable_logging(false);
        tevrix_enable_logging(true);
    });
    EXPECT_TRUE(run.exitedCleanly);
    EXPECT_EQ(run.output, "");
}

} // namespace
