// Loads the shipped library, leaves records and an open device with it and
// unloads it. Once it is unloaded nothing refers to what it still held, so the
// sanitizer build's leak check reports any record the unload did not free.
// The hidapi double is linked in, so the library loads it as its hidapi.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "childprogram.h"
#include "fakehid.h"
#include "stillloaded.h"
#include "tevrixdevicelibrary.h"
#include "threadsanitizer.h"
#include "waitingchild.h"

namespace {

class Library {
public:
    explicit Library(const char *file = TVX_LIBRARY_FILE) : m_handle(dlopen(file, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() { unload(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    bool loaded() const { return m_handle != nullptr; }

    template <typename Function>
    Function *function(const char *name) const
    {
        return reinterpret_cast<Function *>(dlsym(m_handle, name));
    }

    void unload()
    {
        if (m_handle != nullptr) {
            dlclose(m_handle);
            m_handle = nullptr;
        }
    }

private:
    void *m_handle;
};

#define TVX_FUNCTION(library, name) (library).function<decltype(name)>(#name)

using tvx::test::stillLoaded;

// Records of a few kinds, among them every kind of backing (array, rows,
// nested module storage, texts), all left to the library.
void leaveRecords(const Library &library)
{
    auto *const createStatus = TVX_FUNCTION(library, tevrix_create_device_status);
    auto *const createConfig = TVX_FUNCTION(library, tevrix_create_ovra96_multiple_measurement_config);
    auto *const createRows = TVX_FUNCTION(library, tevrix_create_ovra96_multiple_measurement_result);
    auto *const createModules = TVX_FUNCTION(library, tevrix_create_ovra96_modules);
    auto *const createInfo = TVX_FUNCTION(library, tevrix_create_device_information);
    auto *const enableLogging = TVX_FUNCTION(library, tevrix_enable_logging);
    ASSERT_TRUE(createStatus && createConfig && createRows && createModules && createInfo && enableLogging);

    tevrix_device_state *status = nullptr;
    tevrix_ovra96_multiple_measurement_config_t *config = nullptr;
    tevrix_ovra96_multiple_measurement_result_t *rows = nullptr;
    tevrix_ovra96_modules_t *modules = nullptr;
    tevrix_device_info_t *info = nullptr;
    EXPECT_EQ(createStatus(&status), TEVRIX_ERROR_NONE);
    EXPECT_EQ(createConfig(&config, 8), TEVRIX_ERROR_NONE);
    EXPECT_EQ(createRows(&rows), TEVRIX_ERROR_NONE);
    EXPECT_EQ(createModules(&modules), TEVRIX_ERROR_NONE);
    EXPECT_EQ(createInfo(&info), TEVRIX_ERROR_NONE);
    enableLogging(true);
}

TEST(Unload, FreesTheRecordsStillHeldAndLoadsAgainAfresh)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Library library;
        ASSERT_TRUE(library.loaded()) << dlerror();
        leaveRecords(library);
        library.unload();
        EXPECT_FALSE(stillLoaded()) << "the library stayed loaded, so nothing was unloaded";
    }
}

// The device still open is closed by the unload: the reader's handle is
// released and the device's threads have ended before the library's code
// goes (one still running would crash the program).
TEST(Unload, ClosesTheDevicesStillOpen)
{
    tvx_fakehid_reset();
    tvx_fakehid_attach("dorv96", "U1");
    Library library;
    ASSERT_TRUE(library.loaded()) << dlerror();
    auto *const list = TVX_FUNCTION(library, tevrix_available_devices);
    auto *const openDevice = TVX_FUNCTION(library, tevrix_open_device);
    auto *const isOpen = TVX_FUNCTION(library, tevrix_device_open);
    ASSERT_TRUE(list && openDevice && isOpen);
    tevrix_device_t *devices = nullptr;
    int count = 0;
    list(&devices, &count); // left to the library too
    ASSERT_EQ(count, 1);
    uint32_t handle = 0;
    ASSERT_EQ(openDevice(&devices[0], &handle), TEVRIX_ERROR_NONE);
    ASSERT_TRUE(isOpen(handle));

    library.unload();
    EXPECT_FALSE(stillLoaded());
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    EXPECT_EQ(stats.opens, 1u);
    EXPECT_EQ(stats.open_handles, 0u);
    EXPECT_EQ(tvx_fakehid_misuse(), 0u);
    tvx_fakehid_reset();
}

// A second copy of the library, loaded from another directory beside the
// program's own (as a plugin may bring its own) and unloaded again: the two
// share one core, and the program's own library goes on listing, opening
// and reading its readers.
TEST(Unload, ASecondCopyUnloadedLeavesTheFirstWorking)
{
    tvx_fakehid_reset();
    tvx_fakehid_attach("dorv96", "U2");
    tvx_fakehid_attach("sivo96", "U3");
    Library library;
    ASSERT_TRUE(library.loaded()) << dlerror();
    auto *const list = TVX_FUNCTION(library, tevrix_available_devices);
    auto *const openDevice = TVX_FUNCTION(library, tevrix_open_device);
    auto *const temperature = TVX_FUNCTION(library, tevrix_get_device_temperature);
    ASSERT_TRUE(list && openDevice && temperature);
    tevrix_device_t *devices = nullptr;
    int count = 0;
    list(&devices, &count);
    ASSERT_EQ(count, 2);
    uint32_t first = 0;
    ASSERT_EQ(openDevice(&devices[0], &first), TEVRIX_ERROR_NONE);

    const std::filesystem::path directory =
        std::filesystem::path(::testing::TempDir()) / ("tvx_second_copy_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const std::filesystem::path copy = directory / std::filesystem::path(TVX_LIBRARY_FILE).filename();
    std::filesystem::copy_file(TVX_LIBRARY_FILE, copy, std::filesystem::copy_options::overwrite_existing);
    {
        Library second(copy.c_str());
        ASSERT_TRUE(second.loaded()) << dlerror();
        int major = 0;
        int minor = 0;
        int patch = 0;
        TVX_FUNCTION(second, tevrix_library_version)(&major, &minor, &patch);
        EXPECT_EQ(major, TEVRIX_VERSION_MAJOR);
    }
    std::filesystem::remove_all(directory);

    list(&devices, &count);
    ASSERT_EQ(count, 2) << "the program's library no longer lists its readers";
    uint32_t second = 0;
    EXPECT_EQ(openDevice(&devices[1], &second), TEVRIX_ERROR_NONE);
    for (const uint32_t handle : {first, second}) {
        float celsius = 0.0F;
        EXPECT_EQ(temperature(handle, &celsius), TEVRIX_ERROR_NONE) << "handle " << handle;
    }
    library.unload();
    EXPECT_FALSE(stillLoaded());
    tvx_fakehid_reset();
}

using tvx::test::ChildRun;
using tvx::test::exitStatusOf;

// Starts the child program in the mode (see tvx::test::startProgram).
pid_t startChild(const std::string &mode, int output, int errors, const std::vector<std::string> &extra = {})
{
    return tvx::test::startProgram(TVX_EXIT_CHILD, {mode}, output, errors, extra);
}

// One run of the child program, its environment with `extra` (see
// startChild); runs of different indices may go side by side.
ChildRun runChild(const std::string &mode, int index = 0, const std::vector<std::string> &extra = {})
{
    const std::string outputFile = ::testing::TempDir() + "tvx_exit_child_" + mode + "_" + std::to_string(getpid()) +
                                   "_" + std::to_string(index) + ".txt";
    return tvx::test::runProgram(TVX_EXIT_CHILD, {mode}, outputFile, extra);
}

// Runs of the child program, two at a time: much of a run is spent waiting
// on the library's own pauses, while more at once only cost more processor
// time.
std::vector<ChildRun> runChildren(const std::string &mode, int runs)
{
    constexpr int kAtOnce = 2;
    std::vector<ChildRun> results(static_cast<std::size_t>(runs));
    std::atomic<int> next{0};
    std::vector<std::thread> runners;
    for (int i = 0; i < kAtOnce; ++i) {
        runners.emplace_back([&] {
            for (int run = next++; run < runs; run = next++) {
                results[static_cast<std::size_t>(run)] = runChild(mode, run);
            }
        });
    }
    for (std::thread &runner : runners) {
        runner.join();
    }
    return results;
}

// A program that ends, by returning from main or by unloading the library,
// while another of its threads waits in a measurement the reader holds back:
// the waiting call is answered, nothing the library freed is touched after,
// and no line is printed with logging off (the sanitizer builds report to
// the same output).
TEST(Unload, EndsWhileACallWaitsOnAReader)
{
    for (const char *mode : {"exit", "unload"}) {
        SCOPED_TRACE(mode);
        const ChildRun run = runChild(mode);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, "");
    }
}

// Programs that end by returning from main in harder ways, or unload the
// library first; the child program checks, after the library's teardown,
// what each must leave:
//   heartbeat  the readers still connected heard the heartbeat switched off
//              before their transports closed, the one whose connection was
//              lost heard nothing;
//   calls      threads that keep calling while the library tears down crash
//              nothing, none answers 3 for its valid handle, and calls that
//              begin afterwards answer at once without touching what the
//              library freed;
//   stuck      a reader whose transport is stuck in a write holds the exit
//              no longer than the library's bound, and when the write fails
//              later in the exit, the device's threads log and let the reader
//              go without touching what the exit destroyed;
//   unloadstuck  the same stuck write, no call in flight, when the program
//              unloads the library: the library stays loaded for the device's
//              threads, which let the reader go once the write fails; loaded
//              again meanwhile, it answers every call as once the unload has
//              begun; once the write fails, the threads left behind finish
//              the teardown and end;
//   memstream  with logging on and standard output a memory stream (no file
//              descriptor), the library's lines reach the stream;
//   fork       30 children of fork calling into the library and then exit()
//              while 16 threads of the parent call (5 under
//              ThreadSanitizer): each call answers at once as refused, and
//              each child ends without waiting: with the parent's locks
//              copied held and none of its threads, a child touches nothing
//              of the library's. The child program tells a child that waits
//              (every thread asleep, no progress) from one only slow, as a
//              busy machine makes it;
//   firstcall  100 processes (3 under ThreadSanitizer) that fork in a loop
//              while another of their threads makes the first call, which
//              builds the library's process object: every child's call
//              answers at once and every child ends without waiting, also
//              one forked while the object was being built.
class Exit : public ::testing::TestWithParam<const char *> {};

// ThreadSanitizer's runtime sleeps a second in an exit while it knows of
// other threads, and a child of fork knows its parent's: asleep without
// progress, the child would pass for one that waits. The fork rows run
// without that sleep, with the options the run was given otherwise.
std::vector<std::string> withoutTheExitSleep()
{
    const char *const given = std::getenv("TSAN_OPTIONS");
    const std::string options = given != nullptr && *given != '\0' ? std::string(given) + ":" : std::string();
    return {"TSAN_OPTIONS=" + options + "atexit_sleep_ms=0"};
}

TEST_P(Exit, EndsEveryDeviceAndCall)
{
    const std::string mode = GetParam();
    const bool forks = mode == "fork" || mode == "firstcall";
    const ChildRun run = runChild(mode, 0, forks ? withoutTheExitSleep() : std::vector<std::string>());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
}

INSTANTIATE_TEST_SUITE_P(Unload, Exit,
                         ::testing::Values("heartbeat", "calls", "stuck", "unloadstuck", "memstream", "fork",
                                           "firstcall"),
                         [](const auto &param) { return std::string(param.param); });

// A core library of another version found first (LD_LIBRARY_PATH is
// searched before the library's run path, and another install's may be on
// it): loading the library fails, with a message that names the core and
// the version the library needs, and nothing of the other core is called.
TEST(Unload, RefusesACoreOfAnotherVersion)
{
    const ChildRun run = runChild("load", 0, {"LD_LIBRARY_PATH=" TVX_OTHER_CORE_DIR});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("libtevrix_device_library_core.so"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(TVX_CORE_VERSION_NODE), std::string::npos) << run.output;
}

// Programs that end, by returning from main (busy) or by a thread's exit()
// (busyexit), while three threads on a reader of every kind read its
// information (the label is parsed on the device's protocol thread), its
// values and its measurements: nothing a device thread uses is destroyed
// under it, and the sanitizer builds report nothing. The end meets the
// device threads at a different point in each run, hence TVX_BUSY_RUNS
// runs.
class Busy : public ::testing::TestWithParam<const char *> {};

TEST_P(Busy, EndsWithoutTouchingAnythingDestroyed)
{
    const std::vector<ChildRun> runs = runChildren(GetParam(), TVX_BUSY_RUNS);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].status, 0) << "run " << i;
        EXPECT_EQ(runs[i].output, "") << "run " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Unload, Busy, ::testing::Values("busy", "busyexit"),
                         [](const auto &param) { return std::string(param.param); });

// Runs the child program in the mode, its environment with `extra`, with its
// standard output and error a pipe that this process reads as fast as the
// child fills it, as a program piped into another, handing what it reads to
// `take` as it comes (an output too large to keep is looked at that way);
// the child's status, as ChildRun keeps it.
int runChildIntoAPipe(const std::string &mode, const std::vector<std::string> &extra,
                      const std::function<void(std::string_view)> &take)
{
    int output[2] = {-1, -1};
    if (pipe2(output, O_CLOEXEC) != 0) {
        take("no pipe");
        return -1;
    }
    const pid_t pid = startChild(mode, output[1], output[1], extra);
    close(output[1]);
    char buffer[65536];
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) {
            take(std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(output[0]);
    int raw = 0;
    return pid > 0 && waitpid(pid, &raw, 0) == pid ? exitStatusOf(raw) : -1;
}

// The same, keeping all the output.
ChildRun runChildIntoAPipe(const std::string &mode)
{
    ChildRun run;
    run.status = runChildIntoAPipe(mode, {}, [&run](std::string_view piece) { run.output.append(piece); });
    return run;
}

// The lines child's output, sorted: the program's own lines by number, the
// library's whole lines, and every line that is neither (a line cut by
// another, or the rest of one).
struct SortedOutput {
    std::map<int, int> program;
    int library = 0;
    // Of the library's lines, those that came between the program's first
    // and last.
    int libraryAmidst = 0;
    std::vector<std::string> other;
};

// A whole line of the library's.
const std::regex kLibraryLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} tvx\.devices\.tevrix\.hiddevice(\.devicelog)?: .*)");

// `programLine` matches the program's lines, its groups together their
// number.
SortedOutput sortLines(const std::string &output,
                       const std::regex &programLine = std::regex(R"(program line (\d{5}) of 20000)"))
{
    SortedOutput sorted;
    int libraryAfterLastProgramLine = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch number;
        if (std::regex_match(line, number, programLine)) {
            std::string key;
            for (std::size_t group = 1; group < number.size(); ++group) {
                key += number[group].str();
            }
            ++sorted.program[std::stoi(key)];
            // Counted only after a program line: none before the first.
            sorted.libraryAmidst += libraryAfterLastProgramLine;
            libraryAfterLastProgramLine = 0;
        } else if (std::regex_match(line, kLibraryLine)) {
            ++sorted.library;
            if (!sorted.program.empty()) {
                ++libraryAfterLastProgramLine;
            }
        } else {
            sorted.other.push_back(line);
        }
    }
    return sorted;
}

// The first of the lines, or nothing.
std::string firstOf(const std::vector<std::string> &lines) { return lines.empty() ? std::string() : lines.front(); }

// Each of the program's `lines` lines came out once and whole, every other
// line is a whole line of the library's, and at least `amidst` of those came
// between the program's.
void expectWholeLines(const SortedOutput &sorted, std::size_t lines, int amidst)
{
    EXPECT_EQ(sorted.program.size(), lines) << "of the program's lines came out whole";
    EXPECT_EQ(std::count_if(sorted.program.begin(), sorted.program.end(), [](const auto &n) { return n.second != 1; }),
              0)
        << "of the program's lines came out more than once";
    EXPECT_TRUE(sorted.other.empty()) << sorted.other.size() << " lines cut, the first: " << firstOf(sorted.other);
    EXPECT_GE(sorted.libraryAmidst, amidst) << "of " << sorted.library << " library lines came between the program's";
}

// Logging on while threads read values on two readers, the program prints
// 20,000 lines of its own through stdio, the library's lines coming between
// them, and returns from main; its standard output a file (fully buffered,
// flushed in blocks that end inside a line) and a pipe. Every one of the
// program's lines comes out once and whole, never cut by a line of the
// library's, and every line of the library's is whole.
class ProgramLines : public ::testing::TestWithParam<const char *> {};

TEST_P(ProgramLines, StayWholeBesideTheLibrarysLines)
{
    const ChildRun run = std::string(GetParam()) == "file" ? runChild("lines") : runChildIntoAPipe("lines");
    EXPECT_EQ(run.status, 0);
    // The library's lines did come between the program's: each pause of the
    // program's saw the library write to a reader, and log it.
    expectWholeLines(sortLines(run.output), 20000, 100);
}

INSTANTIATE_TEST_SUITE_P(Logging, ProgramLines, ::testing::Values("file", "pipe"),
                         [](const auto &param) { return std::string(param.param); });

// A run of the child program whose standard output is read slowly.
struct SlowRun {
    int status = -1;
    // Standard error, where the child tells when main returns and when the
    // library's teardown is over.
    std::string errors;
    // From main's return to the end of the process, and to the end of the
    // library's teardown; none when that did not come by the limit.
    std::optional<std::chrono::steady_clock::duration> exit;
    std::optional<std::chrono::steady_clock::duration> teardown;
};

// Reads what the descriptor holds now, without waiting.
std::string readAvailable(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Reads one line, or what there is of it, without waiting.
void readLine(int fd)
{
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
    }
}

// Runs the slowlog child with a standard output that takes one line per
// `perLine`, as a slow terminal does: a stream socket with the smallest
// buffer the system allows, read a line at a time. (A pipe frees room only a
// page at a time, and a page holds dozens of lines.) Once the child says
// that main returns, nothing more is read. A child not ended `limit` after
// that is ended.
SlowRun runWithSlowOutput(std::chrono::milliseconds perLine, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    SlowRun run;
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        run.errors = "no pipes";
        return run;
    }
    const int smallest = 1;
    setsockopt(output[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    const pid_t pid = startChild("slowlog", output[1], errors[1]);
    close(output[1]);
    close(errors[1]);
    fcntl(output[0], F_SETFL, O_NONBLOCK);
    fcntl(errors[0], F_SETFL, O_NONBLOCK);
    // When main returned; never until it told.
    constexpr auto kNever = Clock::time_point::max();
    auto returned = kNever;
    // Against a child that never gets as far as returning from main.
    auto endAt = Clock::now() + std::chrono::seconds(120);
    auto nextLine = Clock::now() + perLine;
    bool killed = false;
    for (int raw = 0; pid > 0;) {
        const auto now = Clock::now();
        if (returned == kNever && now >= nextLine) {
            readLine(output[0]);
            nextLine += perLine;
        }
        pollfd waiting{errors[0], POLLIN, 0};
        static_cast<void>(poll(&waiting, 1, 5));
        run.errors += readAvailable(errors[0]);
        if (returned == kNever && run.errors.find("returning\n") != std::string::npos) {
            returned = Clock::now();
            endAt = returned + limit;
        }
        if (returned != kNever && !run.teardown && run.errors.find("unloaded\n") != std::string::npos) {
            run.teardown = Clock::now() - returned;
        }
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            run.status = exitStatusOf(raw);
            if (returned != kNever && !killed) {
                run.exit = Clock::now() - returned;
            }
            break;
        }
        if (now > endAt) {
            kill(pid, SIGKILL);
            killed = true;
            endAt = kNever;
        }
    }
    close(output[0]);
    close(errors[0]);
    return run;
}

std::string seconds(const std::optional<std::chrono::steady_clock::duration> &duration)
{
    return duration ? std::to_string(std::chrono::duration<double>(*duration).count()) + " s" : "not seen";
}

// Logging on, standard output taking two seconds per line, threads reading
// values on four readers, and main returns: every device thread that logs is
// held up in a line, also those a device needs to be destroyed, and from
// then on the output takes nothing more. The library's teardown keeps to its
// bound all the same, giving up on what it cannot end by then, and the rest
// of the exit waits for none of the lines still held up: the child ends. One
// that waited for them would never end, which tells it from one that is only
// slow on a busy machine; such exits took 9 to 15 s before, while the output
// was still read, and the slower the output, the longer they took.
TEST(Unload, KeepsItsBoundWhileLinesWaitForASlowOutput)
{
    constexpr auto kPerLine = std::chrono::seconds(2);
    // Only against a child that never ends.
    constexpr auto kLimit = std::chrono::seconds(60);
    constexpr int kRuns = 3;
    std::vector<SlowRun> runs(kRuns);
    std::vector<std::thread> runners;
    for (SlowRun &run : runs) {
        runners.emplace_back([&run, kPerLine, kLimit] { run = runWithSlowOutput(kPerLine, kLimit); });
    }
    for (std::thread &runner : runners) {
        runner.join();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i) + ": teardown " + seconds(runs[i].teardown) + ", exit " +
                     seconds(runs[i].exit));
        EXPECT_TRUE(runs[i].exit) << "the exit waited for a line held up (ended after " << kLimit.count() << " s)";
        EXPECT_EQ(runs[i].status, 0);
        EXPECT_EQ(runs[i].errors, "returning\nunloaded\n");
    }
}

// A run of the child program whose standard output is a pipe of one page.
struct PipeRun {
    int status = -1;
    std::string output;
    std::string errors;
    // How much of the output had been read when the child was stopped, if it
    // was.
    std::optional<std::size_t> readBeforeStop;
};

// How a slow pipe is read: `chunk` bytes every `every`, until the child says
// on standard error that the library is unloaded; from then on 40 kB a
// second, unless it keeps its pace. Once the child says it is returning from
// main, nothing is read for `quietOnReturn`.
struct Pace {
    std::size_t chunk;
    std::chrono::milliseconds every;
    bool keptOnceUnloaded = false;
    std::chrono::milliseconds quietOnReturn{0};
    // Unless 0, the whole child is stopped (SIGSTOP) that long after its
    // start, for `stopFor`, as a busy machine may leave a process without a
    // processor; the pipe is read on meanwhile. Such a child runs on one
    // processor, as on a busy machine, where its threads that the end of
    // the stop wakes do not all run at once.
    std::chrono::milliseconds stopAt{0};
    std::chrono::milliseconds stopFor{0};
    // Once the child says "threads paused" on standard error, it is sent
    // SIGUSR1 as soon as a whole line of the library's has been read after
    // the line that was being read then.
    bool goAheadOnALibraryLine = false;
    // The pipe keeps the system's size (64 KiB) instead of one page.
    bool systemsPipeSize = false;
};

// Tells when a whole line of the library's has been read, past a point of
// the output, looking at each line once.
class LibraryLineWatch {
public:
    void startAt(const std::string &output)
    {
        const std::size_t lineEnd = output.rfind('\n');
        m_next = lineEnd == std::string::npos ? 0 : lineEnd + 1;
        m_started = true;
    }

    bool started() const { return m_started; }

    bool seen(const std::string &output)
    {
        for (std::size_t end = 0; m_started && !m_seen && (end = output.find('\n', m_next)) != std::string::npos;
             m_next = end + 1) {
            m_seen = std::regex_match(output.begin() + static_cast<std::ptrdiff_t>(m_next),
                                      output.begin() + static_cast<std::ptrdiff_t>(end), kLibraryLine);
        }
        return m_seen;
    }

private:
    bool m_started = false;
    bool m_seen = false;
    std::size_t m_next = 0;
};

// Starts the child as startChild does, on one processor only: the one this
// thread runs on, which the child's threads inherit from it.
pid_t startChildOnOneProcessor(const std::string &mode, int output, int errors,
                               const std::vector<std::string> &extra)
{
    cpu_set_t all;
    cpu_set_t one;
    CPU_ZERO(&one);
    const int processor = sched_getcpu();
    if (processor < 0 || sched_getaffinity(0, sizeof all, &all) != 0) {
        return -1;
    }
    CPU_SET(processor, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        return -1;
    }
    const pid_t pid = startChild(mode, output, errors, extra);
    sched_setaffinity(0, sizeof all, &all);
    return pid;
}

// How often a slow pipe is looked at.
constexpr std::chrono::milliseconds kTick{10};

// Runs the child with a standard output, a pipe of one page (unless the pace
// keeps the system's size), read at that pace: what the child's exit writes
// next, at once, still meets a full pipe. A child not ended by `limit` is
// ended.
PipeRun runWithSlowPipe(const std::string &mode, Pace pace, std::chrono::seconds limit,
                        const std::vector<std::string> &extra = {})
{
    using Clock = std::chrono::steady_clock;
    constexpr std::size_t kPerTickOnceUnloaded = 400;
    PipeRun run;
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (pipe2(output, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        run.errors = "no pipes";
        return run;
    }
    if (!pace.systemsPipeSize) {
        fcntl(output[0], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE)));
    }
    const pid_t pid = (pace.stopAt.count() != 0 ? startChildOnOneProcessor : startChild)(mode, output[1], errors[1],
                                                                                           extra);
    close(output[1]);
    close(errors[1]);
    fcntl(output[0], F_SETFL, O_NONBLOCK);
    fcntl(errors[0], F_SETFL, O_NONBLOCK);
    const auto started = Clock::now();
    const auto endAt = started + limit;
    auto nextRead = started + pace.every;
    // When a stopped child is let go on; never while none is stopped.
    auto continueAt = Clock::time_point::max();
    bool returned = false;
    LibraryLineWatch libraryLine;
    bool wentAhead = false;
    std::vector<char> buffer(std::max(pace.chunk, kPerTickOnceUnloaded));
    for (int raw = 0; pid > 0;) {
        if (!returned && run.errors.find("returning") != std::string::npos) {
            returned = true;
            nextRead = std::max(nextRead, Clock::now() + pace.quietOnReturn);
        }
        const bool faster = !pace.keptOnceUnloaded && run.errors.find("unloaded\n") != std::string::npos;
        std::size_t take = 0;
        if (faster) {
            take = kPerTickOnceUnloaded;
        } else if (Clock::now() >= nextRead) {
            take = pace.chunk;
            nextRead += pace.every;
        }
        const ssize_t n = take == 0 ? 0 : read(output[0], buffer.data(), take);
        run.output.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        pollfd waiting{errors[0], POLLIN, 0};
        static_cast<void>(poll(&waiting, 1, static_cast<int>(kTick.count())));
        run.errors += readAvailable(errors[0]);
        if (pace.goAheadOnALibraryLine && !libraryLine.started() &&
            run.errors.find("threads paused\n") != std::string::npos) {
            libraryLine.startAt(run.output);
        }
        if (!wentAhead && libraryLine.seen(run.output)) {
            wentAhead = kill(pid, SIGUSR1) == 0;
        }
        if (pace.stopAt.count() != 0 && !run.readBeforeStop && Clock::now() >= started + pace.stopAt &&
            kill(pid, SIGSTOP) == 0) {
            run.readBeforeStop = run.output.size();
            continueAt = Clock::now() + pace.stopFor;
        }
        if (Clock::now() >= continueAt) {
            kill(pid, SIGCONT);
            continueAt = Clock::time_point::max();
        }
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            run.status = exitStatusOf(raw);
            run.output += readAvailable(output[0]);
            break;
        }
        if (Clock::now() > endAt) {
            kill(pid, SIGKILL);
        }
    }
    close(output[0]);
    close(errors[0]);
    return run;
}

// Logging on, standard output a pipe that takes 400 bytes a second, threads
// reading values on four readers, and main returns with 375 lines of the
// program's own waiting in stdio's buffer: the library's teardown gives up on
// the device threads held up in their lines, and every line of the
// program's comes out once, by the exit's flush, whole.
TEST(Unload, WritesWhatTheProgramBufferedOnce)
{
    constexpr int kRuns = 2;
    std::vector<PipeRun> runs(kRuns);
    std::vector<std::thread> runners;
    for (PipeRun &run : runs) {
        runners.emplace_back([&run] { run = runWithSlowPipe("buffered", {4, kTick}, std::chrono::seconds(60)); });
    }
    for (std::thread &runner : runners) {
        runner.join();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(runs[i].status, 0);
        EXPECT_EQ(runs[i].errors, "returning\nunloaded\n");
        std::map<std::string, int> seen;
        std::istringstream lines(runs[i].output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("out ", 0) == 0) {
                ++seen[line];
            }
        }
        int missing = 0;
        int repeated = 0;
        for (int n = 1; n <= 375; ++n) {
            char expected[16];
            std::snprintf(expected, sizeof expected, "out %03d", n);
            const int times = seen[expected];
            missing += times == 0 ? 1 : 0;
            repeated += times > 1 ? 1 : 0;
        }
        EXPECT_EQ(missing, 0) << "of the program's 375 lines";
        EXPECT_EQ(repeated, 0) << "of the program's 375 lines";
        EXPECT_EQ(seen.size(), 375u) << "lines of the program's broken up";
    }
}

// Five readers open, logging on, standard output a pipe that takes 2000
// bytes a second and is full; the threads that called have been joined, and
// the program unloads the library. The teardown gives up on the device
// threads held up in their lines; the library stays loaded for them, so
// they go on, let their readers go, and the program ends well.
TEST(Unload, StaysLoadedForTheThreadsItGaveUpOn)
{
    const PipeRun run = runWithSlowPipe("unloadlog", {20, kTick}, std::chrono::seconds(90));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "unloaded\n");
}

// Logging on while threads read values on two readers, the program gives
// stdout a buffer of 8 KiB and of 64 KiB with setvbuf, fills it with lines of
// its own and returns from main, while stdout, a pipe of one page full of
// the library's lines, takes 4 KiB every 1.5 s and every 0.2 s; the exit
// flushes the buffer. Every one of the program's lines comes out once and
// whole: no thread of the library's writes that buffer while the exit does.
// In the last row the pipe takes nothing for 2.5 s once main returns, so
// that the library's teardown gives up on the device threads held up in
// their lines before the exit's flush.
struct BigBufferRow {
    const char *name;
    int size;
    Pace pace;
};

class BigBuffer : public ::testing::TestWithParam<BigBufferRow> {};

TEST_P(BigBuffer, EveryProgramLineComesOutOnceAndWhole)
{
    const BigBufferRow &row = GetParam();
    const PipeRun run = runWithSlowPipe("bigbuffer", row.pace, std::chrono::seconds(90),
                                        {"TVX_STDOUT_BUFFER=" + std::to_string(row.size)});
    EXPECT_EQ(run.status, 0);
    int lines = 0;
    ASSERT_EQ(std::sscanf(run.errors.c_str(), "returning %d\n", &lines), 1) << run.errors;
    EXPECT_NE(run.errors.find("\nunloaded\n"), std::string::npos) << run.errors;
    const SortedOutput sorted = sortLines(run.output, std::regex(R"(program line (\d{5}))"));
    EXPECT_GT(lines, row.size / 64) << "the program's lines did not fill its buffer";
    int missing = 0;
    for (int n = 1; n <= lines; ++n) {
        missing += sorted.program.count(n) == 0 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0) << "of the program's " << lines << " lines";
    EXPECT_EQ(std::count_if(sorted.program.begin(), sorted.program.end(), [](const auto &n) { return n.second != 1; }),
              0)
        << "of the program's " << lines << " lines came out more than once";
    EXPECT_TRUE(sorted.other.empty()) << sorted.other.size() << " lines cut, the first: " << firstOf(sorted.other);
}

using std::chrono_literals::operator""ms;

INSTANTIATE_TEST_SUITE_P(Logging, BigBuffer,
                         ::testing::Values(BigBufferRow{"8KiB", 8192, {4096, 1500ms, true}},
                                           BigBufferRow{"64KiB", 65536, {4096, 200ms, true}},
                                           BigBufferRow{"8KiBTeardownGivesUp", 8192, {4096, 1500ms, true, 2500ms}}),
                         [](const auto &param) { return std::string(param.param.name); });

// Logging on while threads read values on two readers, the program prints
// 5,000 lines as fast as stdio takes them into a pipe of one page that is
// read 4 KiB every 30 ms, with stdio's default buffer and with one of 8 KiB,
// pausing after every 500 until a line of the library's was placed: stdio's
// writes of the buffer wait for room while they hold stdout's lock, and the
// library's lines wait for them. Every line, the program's and the
// library's, comes out whole, and each of the program's once. In the last
// row the whole program, on one processor, is stopped for 2 s, 1 s after its
// start, while the pipe is read on: when it goes on, a line of the
// library's finds the program's write, which waits for room, where it was
// 2 s before.
struct SlowPipeRow {
    const char *name;
    int size; // of stdout's buffer; 0: stdio's own
    bool stopped;
};

class SlowPipe : public ::testing::TestWithParam<SlowPipeRow> {};

TEST_P(SlowPipe, LinesStayWholeWhileStdioWaitsForRoom)
{
    const SlowPipeRow &row = GetParam();
    std::vector<std::string> extra;
    if (row.size != 0) {
        extra.push_back("TVX_STDOUT_BUFFER=" + std::to_string(row.size));
    }
    Pace pace{4096, 30ms, true};
    if (row.stopped) {
        pace.stopAt = 1000ms;
        pace.stopFor = 2000ms;
    }
    const PipeRun run = runWithSlowPipe("slowpipe", pace, std::chrono::seconds(90), extra);
    EXPECT_EQ(run.status, 0) << run.errors;
    expectWholeLines(sortLines(run.output, std::regex(R"(program line (\d{5}))")), 5000, 1);
    if (row.stopped) {
        ASSERT_TRUE(run.readBeforeStop) << "the program was never stopped";
        EXPECT_GT(run.output.find("program line 05000"), *run.readBeforeStop)
            << "the program's last line came out before it was stopped";
    }
}

INSTANTIATE_TEST_SUITE_P(Logging, SlowPipe,
                         ::testing::Values(SlowPipeRow{"DefaultBuffer", 0, false}, SlowPipeRow{"8KiB", 8192, false},
                                           SlowPipeRow{"DefaultBufferStopped", 0, true}),
                         [](const auto &param) { return std::string(param.param.name); });

// Logging on while threads read values on two readers, four threads of the
// program's print 10,000 lines each as fast as stdio takes them into a pipe
// of one page read 4 KiB every 10 ms, every tenth in two pieces under
// stdout's lock, each pausing once half way until the library wrote to a
// reader again: the lock changes hands all the time, and the library's
// lines wait their turn. Such a program may keep them waiting to its end:
// at three quarters the four pause together until a line of the library's
// has been read, so that some come between the program's. Every line, the
// program's and the library's, comes out whole, and each of the program's
// once.
TEST(Logging, LinesOfPrintingThreadsStayWhole)
{
    Pace pace{4096, kTick, true};
    pace.goAheadOnALibraryLine = true;
    const PipeRun run = runWithSlowPipe("threads", pace, std::chrono::seconds(90));
    EXPECT_EQ(run.status, 0) << run.errors;
    expectWholeLines(sortLines(run.output, std::regex(R"(thread ([0-3]) (?:line|piece) (\d{5})(?:: end)?)")), 40000,
                     1);
}

// Logging on while four threads read a reader's temperature and three make
// a call that answers at once, the program forks in a loop on two threads
// for a few seconds, each child ending at once, while another thread prints
// lines of its own and one more flushes every stream in a loop (flush), or
// while a fork handler that the program registered before it loaded the
// library holds stdout's lock across each fork (handler). fork takes stdio's
// list of streams, fflush(NULL) that list and then stdout's lock, the
// handler stdout's lock: a thread of the library's that held stdout's lock
// while it waited for something one of them holds would stop them all for
// good, which the printer, keeping the library's lines waiting for stdout,
// and the calls, each placing them as it ends, bring on within a second or
// so. The program ends, forking to the last. One caught has those threads
// of its own that such a wait stops (named "w:...") all asleep, gaining no
// processor time, and fails a second later (waitingchild.h), whatever the
// library's threads and the calls still do; a slow one runs on.
class ForkLoop : public ::testing::TestWithParam<const char *> {};

TEST_P(ForkLoop, GoesOnWhileTheLibraryLogs)
{
#if TVX_UNDER_THREAD_SANITIZER
    // Its fork holds the runtime's own locks, which every atomic operation
    // of instrumented code takes, until the fork is done: a thread that holds
    // stdout's lock then waits for the fork, which waits for stdout's lock.
    GTEST_SKIP() << "ThreadSanitizer's fork waits on every thread that holds stdout's lock";
#endif
    const std::string errorsFile =
        ::testing::TempDir() + "tvx_exit_child_" + GetParam() + "_" + std::to_string(getpid()) + ".err";
    const int output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int errors = open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(output >= 0 && errors >= 0);
    const pid_t pid = startChild(GetParam(), output, errors);
    close(output);
    close(errors);
    ASSERT_GT(pid, 0);
    int status = -1;
    const tvx::test::ChildEnd end = tvx::test::awaitChild(pid, status, "w:");
    const std::string said = (std::ostringstream() << std::ifstream(errorsFile).rdbuf()).str();
    std::remove(errorsFile.c_str());
    EXPECT_TRUE(end == tvx::test::ChildEnd::Ended)
        << (end == tvx::test::ChildEnd::Waited ? "its threads that take part were all asleep without progress"
                                                : "it still ran after a minute, or was lost");
    EXPECT_EQ(status, 0) << said;
    int forks = 0;
    EXPECT_EQ(std::sscanf(said.c_str(), "forks %d", &forks), 1) << said;
    EXPECT_GT(forks, 0);
}

INSTANTIATE_TEST_SUITE_P(Logging, ForkLoop, ::testing::Values("forkflush", "forkhandler"),
                         [](const auto &param) { return std::string(param.param).substr(4); });

// A run of the child program with its standard output and error apart.
struct SeparateRun {
    int status = -1;
    std::string output;
    std::string errors;
};

// Reads the descriptor to its end; a terminal's end is EIO, once the child
// side is closed.
std::string readToTheEnd(int fd)
{
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    return text;
}

// Runs the child program with its standard output a file, or a terminal (the
// child side of a pseudo-terminal, in raw mode, read as fast as the child
// writes), and its standard error a file.
SeparateRun runChildApart(const std::string &mode, bool onATerminal, const std::vector<std::string> &extra = {})
{
    SeparateRun run;
    const std::string base = ::testing::TempDir() + "tvx_exit_child_" + mode + "_" + std::to_string(getpid());
    const std::string outputFile = base + ".out";
    const std::string errorsFile = base + ".err";
    const int errors = open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int output = -1;
    int terminal = -1;
    if (onATerminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal >= 0 && grantpt(terminal) == 0 && unlockpt(terminal) == 0) {
            output = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        termios raw{};
        if (output >= 0 && tcgetattr(output, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(output, TCSANOW, &raw);
        }
    } else {
        output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (output < 0 || errors < 0) {
        run.errors = "no output for the child";
        return run;
    }
    const pid_t pid = startChild(mode, output, errors, extra);
    close(output);
    close(errors);
    if (onATerminal) {
        run.output = readToTheEnd(terminal);
        close(terminal);
    }
    int raw = 0;
    if (pid > 0 && waitpid(pid, &raw, 0) == pid) {
        run.status = exitStatusOf(raw);
    }
    if (!onATerminal) {
        run.output = (std::ostringstream() << std::ifstream(outputFile).rdbuf()).str();
    }
    run.errors = (std::ostringstream() << std::ifstream(errorsFile).rdbuf()).str();
    std::remove(outputFile.c_str());
    std::remove(errorsFile.c_str());
    return run;
}

// How many lines of the output match each pattern, and the lines that match
// none of the patterns given nor the library's.
struct Matched {
    std::vector<int> counts;
    int library = 0;
    std::vector<std::string> other;
};

// Sorts the lines of an output as it comes, a piece at a time, into a
// Matched; a pattern tells a line of the program's (without its end).
class LineSorter {
public:
    using Pattern = std::function<bool(std::string_view)>;

    explicit LineSorter(std::vector<Pattern> patterns) : m_patterns(std::move(patterns))
    {
        m_matched.counts.assign(m_patterns.size(), 0);
    }

    void take(std::string_view piece)
    {
        for (std::size_t end = 0; (end = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(end + 1)) {
            if (m_partial.empty()) {
                sortLine(piece.substr(0, end));
            } else {
                m_partial.append(piece.substr(0, end));
                sortLine(m_partial);
                m_partial.clear();
            }
        }
        m_partial.append(piece);
    }

    // What follows the last line's end is a line too.
    Matched end()
    {
        if (!m_partial.empty()) {
            sortLine(m_partial);
            m_partial.clear();
        }
        return m_matched;
    }

private:
    void sortLine(std::string_view line)
    {
        const auto found = std::find_if(m_patterns.begin(), m_patterns.end(),
                                        [line](const Pattern &pattern) { return pattern(line); });
        if (found != m_patterns.end()) {
            ++m_matched.counts[static_cast<std::size_t>(found - m_patterns.begin())];
        } else if (std::regex_match(line.begin(), line.end(), kLibraryLine)) {
            ++m_matched.library;
        } else {
            m_matched.other.emplace_back(line);
        }
    }

    std::vector<Pattern> m_patterns;
    std::string m_partial;
    Matched m_matched;
};

Matched matchLines(const std::string &output, const std::vector<std::regex> &patterns)
{
    std::vector<LineSorter::Pattern> matchers;
    for (const std::regex &pattern : patterns) {
        matchers.emplace_back(
            [&pattern](std::string_view line) { return std::regex_match(line.begin(), line.end(), pattern); });
    }
    LineSorter sorter(std::move(matchers));
    sorter.take(output);
    return sorter.end();
}

// Logging on, the program prints lines in two pieces around a call into the
// library: reads of a temperature, 20 opens of a reader. With stdout a
// terminal (line buffered: what it holds is a line not yet ended), a file
// (fully buffered, written out in blocks that end inside a line) and a pipe
// of the system's size read 4 KiB every 30 ms (fully buffered, the library's lines
// waiting for room while the program's line is begun), no line is cut by
// one of the library's, also where the buffer wrote out the start of a line
// with its last block and holds only the rest.
struct AroundRow {
    const char *name;
    const char *output; // "terminal", "file" or "slowpipe"
    int reads;
};

class AroundACall : public ::testing::TestWithParam<AroundRow> {};

TEST_P(AroundACall, ProgramLinesStayWhole)
{
    const AroundRow &row = GetParam();
    const std::string output = row.output;
    const std::vector<std::string> extra{"TVX_READS=" + std::to_string(row.reads)};
    SeparateRun run;
    if (output == "slowpipe") {
        Pace pace{4096, 30ms, true};
        pace.systemsPipeSize = true;
        const PipeRun piped = runWithSlowPipe("around", pace, std::chrono::seconds(120), extra);
        run = {piped.status, piped.output, piped.errors};
    } else {
        run = runChildApart("around", output == "terminal", extra);
    }
    EXPECT_EQ(run.status, 0) << run.errors;
    std::size_t buffer = 0;
    ASSERT_EQ(std::sscanf(run.errors.c_str(), "stdout buffer %zu", &buffer), 1) << run.errors;
    ASSERT_GT(buffer, 0u);
    const Matched matched =
        matchLines(run.output, {std::regex(R"(reader A1 temperature: -?\d+\.\d)"), std::regex("open A2: rc 0")});
    const int lines = row.reads + 20;
    EXPECT_GE(matched.library, 2 * row.reads) << "the library's lines did not come between the pieces";
    EXPECT_EQ(lines - matched.counts[0] - matched.counts[1], 0)
        << "of " << lines << " lines cut; the first line that is no whole line: " << firstOf(matched.other);
}

INSTANTIATE_TEST_SUITE_P(Logging, AroundACall,
                         ::testing::Values(AroundRow{"terminal", "terminal", 200}, AroundRow{"file", "file", 200},
                                           AroundRow{"slowpipe", "slowpipe", 2000}),
                         [](const auto &param) { return std::string(param.param.name); });

// Logging on, the program holds stdout's lock (flockfile) across calls into
// the library, each between the two pieces of a line, and across one it
// waits for on another thread: the calls return (no line of the library's
// waits for that lock for good), and every line, the program's and the
// library's, comes out whole.
TEST(Logging, CallsReturnWhileTheProgramHoldsStdoutsLock)
{
    const ChildRun run = runChild("heldlock");
    EXPECT_EQ(run.status, 0) << run.output;
    const Matched matched = matchLines(run.output, {std::regex(R"(under lock [1-6]: -?\d+\.\d)")});
    EXPECT_EQ(matched.counts[0], 6);
    EXPECT_GE(matched.library, 5);
    EXPECT_TRUE(matched.other.empty()) << matched.other.size() << " lines cut, the first: " << firstOf(matched.other);
}

// Logging on only for each of two calls, stdout a file given a buffer of
// 64 KiB: the first call, a temperature read, is made with about 30 kB
// buffered, the second, a status read on another reader, with the buffer
// 300 bytes short of full, so that its lines find no room behind what the
// program printed. Every line a call logs comes after the line the program
// printed just before the call, and the first call's lines come before the
// second's; no line is cut.
TEST(Logging, LinesComeAfterWhatTheProgramPrintedBeforeTheCall)
{
    const SeparateRun run = runChildApart("order", false);
    EXPECT_EQ(run.status, 0) << run.errors;
    std::optional<int> beforeFirst;
    std::optional<int> beforeSecond;
    std::vector<int> temperatureLines;
    std::vector<int> statusLines;
    std::vector<std::string> other;
    const std::regex programLine(R"(program line \d{5})");
    std::istringstream lines(run.output);
    int at = 0;
    for (std::string line; std::getline(lines, line); ++at) {
        if (line == "M1 before call 1") {
            beforeFirst = at;
        } else if (line == "M3 before call 2") {
            beforeSecond = at;
        } else if (std::regex_match(line, kLibraryLine)) {
            if (line.find("0x310") != std::string::npos) {
                temperatureLines.push_back(at);
            } else if (line.find("0x300") != std::string::npos) {
                statusLines.push_back(at);
            }
        } else if (!std::regex_match(line, programLine)) {
            other.push_back(line);
        }
    }
    ASSERT_TRUE(beforeFirst && beforeSecond) << "a line printed before a call is missing";
    ASSERT_FALSE(temperatureLines.empty());
    ASSERT_FALSE(statusLines.empty());
    EXPECT_GT(temperatureLines.front(), *beforeFirst) << "the first call's line came before what preceded the call";
    EXPECT_GT(statusLines.front(), *beforeSecond) << "the second call's line came before what preceded the call";
    EXPECT_LT(temperatureLines.back(), statusLines.front()) << "the second call's line came before the first's";
    EXPECT_TRUE(other.empty()) << other.size() << " lines cut, the first: " << firstOf(other);
}

// Logging on, the program holds stdout's lock (flockfile) and prints
// "waiting ", then a dot every 100 ms until a temperature read it made on
// another thread has returned, then " done" and lets go; three times, with
// stdout a file and a pipe. The dots keep moving stdout's buffer while the
// lock is held: the call returns all the same (a minute ends the program),
// and every line, the program's and the library's, comes out whole.
class DotsUnderTheLock : public ::testing::TestWithParam<const char *> {};

TEST_P(DotsUnderTheLock, CallReturnsWhileTheProgramPrints)
{
    const ChildRun run = std::string(GetParam()) == "file" ? runChild("dots") : runChildIntoAPipe("dots");
    EXPECT_EQ(run.status, 0) << run.output;
    const Matched matched = matchLines(run.output, {std::regex(R"(waiting \.* done)")});
    EXPECT_EQ(matched.counts[0], 3);
    EXPECT_GE(matched.library, 3);
    EXPECT_TRUE(matched.other.empty()) << matched.other.size() << " lines cut, the first: " << firstOf(matched.other);
}

INSTANTIATE_TEST_SUITE_P(Logging, DotsUnderTheLock, ::testing::Values("file", "pipe"),
                         [](const auto &param) { return std::string(param.param); });

// The output without the library's whole lines, wherever they are: a
// stream whose locking the program took over may have them between two of
// the program's writes, inside one of its lines. How many there were.
struct WithoutLibraryLines {
    std::string rest;
    int library = 0;
};

WithoutLibraryLines takeOutLibraryLines(const std::string &output)
{
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    constexpr std::string_view kCategory = " tvx.devices.tevrix.hiddevice";
    constexpr std::size_t kStamp = sizeof "2024-01-01 00:00:00" - 1;
    WithoutLibraryLines result;
    std::size_t from = 0;
    for (std::size_t at = output.find(kCategory); at != std::string::npos; at = output.find(kCategory, at + 1)) {
        const std::size_t end = output.find('\n', at);
        if (at < from + kStamp || end == std::string::npos ||
            !std::regex_match(output.begin() + static_cast<std::ptrdiff_t>(at - kStamp),
                              output.begin() + static_cast<std::ptrdiff_t>(at), stamp)) {
            continue;
        }
        result.rest.append(output, from, at - kStamp - from);
        from = end + 1;
        ++result.library;
    }
    result.rest.append(output, from);
    return result;
}

// Logging on while threads read values on two readers, the program takes
// stdout's locking on itself (__fsetlocking, FSETLOCKING_BYCALLER) and
// prints 200,000 numbered lines into a file, with fputs or a byte at a time
// with putc_unlocked; stdio's calls on it take no lock then, so nothing the
// library does under that lock keeps them off. Nothing crashes, and with
// the library's lines taken out, the output is the program's, every byte
// once and in order.
class OwnLocking : public ::testing::TestWithParam<const char *> {};

TEST_P(OwnLocking, TheProgramsBytesComeOutOnceAndInOrder)
{
    const ChildRun run = runChild("bycaller", 0, {std::string("TVX_PUT=") + GetParam()});
    EXPECT_EQ(run.status, 0) << "(128 + a signal: ended by it)";
    std::string expected;
    for (int line = 1; line <= 200000; ++line) {
        char text[16];
        std::snprintf(text, sizeof text, "line %06d\n", line);
        expected += text;
    }
    const WithoutLibraryLines program = takeOutLibraryLines(run.output);
    EXPECT_GE(program.library, 10) << "the library's lines did not come while the program printed";
    if (program.rest != expected) {
        const auto at = static_cast<std::size_t>(
            std::mismatch(program.rest.begin(), program.rest.end(), expected.begin(), expected.end()).first -
            program.rest.begin());
        const std::size_t from = at < 40 ? 0 : at - 40;
        ADD_FAILURE() << program.rest.size() << " bytes of the program's instead of " << expected.size()
                      << "; the first difference at byte " << at << ": \"" << program.rest.substr(from, 80)
                      << "\" where \"" << expected.substr(from, 80) << "\" was due";
    }
}

INSTANTIATE_TEST_SUITE_P(Logging, OwnLocking, ::testing::Values("fputs", "putc"),
                         [](const auto &param) { return std::string(param.param); });

// Logging on while threads read values on two readers, the program holds
// stdout's lock across a temperature read and, still holding it, writes a
// line of 20,000 bytes with one fwrite, which stdio writes out in pieces, and
// flushes it; 300 times, into a file. No line of the library's comes inside
// one of those lines: every line is whole.
TEST(Logging, NoLineComesInsideALongLineWrittenAfterACallUnderTheLock)
{
    const ChildRun run = runChild("wideline");
    EXPECT_EQ(run.status, 0) << run.output.substr(0, 1000);
    LineSorter sorter({[](std::string_view line) {
        const std::string_view x = line.size() == 19999 ? line.substr(9) : std::string_view();
        return line.substr(0, 5) == "wide " && !x.empty() && x.find_first_not_of('x') == std::string_view::npos;
    }});
    sorter.take(run.output);
    const Matched matched = sorter.end();
    EXPECT_EQ(matched.counts[0], 300);
    EXPECT_GE(matched.library, 300);
    EXPECT_TRUE(matched.other.empty()) << matched.other.size() << " lines cut, the first begins: "
                                       << firstOf(matched.other).substr(0, 200);
}

// Logging on while threads read values on two readers, the program holds
// stdout's lock for 3 s, printing "piece A " and "piece B" and the line's end
// all along without a pause. Unbuffered, each piece is a write of its own
// and stdio's buffer never moves; stdout is a file, which always has room
// (a pipe that its reader lets fill keeps a line of the library's waiting,
// whatever the buffer does). Fully buffered with 4 KiB, stdout is a pipe
// read as fast as it fills, which keeps the output within bounds. Every
// line, the program's and the library's, comes out whole.
struct PiecesRow {
    const char *name;
    const char *buffer; // TVX_STDOUT_BUFFER
    bool intoAFile;
};

class PiecesUnderTheLock : public ::testing::TestWithParam<PiecesRow> {};

TEST_P(PiecesUnderTheLock, LinesStayWhole)
{
    const PiecesRow &row = GetParam();
    const std::vector<std::string> extra{std::string("TVX_STDOUT_BUFFER=") + row.buffer};
    LineSorter sorter({[](std::string_view line) { return line == "piece A piece B"; }});
    int status = -1;
    if (row.intoAFile) {
        const ChildRun run = runChild("pieces", 0, extra);
        status = run.status;
        sorter.take(run.output);
    } else {
        status = runChildIntoAPipe("pieces", extra, [&sorter](std::string_view piece) { sorter.take(piece); });
    }
    const Matched matched = sorter.end();
    EXPECT_EQ(status, 0) << firstOf(matched.other);
    EXPECT_GT(matched.counts[0], 0);
    EXPECT_GE(matched.library, 1);
    EXPECT_TRUE(matched.other.empty()) << matched.other.size() << " lines cut, the first: " << firstOf(matched.other);
}

INSTANTIATE_TEST_SUITE_P(Logging, PiecesUnderTheLock,
                         ::testing::Values(PiecesRow{"UnbufferedIntoAFile", "none", true},
                                           PiecesRow{"FullyBuffered4KiBIntoAPipe", "4096", false}),
                         [](const auto &param) { return std::string(param.param.name); });

// Logging on, the program times what it does with stdout's lock held and
// without, in turn: 15 temperature reads, each with the lock held across it
// or not (calls), and 5 unloads of the library each way, with a reader open
// and its lines flowing (unload). The medians with the lock held are no
// more than half a second above those without: neither a call nor the
// unload waits for the lock. Medians over rounds taken in turn, so that a
// machine slow throughout or stopped now and then makes no difference.
class UnderStdoutsLock : public ::testing::TestWithParam<const char *> {};

TEST_P(UnderStdoutsLock, TakesNoLongerThanWithout)
{
    const SeparateRun run = runChildApart(GetParam(), false);
    EXPECT_EQ(run.status, 0) << run.errors;
    double held = 0.0;
    double free = 0.0;
    ASSERT_EQ(std::sscanf(run.errors.c_str(), "held %lf free %lf", &held, &free), 2) << run.errors;
    EXPECT_LE(held, free + 0.5) << "median seconds with stdout's lock held " << held << ", without " << free;
}

INSTANTIATE_TEST_SUITE_P(Logging, UnderStdoutsLock, ::testing::Values("heldcalls", "heldunload"),
                         [](const auto &param) { return std::string(param.param).substr(4); });

} // namespace
