// Programs in which a session's restart of a 96-well absorbance reader waits
// for its turn behind another session's update whose reader never comes
// back (see tevrixdevicelibrary_turn_child.cpp): neither the end of the
// library nor a call on the waiting handle waits for that other session.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "packagegenerator.h"

namespace {

namespace fs = std::filesystem;

// What a run of the child program wrote on standard output and error, and
// its exit status (128 + the signal that ended it).
struct ChildRun {
    int status = -1;
    std::string output;
};

ChildRun runChild(const std::string &mode, const std::string &package)
{
    ChildRun run;
    const fs::path outputFile = fs::path(::testing::TempDir()) / ("tvx_turn_child_" + mode + "_" +
                                                                   std::to_string(getpid()) + ".txt");
    const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) {
        run.output = "the output file could not be made";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    std::string program = TVX_TURN_CHILD;
    std::string argument = mode;
    std::string path = package;
    char *const arguments[] = {program.data(), argument.data(), path.data(), nullptr};
    pid_t pid = -1;
    int raw = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environ) == 0 &&
        waitpid(pid, &raw, 0) == pid) {
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(output);
    std::ostringstream text;
    text << std::ifstream(outputFile).rdbuf();
    run.output = text.str();
    fs::remove(outputFile);
    return run;
}

class TurnWait : public ::testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite() { tvx::test::makePackage("ovra96", "direct", package()); }
    static void TearDownTestSuite() { fs::remove(package()); }

    static fs::path package()
    {
        return fs::path(::testing::TempDir()) / ("tvx_turn_ovra96_" + std::to_string(getpid()) + ".zip");
    }
};

// unload, exit: the library's end while B's open waits for its turn keeps
//   its bound and ends the open at once, with nothing more sent to B's
//   reader (no restart) nor to any other after the end;
// call: a value read on the handle whose update waits for its turn answers
//   at once, as one while the reader restarts.
TEST_P(TurnWait, KeepsNoOneWaitingForAnotherSession)
{
    const ChildRun run = runChild(GetParam(), package().string());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
}

INSTANTIATE_TEST_SUITE_P(Turn, TurnWait, ::testing::Values("unload", "exit", "call"),
                         [](const auto &param) { return std::string(param.param); });

} // namespace
