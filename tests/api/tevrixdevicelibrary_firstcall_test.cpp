// Calls that must work as the first of a process. Nothing in this executable's
// own process reaches the process object or hidapi: what needs them runs in a
// forked child, which starts from the same untouched library.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fakehid.h"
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

// The text between two marker lines the child printed ("" for the start or
// the end of the output); a missing marker gives a text that says so.
std::string between(const std::string &output, const std::string &from, const std::string &to)
{
    std::size_t start = 0;
    if (!from.empty()) {
        const std::size_t at = output.find(from + "\n");
        if (at == std::string::npos) {
            return "no marker " + from;
        }
        start = at + from.size() + 1;
    }
    std::size_t end = output.size();
    if (!to.empty()) {
        end = output.find(to + "\n", start);
        if (end == std::string::npos) {
            return "no marker " + to;
        }
    }
    return output.substr(start, end - start);
}

void mark(const char *marker)
{
    std::fputs(marker, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

std::size_t occurrences(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// hidapi's initialisation fails once before the count and once before the
// enumeration, and logs each time. The count, like the version, leaves the
// process object unbuilt, so its line goes straight to the default printer;
// the enumeration builds the process object, whose logging is off.
TEST(FirstCalls, CountAndVersionLeaveTheProcessObjectUnbuilt)
{
    const ChildRun run = runInChild([] {
        tvx_fakehid_reset();
        tvx_fakehid_attach("dorv96", "F1");
        tvx_fakehid_fail_init(1);
        int major = 0, minor = 0, patch = 0;
        tevrix_library_version(&major, &minor, &patch);
        if (tevrix_available_devices_count() != 1) {
            std::_Exit(2);
        }
        mark("<listing>");
        tvx_fakehid_fail_init(1);
        tevrix_device_t *devices = nullptr;
        int count = 0;
        tevrix_available_devices(&devices, &count);
        if (count != 1 || std::string(devices[0].serial_number) != "F1") {
            std::_Exit(3);
        }
    });
    ASSERT_TRUE(run.exitedCleanly) << run.output;
    const std::string counting = between(run.output, "", "<listing>");
    EXPECT_EQ(occurrences(counting, "tvx.devices.tevrix.hiddevice: Initialising hidapi failed"), 1u) << run.output;
    EXPECT_EQ(between(run.output, "<listing>", ""), "");
}

// A failed open logs; the lines print only while logging is on.
TEST(LoggingSwitch, AFailedOpenPrintsOnlyWhileLoggingIsOn)
{
    const ChildRun run = runInChild([] {
        tvx_fakehid_reset();
        tvx_fakehid_set_api_version(tvx_fakehid_attach("dorv96", "N1"), 4);
        tevrix_device_t *devices = nullptr;
        int count = 0;
        tevrix_available_devices(&devices, &count);
        if (count != 1) {
            std::_Exit(2);
        }
        const std::string serial = devices[0].serial_number;
        tevrix_device_t description = devices[0];
        description.serial_number = serial.c_str();
        const auto openRefused = [&description] {
            uint32_t handle = 1;
            return tevrix_open_device(&description, &handle) == TEVRIX_ERROR_DEVICE_API_TOO_NEW && handle == 0;
        };
        if (!openRefused()) {
            std::_Exit(3);
        }
        mark("<on>");
        tevrix_enable_logging(true);
        if (!openRefused()) {
            std::_Exit(4);
        }
        tevrix_enable_logging(false);
        mark("<off>");
        if (!openRefused()) {
            std::_Exit(5);
        }
    });
    ASSERT_TRUE(run.exitedCleanly) << run.output;
    EXPECT_EQ(between(run.output, "", "<on>"), "");
    const std::string on = between(run.output, "<on>", "<off>");
    EXPECT_NE(on.find("tvx.devices.tevrix.hiddevice: Waiting for device..."), std::string::npos) << on;
    EXPECT_EQ(occurrences(on, "tvx.devices.tevrix.hiddevice: Opening the device failed because the api of the "
                              "device is too new.\n"),
              1u)
        << on;
    EXPECT_EQ(between(run.output, "<off>", ""), "");
}

} // namespace
