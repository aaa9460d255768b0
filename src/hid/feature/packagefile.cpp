#include "hid/feature/packagefile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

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
int openForReading(const char *path) { return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int statusOf(int descriptor, FileStatus &status) { return _fstat64(descriptor, &status); }
bool isRegular(const FileStatus &status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }
bool isDirectory(const FileStatus &status) { return (status.st_mode & _S_IFMT) == _S_IFDIR; }
bool seekToStart(int descriptor) { return _lseeki64(descriptor, 0, SEEK_SET) >= 0; }
void closeDescriptor(int descriptor) { _close(descriptor); }
#else
using FileStatus = struct stat;
// Not blocking: opening a FIFO would otherwise wait for a writer. Not a
// controlling terminal either, should the path name one.
int openForReading(const char *path) { return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }
int statusOf(int descriptor, FileStatus &status) { return fstat(descriptor, &status); }
bool isRegular(const FileStatus &status) { return S_ISREG(status.st_mode); }
bool isDirectory(const FileStatus &status) { return S_ISDIR(status.st_mode); }
bool seekToStart(int descriptor) { return lseek(descriptor, 0, SEEK_SET) >= 0; }
void closeDescriptor(int descriptor) { close(descriptor); }
#endif

std::string messageOf(int error) { return std::generic_category().message(error); }

constexpr char NOT_A_REGULAR_FILE[] = "not a regular file";

} // namespace

PackageFile::PackageFile(const std::string &path) : m_path(path)
{
    const int descriptor = openForReading(path.c_str());
    if (descriptor < 0) {
        const int openError = errno;
        // A file or directory that cannot be opened (no permission, say) is
        // there all the same; its reads fail with the reason. Anything else,
        // or an entry whose type cannot be told, names no package.
        std::error_code error;
        const auto type = std::filesystem::status(path, error).type();
        m_refused = error || (type != std::filesystem::file_type::regular &&
                              type != std::filesystem::file_type::directory);
        m_error = messageOf(openError);
        return;
    }
    FileStatus status{};
    if (statusOf(descriptor, status) != 0) {
        m_error = messageOf(errno);
        m_refused = true;
    } else if (isRegular(status)) {
        m_descriptor = descriptor;
        return;
    } else if (isDirectory(status)) {
        m_error = messageOf(EISDIR);
    } else {
        m_error = NOT_A_REGULAR_FILE;
        m_refused = true;
    }
    closeDescriptor(descriptor);
}

PackageFile::PackageFile(std::string name, int descriptor)
    : m_path(std::move(name)), m_descriptor(descriptor), m_refused(descriptor < 0)
{
    if (m_refused) {
        m_error = messageOf(EBADF);
    }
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
    if (!seekToStart(m_descriptor) && errno != ESPIPE) {
        reason = messageOf(errno);
        return -1;
    }
    return m_descriptor;
}

} // namespace tvx::devices::tevrix::hid::feature
