#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "hid/feature/fwupdate.h"

namespace tvx::devices::tevrix::hid::feature {

class FlashRun;

// The images an update leaves the reader running, told by their versions:
// the main image's, and the wireless module's where the update covers the
// module. Checked once, after the last restart of an update: a restart's
// search may end with another reader of the kind than the one written to
// (nothing else tells), and only what the reader reports tells whether the
// reader the device ends with runs what the update wrote. An image counts
// as running when its version equals the one the reader reports; the
// development flags count for nothing (a release build and a development
// build of one version both run it).
//
// A value: built by FwUpdate from the images it chose and the versions the
// reader reported when the update began, handed to the flow with the images.
// `check` is called from the flow's completion callbacks (the protocol
// thread, the thread that reports a reconnect); what it hands on comes on
// the thread that completes the versions request.
class InstalledImages {
public:
    // Nothing to check: the reader did not list its versions when the update
    // began, so what it reports tells nothing.
    InstalledImages() = default;
    // moduleVersion: none when the update does not cover the module.
    InstalledImages(std::uint32_t mainVersion, std::optional<std::uint32_t> moduleVersion);

    // The module's version is among those checked.
    bool coversModule() const;

    // Asks the reader its versions, as a step of the run, and hands `checked`
    // Error::None when the reader runs the images, Error::FinalRebootFailed
    // when it runs others, Error::RequestFailed when the read fails or the
    // reader no longer lists the versions report; each failure is logged.
    // Nothing to check: Error::None at once.
    void check(FwUpdate::RequestRegistry &registry, const std::shared_ptr<FlashRun> &run,
               std::function<void(FwUpdate::Error)> checked) const;

private:
    struct Expected {
        std::uint32_t main = 0;
        std::optional<std::uint32_t> module;
    };

    std::optional<Expected> m_expected;
};

} // namespace tvx::devices::tevrix::hid::feature
