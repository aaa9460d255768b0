#pragma once

#include <string>

namespace tvx::devices::tevrix::hid::feature {

// An update package, opened once by its path when the update starts. Every
// read of the update, a re-run's too, goes through the descriptor opened
// here, so whatever the path names later (another file, a FIFO put in its
// place) changes nothing, and no read can wait on a FIFO or a device: only
// a regular file is kept open.
//
// Threads: opened on the thread that starts an update; afterwards read on
// the device's protocol thread, one pass at a time. Shared by the update's
// continuations; the last one to let go closes it.
class PackageFile {
public:
    // Looks at what path names first and opens only a regular file, without
    // waiting: a FIFO, a socket, a device or a directory found there is never
    // opened, and whatever takes the file's place before the open is refused.
    explicit PackageFile(const std::string &path);
    ~PackageFile();
    PackageFile(const PackageFile &) = delete;
    PackageFile &operator=(const PackageFile &) = delete;

    const std::string &path() const { return m_path; }
    // Nothing is at the path, or something no package is read from: a FIFO,
    // a socket, a device, an entry whose type cannot be told, or one that
    // was replaced between the look and the open. A directory, or a file
    // that could not be opened, passes: reading it fails.
    bool refused() const { return m_refused; }

    // The descriptor, set back to the package's first byte for a new pass;
    // -1 when there is nothing to read, with the reason in `reason`.
    int rewound(std::string &reason) const;

private:
    std::string m_path;
    int m_descriptor = -1;
    bool m_refused = false;
    // Why there is no descriptor.
    std::string m_error;
};

} // namespace tvx::devices::tevrix::hid::feature
