#pragma once

// Helpers the update flow tests share: packages derived from a reader's
// package, and what the reader was sent.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "hid/report/report.h"
#include "readerpackage.h"
#include "updaterig.h"
#include "virtualdevice.h"

namespace tvx::test {

// The reader's package with the main image or the module set current, so
// that it is not chosen.
inline PackageContents withCurrentMain(PackageContents package)
{
    for (auto &image : package.images) {
        if (image.type == "STM" || image.type == "STM_AB") {
            image.version = VirtualDevice::defaultVersions()[1];
        }
    }
    return package;
}

inline PackageContents withCurrentModule(PackageContents package)
{
    if (auto *module = package.image("ESP")) {
        module->version = VirtualDevice::defaultVersions()[3];
    }
    return package;
}

// A package for the direct flow with a main image for the chip name the
// reader shows before (r2040) and one, a version above, for the name it
// shows after the first main image (r2041).
inline PackageContents twoChipPackage()
{
    PackageContents package = readerPackage(ReaderKind::Dorv96, UpdateFlow::Direct);
    PackageImage second = *package.image("STM");
    second.revision = "r2041";
    second.version += 1;
    second.files[0].name = "stm/app2.bin";
    second.files[0].content.assign(second.files[0].content.rbegin(), second.files[0].content.rend());
    package.images.insert(package.images.begin() + 1, second);
    return package;
}

struct LedReport {
    std::uint8_t level = 0;
    std::uint32_t durationMs = 0;
    bool operator==(const LedReport &) const = default;
};

inline std::vector<LedReport> ledReports(const VirtualReader &reader)
{
    using namespace tvx::devices::tevrix::hid;
    std::vector<LedReport> reports;
    for (const auto &report : reader.received(REPORT_ID_LED_BAR_EFFECTS)) {
        reports.push_back({readLe<std::uint8_t>(report, 6), readLe<std::uint32_t>(report, 8)});
    }
    return reports;
}

template <typename Bytes1, typename Bytes2>
bool startsWith(const Bytes1 &whole, const Bytes2 &part)
{
    return whole.size() >= part.size() &&
           std::equal(part.begin(), part.end(), whole.begin(),
                      [](auto a, auto b) { return static_cast<std::uint8_t>(a) == static_cast<std::uint8_t>(b); });
}

inline std::size_t countOf(const std::vector<std::string> &events, const std::string &event)
{
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

// Moves the package away from its path and puts a FIFO there: opened by name,
// it holds its reader until something writes to it.
inline void putFifoInPlaceOf(const std::filesystem::path &package)
{
    std::filesystem::rename(package, package.string() + ".moved");
    EXPECT_EQ(mkfifo(package.c_str(), 0600), 0);
}

// Lets a reader waiting in the FIFO at path go: a writer that comes and goes.
inline void releaseFifoReaders(const std::filesystem::path &path)
{
    EXPECT_TRUE(eventually([&] {
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        return writer >= 0 && close(writer) == 0;
    }));
}

} // namespace tvx::test
