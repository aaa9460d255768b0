#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hid/feature/fwupdateprivate.h"
#include "hid/feature/packagefile.h"
#include "logcapture.h"
#include "updatefixtures.h"

using tvx::devices::tevrix::hid::feature::FwUpdatePrivate;
using tvx::devices::tevrix::hid::feature::PackageFile;
using tvx::test::bytesOf;

namespace {

TVX_PRINT_CASES_BY_NAME

struct PathCase {
    const char *name;
    // Puts something at the path and answers it.
    std::function<std::filesystem::path(const tvx::test::TempDir &)> make;
    bool refused;
    // The reason a read fails with; empty: the package is read.
    std::string reason;
};

class PackagePath : public testing::TestWithParam<PathCase> {};

// Opening waits for nothing, and keeps only a regular file open.
TEST_P(PackagePath, IsOpenedWithoutWaiting)
{
    const tvx::test::TempDir dir;
    const PackageFile package(GetParam().make(dir).string());
    EXPECT_EQ(package.refused(), GetParam().refused);
    std::string reason;
    const int descriptor = package.rewound(reason);
    EXPECT_EQ(descriptor >= 0, GetParam().reason.empty());
    EXPECT_EQ(reason, GetParam().reason);
}

std::filesystem::path regularFile(const tvx::test::TempDir &dir)
{
    tvx::test::writeZip(dir / "update.zip", {{"manifest.json", bytesOf("{}")}});
    return dir / "update.zip";
}

std::filesystem::path fifo(const tvx::test::TempDir &dir)
{
    EXPECT_EQ(mkfifo((dir / "update.zip").c_str(), 0600), 0);
    return dir / "update.zip";
}

std::filesystem::path socketFile(const tvx::test::TempDir &dir)
{
    tvx::test::putSocketFile(dir / "update.zip");
    return dir / "update.zip";
}

const PathCase kPaths[] = {
    {"RegularFile", regularFile, false, ""},
    // Passes, to fail when read: no package is read from a directory.
    {"Directory", [](const tvx::test::TempDir &dir) { return dir.path(); }, false, "Is a directory"},
    {"Nothing", [](const tvx::test::TempDir &dir) { return dir / "absent.zip"; }, true, "No such file or directory"},
    {"EmptyPath", [](const tvx::test::TempDir &) { return std::filesystem::path(); }, true,
     "No such file or directory"},
    {"FifoWithoutWriter", fifo, true, "not a regular file"},
    {"Socket", socketFile, true, "not a regular file"},
    {"Device", [](const tvx::test::TempDir &) { return std::filesystem::path("/dev/zero"); }, true,
     "not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(Table, PackagePath, testing::ValuesIn(kPaths), tvx::test::CaseName{});

// The entries of a directory that were opened while it was watched, in
// order; the kernel records an open before the open returns.
class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path &dir) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(m_fd, 0);
        EXPECT_GE(inotify_add_watch(m_fd, dir.c_str(), IN_OPEN), 0);
    }
    ~OpenWatch() { close(m_fd); }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;

    // The directory itself is named "".
    std::vector<std::string> opened() const
    {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t length; (length = read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                names.emplace_back(event->len > 0 ? event->name : "");
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    const int m_fd;
};

// Only a regular file is opened: a FIFO, a device or a socket found at the
// path is looked at and refused (opening a device can act on it), and a
// directory is not opened either. The FIFO stands for a device here, whose
// opens a test cannot watch: nothing else opens one in a test's own
// directory.
TEST(PackageFile, NothingButARegularFileIsOpened)
{
    const tvx::test::TempDir dir;
    tvx::test::writeZip(dir / "update.zip", {{"manifest.json", bytesOf("{}")}});
    ASSERT_EQ(mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.zip");
    const OpenWatch watch(dir.path());

    EXPECT_TRUE(PackageFile((dir / "fifo.zip").string()).refused());
    EXPECT_FALSE(PackageFile((dir / "folder.zip").string()).refused());
    EXPECT_FALSE(PackageFile((dir / "update.zip").string()).refused());
    EXPECT_EQ(watch.opened(), std::vector<std::string>{"update.zip"});
}

// Every pass reads the package from its first byte, through the descriptor
// opened at the start: what the path names later is never looked at.
TEST(PackageFile, EveryPassReadsWhatWasOpened)
{
    const tvx::test::TempDir dir;
    const auto path = dir / "update.zip";
    tvx::test::writeZip(path, {{"manifest.json", bytesOf("{\"version\": 1}")}, {"a.bin", bytesOf("alpha")}});
    const PackageFile package(path.string());

    std::filesystem::rename(path, dir / "moved.zip");
    tvx::test::writeZip(path, {{"manifest.json", bytesOf("{\"version\": 2}")}});
    EXPECT_EQ(FwUpdatePrivate::readZipFileContent(package, "manifest.json"), bytesOf("{\"version\": 1}"));
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(FwUpdatePrivate::readZipFileContent(package, "a.bin"), bytesOf("alpha"));
    EXPECT_EQ(FwUpdatePrivate::readZipFileContent(package, "manifest.json"), bytesOf("{\"version\": 1}"));
}

TEST(PackageFile, APackageWithoutDescriptorReadsAsDefective)
{
    const tvx::test::TempDir dir;
    tvx::test::LogCapture log;
    EXPECT_TRUE(FwUpdatePrivate::readZipFileContent(PackageFile(dir.path().string()), "manifest.json").empty());
    EXPECT_TRUE(log.contains("Archive defective: Is a directory"));
}

} // namespace
