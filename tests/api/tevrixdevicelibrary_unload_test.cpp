// Loads the shipped library, leaves records and an open device with it and
// unloads it. Once it is unloaded nothing refers to what it still held, so the
// sanitizer build's leak check reports any record the unload did not free.
// The hidapi double is linked in, so the library loads it as its hidapi.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fakehid.h"
#include "tevrixdevicelibrary.h"

namespace {

class Library {
public:
    Library() : m_handle(dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL)) {}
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

bool stillLoaded()
{
    void *const handle = dlopen(TVX_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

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

// What a run of the child program printed and how it ended.
struct ChildRun {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string output;
};

ChildRun runChild(const std::string &mode)
{
    const std::string outputFile =
        ::testing::TempDir() + "tvx_exit_child_" + mode + "_" + std::to_string(getpid()) + ".txt";
    const std::string command = std::string(TVX_EXIT_CHILD) + " " + mode + " >" + outputFile + " 2>&1";
    const int raw = std::system(command.c_str());
    ChildRun run;
    if (WIFEXITED(raw)) {
        run.status = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        run.status = 128 + WTERMSIG(raw);
    }
    std::ostringstream text;
    text << std::ifstream(outputFile).rdbuf();
    run.output = text.str();
    std::remove(outputFile.c_str());
    return run;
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

// Programs that end by returning from main in harder ways; the child program
// checks, after the library's teardown, what each must leave:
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
//              go without touching what the exit destroyed.
class Exit : public ::testing::TestWithParam<const char *> {};

TEST_P(Exit, EndsEveryDeviceAndCall)
{
    const ChildRun run = runChild(GetParam());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
}

INSTANTIATE_TEST_SUITE_P(Unload, Exit, ::testing::Values("heartbeat", "calls", "stuck"),
                         [](const auto &param) { return std::string(param.param); });

} // namespace
