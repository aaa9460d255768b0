// Feeds arbitrary bytes to the package reader as an update package: reads the
// manifest, then every image file it names (and one fixed name, so entries are
// read even when the manifest is damaged), and validates each.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "hid/feature/fwupdate.h"
#include "hid/feature/fwupdateprivate.h"
#include "hid/report/logging.h"

using tvx::devices::tevrix::hid::feature::FwUpdate;
using tvx::devices::tevrix::hid::feature::FwUpdatePrivate;

namespace {

// The reader takes a path: each input is written to one file of this process.
class PackageFile {
public:
    PackageFile()
    {
        const int fd = mkstemp(m_path.data());
        if (fd < 0) {
            std::abort();
        }
        close(fd);
    }
    ~PackageFile() { unlink(m_path.c_str()); }
    PackageFile(const PackageFile &) = delete;
    PackageFile &operator=(const PackageFile &) = delete;

    const std::string &write(const std::uint8_t *data, std::size_t size) const
    {
        std::FILE *file = std::fopen(m_path.c_str(), "wb");
        if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
            std::abort();
        }
        return m_path;
    }

private:
    std::string m_path = "/tmp/tvx-fuzz-package-XXXXXX";
};

constexpr std::size_t MAX_FILES_PER_INPUT = 4;

std::vector<char> readEntry(const std::string &path, const std::string &name)
{
    auto content = FwUpdatePrivate::readZipFileContent(path, name);
    if (content.size() > FwUpdatePrivate::MAX_IMAGE_ENTRY_SIZE) {
        __builtin_trap();
    }
    return content;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hid_logger_function = nullptr; // the fuzzer's own output only
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const PackageFile package;
    const std::string &path = package.write(data, size);

    std::vector<FwUpdate::UpdateFile> files{{"stm/app.bin", 0, {}}};
    if (const auto manifest = FwUpdate::readManifestContent(readEntry(path, "manifest.json"))) {
        for (const auto &image : manifest->stmUpdates) {
            files.push_back(image.file);
        }
        for (const auto &image : manifest->stmAbUpdates) {
            files.push_back(image.file);
        }
        for (const auto &image : manifest->espUpdates) {
            files.insert(files.end(), image.files.begin(), image.files.end());
        }
    }
    if (files.size() > MAX_FILES_PER_INPUT) {
        files.resize(MAX_FILES_PER_INPUT);
    }
    for (auto &file : files) {
        file.content = readEntry(path, file.file);
        FwUpdatePrivate::checkUpdateFileValidity(file);
    }
    return 0;
}
