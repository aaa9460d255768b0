/*
 * Prepares and runs firmware installs for one reader and turns their outcomes into codes of the C
 * interface. A start-up that accepts the reader hands in its kind and product id, which select the
 * fallback reference number and chip name given to the flasher. An install request passes its
 * refusal checks on the calling thread, claims the running flag and queues a task; the flasher
 * then reports through a callback that clears the flag before it settles the caller's future.
 * Failures on the way must clear the flag too, since one left set refuses every later install.
 */
#include "device/features/hidupdate.h"

#include <memory>
#include <optional>
#include <utility>

#include "device/apiworker.h"
#include "device/features/featurehelpers.h"
#include "device/hidserialdevice.h"
#include "device/usbidentities.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/bootloaderreboot.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/flash.h"

namespace tevrix::device::library::detail::device::features {

namespace {

namespace report = tvx::devices::tevrix::hid::report;
namespace request = report::request;
using tvx::devices::tevrix::hid::hidLog;
using Error = HidUpdate::FwUpdate::Error;

constexpr char DEFAULT_OVRA_96_REF_NO[] = "QT RVK 402";
constexpr char DEFAULT_OVRA_96_STM_REVISION_NO[] = "STM32F401CC";
constexpr char DEFAULT_OVRA_SOLO_REF_NO[] = "QT NJV 402";
constexpr char DEFAULT_OVRA_SOLO_STM_REVISION_NO[] = "STM32L412";
constexpr char DEFAULT_DORV_96_REF_NO[] = "QT PXR 402";
constexpr char DEFAULT_DORV_96_STM_REVISION_NO[] = "STM32F411CE";
constexpr char DEFAULT_DORV_384_REF_NO[] = "QT PXR 404";
constexpr char DEFAULT_DORV_384_STM_REVISION_NO[] = "STM32U575ZI";
constexpr char DEFAULT_SIVO_96_REF_NO[] = "QT PXH 402";
constexpr char DEFAULT_SIVO_96_AUTO_REF_NO[] = "QT RVH 402";
// Serves both reference numbers above: for this kind the product id changes the reference number
// alone.
constexpr char DEFAULT_SIVO_96_STM_REVISION_NO[] = "STM32U575ZI";

// The fluorescence reader's second USB identity is the automated model.
constexpr std::optional<uint16_t> secondSivo96ProductId()
{
    // Relies on the row order of USB_DEVICE_IDS: the first row of the kind only clears the flag,
    // the next one gives the answer. With fewer than two such rows the result is empty.
    bool first = true;
    for (const auto &row : USB_DEVICE_IDS) {
        if (row.kind == TEVRIX_DEVICE_TYPE_SIVO96) {
            if (!first) {
                return row.pid;
            }
            first = false;
        }
    }
    return std::nullopt;
}

struct KindDefaults {
    const char *referenceNumber;
    const char *stmRevision;
};

std::optional<KindDefaults> defaultsOf(tevrix_device_types kind, uint16_t productId)
{
    switch (kind) {
    case TEVRIX_DEVICE_TYPE_OVRA96:
        return KindDefaults{DEFAULT_OVRA_96_REF_NO, DEFAULT_OVRA_96_STM_REVISION_NO};
    case TEVRIX_DEVICE_TYPE_OVRASOLO:
        return KindDefaults{DEFAULT_OVRA_SOLO_REF_NO, DEFAULT_OVRA_SOLO_STM_REVISION_NO};
    case TEVRIX_DEVICE_TYPE_DORV96:
        return KindDefaults{DEFAULT_DORV_96_REF_NO, DEFAULT_DORV_96_STM_REVISION_NO};
    case TEVRIX_DEVICE_TYPE_DORV384:
        return KindDefaults{DEFAULT_DORV_384_REF_NO, DEFAULT_DORV_384_STM_REVISION_NO};
    case TEVRIX_DEVICE_TYPE_SIVO96:
        // An empty optional equals no product id, so without a second identity the plain reference
        // number is chosen.
        return KindDefaults{productId == secondSivo96ProductId() ? DEFAULT_SIVO_96_AUTO_REF_NO : DEFAULT_SIVO_96_REF_NO,
                            DEFAULT_SIVO_96_STM_REVISION_NO};
    // The shared identity stands for two different absorbance readers, so neither one's defaults
    // may be picked for it.
    case TEVRIX_DEVICE_TYPE_UNKNOWN:
    case TEVRIX_DEVICE_TYPE_OVRA_SHARED:
        break;
    }
    return std::nullopt;
}

HidUpdate::FwUpdate::Timings flowTimings(const Timings &timings)
{
    // Matched by position: the order must follow the members of FwUpdate::Timings.
    return {timings.bootWaitInterval, timings.closingPause, timings.successPause};
}

// Gives a future that is ready at once, so a refused call is answered like an accepted one. The
// value outlives the local promise in the state the future shares.
std::future<tevrix_error_code> answered(tevrix_error_code code)
{
    std::promise<tevrix_error_code> promise;
    promise.set_value(code);
    return promise.get_future();
}

} // namespace

// Runs while the device object is still being constructed, so the device reference may only be
// stored here, not called. The handler must already exist, since its request registry is passed
// on.
HidUpdate::HidUpdate(HidSerialDevice &device, report::ProtocolHandler &handler, const Timings &timings)
    : m_device(device), m_update(handler.requestHandler(), request::DATA_FIELD_STM_REVISION,
                                 request::DATA_FIELD_ESP_REVISION, flowTimings(timings))
{
}

void HidUpdate::setDeviceType(tevrix_device_types kind, uint16_t productId)
{
    if (const auto defaults = defaultsOf(kind, productId)) {
        m_update.setDefaultReferenceNumber(defaults->referenceNumber);
        m_update.setDefaultSTMRevisionNumber(defaults->stmRevision);
    }
}

bool HidUpdate::updateSupported() const
{
    return supportedReport<request::BootloaderFlash>(m_device) || supportedReport<request::Flash>(m_device) ||
           supportedReport<request::BootloaderReboot>(m_device);
}

tevrix_error_code HidUpdate::errorCode(Error error)
{
    switch (error) {
    case Error::None:
        return TEVRIX_ERROR_NONE;
    case Error::CannotOpenFile:
        return TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE;
    // The caller learns only that the package does not fit: a CrcMismatch and a NoMatchingStmImage
    // give the same code.
    case Error::InvalidPackage:
    case Error::UnsupportedReferenceNumber:
    case Error::CrcMismatch:
    case Error::NoMatchingStmImage:
    case Error::NoMatchingEspImage:
        return TEVRIX_ERROR_UPDATE_INVALID_PACKAGE;
    case Error::TooManyDevices:
        return TEVRIX_ERROR_UPDATE_DEVICE_AMBIGUOUS;
    // Failures of a flash, reboot or request step share the general code after the switch, which
    // also answers any value not listed.
    case Error::StmFlashFailed:
    case Error::RebootToBootloaderFailed:
    case Error::EspFlashFailed:
    case Error::EspRebootFailed:
    case Error::FinalRebootFailed:
    case Error::RequestFailed:
        break;
    }
    return TEVRIX_ERROR_UPDATE_FAILED;
}

std::future<tevrix_error_code> HidUpdate::update(const std::string &packagePath, bool factoryReset)
{
    // A second update would take over the first one's flow state while the
    // device is between two of its steps. Asked first: while an update runs
    // the reader restarts and sits in its bootloader, where the checks below
    // would answer for the first update's moment, not for this call.
    const auto alreadyUpdating = [&packagePath] {
        hidLog(HidLogLevel::Error, "A firmware update of the device is still running; {} is not installed.",
               packagePath);
        return answered(TEVRIX_ERROR_UPDATE_FAILED);
    };
    if (m_updating) {
        return alreadyUpdating();
    }
    if (!updateSupported()) {
        return answered(TEVRIX_ERROR_NOT_SUPPORTED);
    }
    // Also false while the reader restarts for another reason than an update, so such a call is
    // refused rather than queued.
    if (!m_device.isOpen()) {
        return answered(TEVRIX_ERROR_NOT_CONNECTED);
    }
    // Taken only now, so that a refused call never holds another off.
    if (m_updating.exchange(true)) {
        // Two callers can both have read false in the first check; the exchange returns false to
        // just one of them, and the other ends here.
        return alreadyUpdating();
    }
    Answer outcome;
    std::future<tevrix_error_code> result;
    try {
        // Set once whichever way the update ends; an update whose task or
        // reconnect the closing device drops unrun has failed.
        outcome = Answer::element_type::make(TEVRIX_ERROR_UPDATE_FAILED);
        // Fetched before the task is queued: if this throws, no task is left behind that could
        // still start an update after the flag is cleared.
        result = outcome->future();
        // The path is copied because packagePath refers to the caller's string, which may be gone
        // when the worker gets to the task.
        m_device.apiWorker().addTask([this, outcome, path = packagePath, factoryReset] {
            // Cleared before the caller hears the outcome, so that its next
            // update is taken.
            const auto finish = [this, outcome](tevrix_error_code code) {
                m_updating = false;
                outcome->set(code);
            };
            try {
                // A true result means only that the update has begun. The callback keeps its own
                // copy of finish, and with it the shared outcome, after this task has returned.
                const bool started =
                    m_update.flash(path, [finish](Error error) { finish(errorCode(error)); }, factoryReset, false);
                // Such an update comes in through fwUpdate(), which hands out the flasher without
                // touching m_updating.
                if (!started) {
                    // Only an update started past this feature runs now.
                    finish(TEVRIX_ERROR_UPDATE_FAILED);
                }
            } catch (...) {
                // Answered before the exception goes on to the worker, so the caller gets the
                // generic code and the flag is free again.
                finish(TEVRIX_ERROR_GENERIC);
                throw;
            }
        });
    } catch (...) {
        // Without a queued task no finish will run, so the flag is taken back here before the
        // caller sees the exception.
        m_updating = false;
        throw;
    }
    return result;
}

} // namespace tevrix::device::library::detail::device::features
