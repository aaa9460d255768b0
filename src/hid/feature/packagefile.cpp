#include "hid/feature/packagefile.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tvx::devices::tevrix::hid::feature {

namespace {

#if defined(_WIN32)
using FileStatus = struct _stat64;
int statusOf(const char *path, FileStatus &status) { return _stat64(path, &status); }
int openForReading(const char *path) { return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int statusOf(int descriptor, FileStatus &status) { return _fstat64(descriptor, &status); }
bool isRegular(const FileStatus &status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }
bool isDirectory(const FileStatus &status) { return (status.st_mode & _S_IFMT) == _S_IFDIR; }
bool seekToStart(int descriptor) { return _lseeki64(descriptor, 0, SEEK_SET) >= 0; }
void closeDescriptor(int descriptor) { _close(descriptor); }
#else
using FileStatus = struct stat;
int statusOf(const char *path, FileStatus &status) { return stat(path, &status); }
// Not blocking, should the entry have become a FIFO since it was looked at
// (an open would wait for a writer); not a controlling terminal either.
int openForReading(const char *path) { return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }
int statusOf(int descriptor, FileStatus &status) { return fstat(descriptor, &status); }
bool isRegular(const FileStatus &status) { return S_ISREG(status.st_mode); }
bool isDirectory(const FileStatus &status) { return S_ISDIR(status.st_mode); }
bool seekToStart(int descriptor) { return lseek(descriptor, 0, SEEK_SET) >= 0; }
void closeDescriptor(int descriptor) { close(descriptor); }
#endif

bool sameEntry(const FileStatus &a, const FileStatus &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string messageOf(int error) { return std::generic_category().message(error); }

constexpr char NOT_A_REGULAR_FILE[] = "not a regular file";
constexpr char REPLACED[] = "replaced while it was opened";

} // namespace

PackageFile::PackageFile(const std::string &path) : m_path(path)
{
    // Looked at before anything is opened: opening a device may act on it
    // (a watchdog starts, a tape rewinds when closed, a serial line's control
    // lines change), without O_NONBLOCK helping.
    FileStatus named{};
    if (statusOf(path.c_str(), named) != 0) {
        m_error = messageOf(errno);
        m_refused = true;
        return;
    }
    if (isDirectory(named)) {
        m_error = messageOf(EISDIR);
        return;
    }
    if (!isRegular(named)) {
        m_error = NOT_A_REGULAR_FILE;
        m_refused = true;
        return;
    }
    const int descriptor = openForReading(path.c_str());
    if (descriptor < 0) {
        // A file that cannot be opened (no permission, say) is there all the
        // same; its reads fail with the reason.
        m_error = messageOf(errno);
        return;
    }
    // Only the file looked at is kept: whatever took its place in between
    // (a FIFO, a device, another file) is refused.
    FileStatus opened{};
    if (statusOf(descriptor, opened) != 0) {
        m_error = messageOf(errno);
        m_refused = true;
    } else if (!isRegular(opened)) {
        m_error = NOT_A_REGULAR_FILE;
        m_refused = true;
    } else if (!sameEntry(named, opened)) {
        m_error = REPLACED;
        m_refused = true;
    } else {
        m_descriptor = descriptor;
        return;
    }
    closeDescriptor(descriptor);
}

PackageFile::~PackageFile()
{
    if (m_descriptor >= 0) {
        closeDescriptor(m_descriptor);
    }
}

int PackageFile::rewound(std::string &reason) const
{
    if (m_descriptor < 0) {
        reason = m_error;
        return -1;
    }
    if (!seekToStart(m_descriptor)) {
        reason = messageOf(errno);
        return -1;
    }
    return m_descriptor;
}

} // namespace tvx::devices::tevrix::hid::feature
