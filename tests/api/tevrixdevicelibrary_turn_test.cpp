// Programs in which a session's restart of a 96-well absorbance reader waits
// for its turn behind another session's update whose reader never comes
// back (see tevrixdevicelibrary_turn_child.cpp): neither the end of the
// library nor a call on the waiting handle waits for that other session.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "childprogram.h"
#include "packagegenerator.h"

namespace {

namespace fs = std::filesystem;

using tvx::test::ChildRun;

ChildRun runChild(const std::string &mode, const std::string &package)
{
    const fs::path outputFile = fs::path(::testing::TempDir()) / ("tvx_turn_child_" + mode + "_" +
                                                                   std::to_string(getpid()) + ".txt");
    return tvx::test::runProgram(TVX_TURN_CHILD, {mode, package}, outputFile.string());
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
