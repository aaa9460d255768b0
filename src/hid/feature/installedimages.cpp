/*
 * Settles whether an update took hold by comparing the versions the device reports with those the
 * update should have left. The expected pair is fixed at construction; check requests the versions
 * report as a step of the run and hands one error code to its callback. A default-built object
 * expects nothing and passes at once.
 */
#include "hid/feature/installedimages.h"

#include <any>
#include <string>
#include <utility>

#include "hid/feature/flashrun.h"
#include "hid/report/logging.h"
#include "hid/report/reporthandler.h"
#include "hid/report/request/versions.h"

namespace tvx::devices::tevrix::hid::feature {

using report::request::Versions;
using Error = FwUpdate::Error;
using ReturnCode = report::Report::ReturnCode;

namespace {

// Without a module version the text ends after the main image, as in "main image version
// 0x00010203".
std::string describe(std::uint32_t main, std::optional<std::uint32_t> module)
{
    std::string text = fmt::format("main image version 0x{:08X}", main);
    if (module) {
        text += fmt::format(", wireless-module version 0x{:08X}", *module);
    }
    return text;
}

} // namespace

InstalledImages::InstalledImages(std::uint32_t mainVersion, std::optional<std::uint32_t> moduleVersion)
    : m_expected(Expected{mainVersion, moduleVersion})
{
}

bool InstalledImages::coversModule() const { return m_expected && m_expected->module; }

void InstalledImages::check(FwUpdate::RequestRegistry &registry, const std::shared_ptr<FlashRun> &run,
                            std::function<void(FwUpdate::Error)> checked) const
{
    if (!m_expected) {
        checked(Error::None);
        return;
    }
    // Copied out of the object because the continuation below may run after this InstalledImages
    // is gone.
    const Expected expected = *m_expected;
    const auto versions = registry.reportPtr<Versions>();
    if (!versions || !versions->supported()) {
        hidLog(HidLogLevel::Error, "The device no longer lists its versions after the update; expected {}.",
               describe(expected.main, expected.module));
        checked(Error::RequestFailed);
        return;
    }
    versions->request(continueRun(
        run, Error::RequestFailed,
        [expected, checked = std::move(checked)](ReturnCode code, const std::any &data) {
            // The pointer form of any_cast yields null for a payload of another type instead of
            // throwing, so that case ends like a failed read.
            const auto *reported =
                code == ReturnCode::Success ? std::any_cast<Versions::VersionsResult>(&data) : nullptr;
            if (reported == nullptr) {
                hidLog(HidLogLevel::Error,
                       "Reading the device's versions after the update failed with return code {}; expected {}.",
                       static_cast<int>(code), describe(expected.main, expected.module));
                checked(Error::RequestFailed);
                return;
            }
            const bool mainRuns = reported->stm == expected.main;
            // With no module expected, whatever module version the device reports is accepted.
            const bool moduleRuns = !expected.module || reported->esp == *expected.module;
            if (mainRuns && moduleRuns) {
                checked(Error::None);
                return;
            }
            // The reported module version is shown only when one was expected, so both halves of
            // the message describe the same images.
            hidLog(HidLogLevel::Error, "The device reports {} after the update; expected {}.",
                   describe(reported->stm, expected.module ? std::optional(reported->esp) : std::nullopt),
                   describe(expected.main, expected.module));
            checked(Error::FinalRebootFailed);
        }));
}

} // namespace tvx::devices::tevrix::hid::feature
