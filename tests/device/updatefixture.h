#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "devicefixture.h"
#include "device/features/hidupdate.h"
#include "hid/report/request/versions.h"
#include "readerpackage.h"
#include "updatefixtures.h"
#include "virtualdevice.h"

namespace tvx::test {

using tevrix::device::library::detail::device::features::HidUpdate;
using VersionsResult = tvx::devices::tevrix::hid::report::request::Versions::VersionsResult;

// What a reader reports once the package of readerPackage runs on it.
inline std::array<uint32_t, 6> packageVersions()
{
    auto versions = VirtualDevice::defaultVersions();
    versions[1] = readerPackageStmVersion();
    versions[3] = readerPackageEspVersion();
    return versions;
}

// Device objects on the double's readers, updated through their update
// feature with packages written to a directory of their own.
class UpdateFixture : public DeviceFixture {
protected:
    void SetUp() override
    {
        DeviceFixture::SetUp();
        // A reboot the reader does not acknowledge is taken as done this
        // long after it was queued; the reader leaves a while after it took
        // the report. Ample here, so that a transport thread that writes late
        // on a busy machine cannot make the reconnect find the reader before
        // it left.
        timings.noAckRebootPause = std::chrono::milliseconds(150);
    }

    // Writes the package; the name tells packages of one test apart.
    std::filesystem::path write(const PackageContents &package, const std::string &name = "update.zip")
    {
        const auto path = dir / name;
        package.write(path);
        return path;
    }

    // Runs one update through the feature; none when it has not ended within
    // the hang guard.
    static std::optional<tevrix_error_code> install(HidSerialDevice &target, const std::filesystem::path &package,
                                                    bool factoryReset = false)
    {
        return outcome(target.updateFeature().update(package.string(), factoryReset));
    }

    static std::optional<tevrix_error_code> outcome(std::future<tevrix_error_code> future)
    {
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            return std::nullopt;
        }
        return future.get();
    }

    // The versions the device reports now.
    std::optional<VersionsResult> versions(HidSerialDevice &target)
    {
        auto &answer = recorder();
        target.protocolHandler()
            .requestHandler()
            .report<tvx::devices::tevrix::hid::report::request::Versions>()
            .request(answer.callback());
        if (!answer.waitFor(1)) {
            return std::nullopt;
        }
        const auto calls = answer.calls();
        const auto *result = std::any_cast<VersionsResult>(&calls[0].data);
        return result != nullptr ? std::optional(*result) : std::nullopt;
    }

    // The reader holds the main image of the package whole.
    static bool holdsMainImage(int reader, PackageContents package)
    {
        const auto *main = package.image("STM");
        if (main == nullptr || main->files.empty()) {
            return false;
        }
        std::vector<uint8_t> image(tvx_fakehid_main_image(reader, nullptr, 0));
        tvx_fakehid_main_image(reader, image.data(), image.size());
        const auto &content = main->files.front().content;
        return image.size() >= content.size() &&
               std::equal(content.begin(), content.end(), image.begin(),
                          [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
    }

    TempDir dir;
};

} // namespace tvx::test
