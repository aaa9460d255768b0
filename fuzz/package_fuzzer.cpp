// Feeds arbitrary bytes to the package reader as an update package: reads the
// manifest, then, in the one pass an update makes, every image file it names
// (and one fixed name, so entries are read even when the manifest is
// damaged), and validates each.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "hid/feature/fwupdate.h"
#include "hid/feature/fwupdateprivate.h"
#include "hid/feature/packagefile.h"
#include "hid/report/logging.h"

using tvx::devices::tevrix::hid::feature::FwUpdate;
using tvx::devices::tevrix::hid::feature::FwUpdatePrivate;
using tvx::devices::tevrix::hid::feature::PackageFile;

namespace {

// An update opens its package by path: each input is written to one file of
// this process.
class InputFile {
public:
    InputFile()
    {
        const int fd = mkstemp(m_path.data());
        if (fd < 0) {
            std::abort();
        }
        close(fd);
    }
    ~InputFile() { unlink(m_path.c_str()); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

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

// What an update may read of the images it chose; a pass never holds more.
constexpr std::size_t BUDGET = FwUpdatePrivate::MAX_CHOSEN_IMAGES_SIZE;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hid_logger_function = nullptr; // the fuzzer's own output only
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const InputFile input;
    // Opened once, as an update opens it; both passes read through it.
    const PackageFile package(input.write(data, size));

    const auto manifestContent = FwUpdatePrivate::readZipFileContent(package, "manifest.json");
    if (manifestContent.size() > FwUpdatePrivate::MAX_MANIFEST_ENTRY_SIZE) {
        __builtin_trap();
    }
    std::vector<FwUpdate::UpdateFile> files{{"stm/app.bin", 0, {}}};
    if (const auto manifest = FwUpdate::readManifestContent(manifestContent)) {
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
    std::vector<std::string> names;
    for (const auto &file : files) {
        names.push_back(file.file);
    }
    auto entries = FwUpdatePrivate::readZipFileContents(package, names, BUDGET);
    std::size_t total = 0;
    for (const auto &[name, entry] : entries.read) {
        const std::vector<char> &content = entry.content;
        if (content.empty() || content.size() > FwUpdatePrivate::MAX_IMAGE_ENTRY_SIZE) {
            __builtin_trap();
        }
        total += content.size();
    }
    if (total != entries.total || total > BUDGET) {
        __builtin_trap();
    }
    for (auto &file : files) {
        file.content = entries.take(file.file).value_or(std::vector<char>());
        FwUpdatePrivate::checkUpdateFileValidity(file);
    }
    return 0;
}
