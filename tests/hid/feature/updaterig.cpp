/*
 * Runs FwUpdate against a simulated reader and records what happens. An update passes from start
 * through the protocol handler to the reader; a reboot report comes back as restart, which changes
 * the reader's mode, reports and versions. The reconnect that FwUpdate then asks for is queued,
 * and a worker thread starts the protocol anew and answers it. Callbacks arrive on several
 * threads, so the records and the queue share m_mutex, and m_changed wakes those waiting for an
 * outcome or a reconnect. That lock is released before the reader or the protocol handler is
 * called.
 */
#include "updaterig.h"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "eventually.h"
#include "updateflowchecks.h"

#include "hid/feature/retarget.h"

#include "hid/report/reporthandler.h"
#include "hid/report/request/bootloaderespflash.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/flash.h"
#include "hid/report/request/flashlocation.h"
#include "hid/report/request/flashpreparepartitionforreboot.h"
#include "hid/report/request/ledbareffects.h"
#include "hid/report/request/status.h"
#include "hid/report/request/versions.h"

namespace tvx::test {

using namespace std::chrono_literals;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report::request;

namespace {

// The names become the "step:" events of the timeline, so tests that compare events depend on
// their spelling. The switch has no default, which lets the compiler warn about an enumerator
// without a case.
const char *stepName(StepType step)
{
    switch (step) {
    case StepType::RebootToBootloader:
        return "RebootToBootloader";
    case StepType::FlashStm:
        return "FlashStm";
    case StepType::RestartAfterStm:
        return "RestartAfterStm";
    case StepType::FlashEsp:
        return "FlashEsp";
    case StepType::FinalReboot:
        return "FinalReboot";
    }
    return "?";
}

// The data fields take over what the command firmware leaves, so it comes first.
VirtualReader &withCommandFirmware(VirtualReader &reader, const std::shared_ptr<ReaderModel> &model)
{
    installCommandFirmware(reader, model);
    return reader;
}

// Commands are matched by their INTERFACE name. One that is listed stays unknown to the request
// handler, so a test can see how the updater copes without it.
template <typename Command>
void registerUnless(ProtocolHandler &handler, const std::vector<std::string> &unregistered)
{
    if (std::find(unregistered.begin(), unregistered.end(), Command::INTERFACE) == unregistered.end()) {
        handler.requestHandler().registerReport<Command>(handler);
    }
}

} // namespace

// The order of the body matters: the reader's answers are set up first, then the commands are
// registered, then FwUpdate and its callbacks are made, and only then do threads run. The
// constructor ends by letting the start-up traffic die down and clearing it from the records.
UpdateRig::UpdateRig(UpdateRigOptions options)
    : m_options(std::move(options)), m_model(std::make_shared<ReaderModel>(m_options.kind)),
      m_fields(withCommandFirmware(m_engine.reader(), m_model)),
      m_bootloader(m_engine.reader(), m_fields), m_slots(m_engine.reader(), m_fields), m_reboot(m_engine.reader()),
      m_mode(m_options.mode)
{
    // The model is shared with the command firmware installed above; reportWhatRuns later writes
    // new versions into the same object.
    m_model->versions = VirtualDevice::defaultVersions();
    m_fields.setText(DATA_FIELD_LABEL, std::string("Tevrix ") + VirtualDevice::name(m_options.kind));
    m_fields.setNumber(DATA_FIELD_QUEUE_DEPTH, 8);
    m_fields.setText(DATA_FIELD_REFERENCE_NUMBER, VirtualDevice::referenceNumber(m_options.kind));
    m_fields.setText(DATA_FIELD_STM_REVISION, VirtualDevice::kStmRevision);
    m_fields.setText(DATA_FIELD_ESP_REVISION, VirtualDevice::kEspRevision);
    m_fields.setNumber(DATA_FIELD_UPDATE_COUNTER, 0);
    if (m_options.flow == UpdateFlow::AB) {
        m_slots.setSlots(VirtualFlashSlots::defaultSlots());
    }
    switchReports(m_mode);
    m_reboot.setHook([this] { restart(); });
    // Must follow the installation of the reader's handlers, because it wraps those present now. A
    // handler set later for the same report would replace the trace.
    traceReports();

    ProtocolHandler &h = handler();
    const auto &skip = m_options.unregistered;
    registerUnless<Versions>(h, skip);
    registerUnless<Status>(h, skip);
    registerUnless<LedBarEffects>(h, skip);
    registerUnless<BootloaderReboot>(h, skip);
    registerUnless<BootloaderFlash>(h, skip);
    registerUnless<BootloaderEspFlash>(h, skip);
    registerUnless<Flash>(h, skip);
    registerUnless<FlashLocations>(h, skip);
    registerUnless<FlashPreparePartitionForReboot>(h, skip);
    // The pointer is empty when the test left BootloaderReboot unregistered; then no reconnect is
    // ever queued.
    if (auto reboot = h.requestHandler().reportPtr<BootloaderReboot>()) {
        // Only queues the request. Starting the protocol blocks until its answer arrives, which
        // must not happen on the thread that calls this, so reconnectLoop does it.
        reboot->registerTriggerReconnectCallback([this](BootloaderReboot::ReconnectResultCallback &&report) {
            {
                std::lock_guard lock(m_mutex);
                m_pending.push_back(std::move(report));
            }
            m_changed.notify_all();
        });
    }

    // Without the option FwUpdate is given no ESP revision field at all, although the reader still
    // holds a value there.
    const std::optional<uint16_t> espField =
        m_options.espRevisionField ? std::optional<uint16_t>(DATA_FIELD_ESP_REVISION) : std::nullopt;
    m_update = std::make_unique<FwUpdate>(h.requestHandler(), DATA_FIELD_STM_REVISION, espField, m_options.timings);
    m_update->addFlashStepStatusChangedCallback([this](const FwUpdate::UpdateStepStatus &status) {
        std::lock_guard lock(m_mutex);
        m_steps.push_back(status);
        // m_steps keeps every status, the timeline only changes of step, plus each status whose
        // progress tests false. Three progress reports in a row for FlashStm thus add three
        // entries to m_steps but no more than one "step:FlashStm".
        if (!status.progress || m_lastNotedStep != status.step) {
            m_timeline.push_back(std::string("step:") + stepName(status.step));
            m_lastNotedStep = status.step;
        }
    });
    m_update->addFlashProgressChangedCallback([this](const FwUpdate::Progress &progress) {
        std::lock_guard lock(m_mutex);
        m_progress.push_back(progress);
    });

    // From here on handlers and callbacks can run on other threads, so everything they touch has
    // been set up above.
    m_threads = std::make_unique<DeviceThreads>(h, reader());
    m_reconnectThread = std::thread([this] { reconnectLoop(); });
    if (initializeProtocol() != 0) {
        throw std::runtime_error("the protocol start-up failed");
    }
    // The start-up reports before its queue-depth read is answered.
    eventually([this] { return reader().count(REPORT_ID_DATA_READ) > 0; });
    // Late answers to the start-up must have arrived before the clearing, or they would show up
    // among the events of the test.
    settle();
    reader().clearReceived();
    clearRecords();
}

UpdateRig::~UpdateRig()
{
    // The reconnect worker first: its start-up waits for the protocol thread.
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that the worker can't check its condition, miss the change and
        // then sleep through the notification. A start-up already under way is still finished,
        // which bounds the join by its 20 s limit.
        m_stopping = true;
    }
    m_changed.notify_all();
    m_reconnectThread.join();
    m_threads.reset();
    // Goes after the threads, so that none of them can still call into it.
    m_update.reset();
}

// ---- the reader -------------------------------------------------------------

void UpdateRig::switchReports(DeviceMode mode)
{
    auto ids = VirtualDevice::defaultReports(m_options.kind, mode);
    // The slot reports belong to the application of an A/B reader only. Ids already among the
    // defaults are skipped to keep the list free of duplicates.
    if (mode == DeviceMode::Application && m_options.flow == UpdateFlow::AB) {
        for (const uint16_t id : VirtualFlashSlots::reportIds()) {
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                ids.push_back(id);
            }
        }
    }
    reader().setSupportedReports(ids);
}

// The reader restarts (on the transport thread, once 0x100 is acknowledged).
void UpdateRig::restart()
{
    // What has to be done is gathered in locals under the lock and carried out after it is
    // released, because the reader's parts have locks of their own. For the same reason the
    // checksum count and the module writes are fetched before locking.
    std::optional<std::string> chipName;
    std::optional<std::array<uint32_t, 6>> versions;
    DeviceMode mode;
    std::function<void(int)> action;
    int restarts = 0;
    bool mainImage = false;
    const std::size_t checksums = reader().count(REPORT_ID_BOOTLOADER_CHECKSUM);
    auto moduleWrites = m_bootloader.espWrites();
    {
        std::lock_guard lock(m_mutex);
        m_timeline.push_back("reboot");
        restarts = ++m_restarts;
        action = m_onRestart;
        // espWrites returns the whole history, so the part seen at earlier restarts is cut off.
        // With five writes and three seen, two remain and the counter moves to five.
        moduleWrites.erase(moduleWrites.begin(),
                           moduleWrites.begin() + static_cast<std::ptrdiff_t>(m_moduleWritesSeen));
        m_moduleWritesSeen += moduleWrites.size();
        // A checksum report since the last restart is the sign that a main image was written in
        // the bootloader. A restart without one leaves the chip name and the main version as they
        // were.
        if (checksums > m_checksumsSeen) {
            m_checksumsSeen = checksums;
            mainImage = true;
            if (!m_chipNames.empty()) {
                chipName = m_chipNames.front();
                // Each main image uses up one name, but the last one stays: after "r2040", "r2041"
                // the second and every later image shows "r2041".
                if (m_chipNames.size() > 1) {
                    m_chipNames.pop_front();
                }
            }
            versions = m_versionsAfter;
        }
        // In the direct flow each reboot crosses between application and bootloader. In the A/B
        // flow the mode stays as it is, since writing goes to a slot while the application runs.
        if (m_options.flow == UpdateFlow::Direct) {
            m_mode = m_mode == DeviceMode::Application ? DeviceMode::Bootloader : DeviceMode::Application;
        }
        mode = m_mode;
    }
    if (chipName) {
        m_fields.setText(DATA_FIELD_STM_REVISION, *chipName);
    }
    if (m_options.flow == UpdateFlow::AB) {
        // Replaces the checksum test, which belongs to the bootloader. It is asked before
        // reboot(), while the slots are still as the update left them.
        mainImage = m_slots.prepared().has_value();
        m_slots.reboot();
    }
    reportWhatRuns(mainImage, versions, moduleWrites);
    switchReports(mode);
    // Runs last, so the test's action finds the reader already restarted, and without the lock, so
    // it may call the rig's own methods.
    if (action) {
        action(restarts);
    }
}

// Works out the versions from the bytes the reader really holds, not from what the package
// promised. If no image of the package matches, the old versions stay, as they would after a write
// that went wrong. The module is handled after the main image, so its version also overrides one
// scripted through afterMainImage.
void UpdateRig::reportWhatRuns(bool mainImage, const std::optional<std::array<uint32_t, 6>> &versions,
                               const std::vector<VirtualBootloader::EspWrite> &moduleWrites)
{
    std::vector<PackageImage> images;
    {
        std::lock_guard lock(m_mutex);
        // The copy lets the pointers returned by taken stay valid below without holding the lock.
        images = m_images;
    }
    auto &reported = m_model->versions;
    // The package's image of the type whose bytes the reader holds.
    const auto taken = [&images](const char *type, const auto &holds) -> const PackageImage * {
        // The first image in package order with any matching file wins. Type alone would not do: a
        // package such as twoChipPackage() has two STM images that only their bytes tell apart.
        const auto it = std::find_if(images.begin(), images.end(), [&](const PackageImage &image) {
            return image.type == type && std::any_of(image.files.begin(), image.files.end(), holds);
        });
        return it == images.end() ? nullptr : &*it;
    };
    if (mainImage && versions) {
        reported = *versions;
    } else if (mainImage) {
        const PackageImage *main = nullptr;
        if (m_options.flow == UpdateFlow::Direct) {
            const auto written = m_bootloader.mainImage();
            // A prefix is enough because the written area may be longer than the file.
            main = taken("STM", [&](const PackageImage::File &file) { return startsWith(written, file.content); });
        } else {
            const auto slots = m_slots.slots();
            // Only the running slot counts, and only one of type 1 or 2; with none, the main
            // version stays unchanged.
            const auto running = std::find_if(slots.begin(), slots.end(), [](const VirtualFlashSlots::Slot &slot) {
                return slot.running && (slot.type == 1 || slot.type == 2);
            });
            main = running == slots.end()
                       ? nullptr
                       : taken("STM_AB", [&](const PackageImage::File &file) {
                             // The package holds the image in packed form, while the slot holds it
                             // moved to its own address. The same move is repeated here for the
                             // running slot's address and size to have comparable bytes.
                             const auto moved =
                                 devices::tevrix::hid::feature::applyRetarget(file.content, running->address,
                                                                              running->size);
                             // An empty result must be ruled out first, since startsWith accepts
                             // an empty part for any content.
                             return !moved.image.empty() && startsWith(running->content, moved.image);
                         });
        }
        if (main != nullptr) {
            // The system version is the main image's.
            reported[0] = reported[1] = main->version;
            reported[2] = 0;
        }
    }
    if (!moduleWrites.empty()) {
        // One write that begins with one of the image's files is enough to recognise the module
        // image.
        const PackageImage *module = taken("ESP", [&](const PackageImage::File &file) {
            return std::any_of(moduleWrites.begin(), moduleWrites.end(), [&](const VirtualBootloader::EspWrite &write) {
                return startsWith(write.bytes, file.content);
            });
        });
        if (module != nullptr) {
            reported[3] = module->version;
            reported[4] = 0;
        }
    }
}

void UpdateRig::traceReports()
{
    auto trace = [this](uint16_t id, std::function<std::string(const hid_report_t &)> event) {
        // The present handler is captured by value and called after the event is noted, so the
        // event stands before anything the answer sets off. Where no handler was set, the report
        // is only noted.
        auto next = reader().handler(id);
        reader().setHandler(id, [this, event, next](VirtualReader &r, const hid_report_t &q) {
            note(event(q));
            if (next) {
                next(r, q);
            }
        });
    };
    trace(REPORT_ID_BOOTLOADER_FLASH, [](const hid_report_t &) { return "stm"; });
    // The two 32-bit fields at bytes 2 and 6 are written in hex: 65536 and 1024 give
    // "esp:0x10000:0x400".
    trace(REPORT_ID_BOOTLOADER_ESP_FLASH, [](const hid_report_t &q) {
        return fmt::format("esp:{:#x}:{:#x}", readLe<uint32_t>(q, 2), readLe<uint32_t>(q, 6));
    });
    trace(REPORT_ID_STATUS, [](const hid_report_t &) { return "status"; });
    trace(REPORT_ID_VERSIONS, [](const hid_report_t &) { return "versions"; });
    trace(REPORT_ID_DATA_READ, [](const hid_report_t &q) { return fmt::format("read:{}", readLe<uint16_t>(q, 2)); });
    trace(REPORT_ID_LED_BAR_EFFECTS, [](const hid_report_t &q) { return fmt::format("led:{}", readLe<uint8_t>(q, 6)); });
    trace(REPORT_ID_FLASH_LOCATIONS, [](const hid_report_t &) { return "slots"; });
    // Event names are filtered by prefix in timeline(): "slots" selects only the locations report,
    // whereas "slot" would select this one too.
    trace(REPORT_ID_FLASH, [](const hid_report_t &) { return "slotwrite"; });
    trace(REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT, [](const hid_report_t &) { return "prepare"; });
}

std::size_t UpdateRig::writeTraffic() const
{
    // The cast is needed because reader() can't be called on a const rig; the reports are only
    // counted here.
    const auto &r = const_cast<UpdateRig *>(this)->reader();
    std::size_t count = 0;
    // Requests that merely read, such as versions, status and data reads, are left out, so a sum
    // of 0 shows that an update was turned down before it changed anything on the reader.
    for (const uint16_t id :
         {REPORT_ID_BOOTLOADER_REBOOT, REPORT_ID_BOOTLOADER_FLASH, REPORT_ID_BOOTLOADER_ESP_FLASH,
          REPORT_ID_BOOTLOADER_CHECKSUM, REPORT_ID_BULK_DATA, REPORT_ID_FLASH, REPORT_ID_FLASH_PREPARE_PARTITION_FOR_REBOOT,
          REPORT_ID_DATA_WRITE, REPORT_ID_LED_BAR_EFFECTS}) {
        count += r.count(id);
    }
    return count;
}

DeviceMode UpdateRig::mode() const
{
    std::lock_guard lock(m_mutex);
    return m_mode;
}

// ---- the device object's reconnect ------------------------------------------

void UpdateRig::reconnectLoop()
{
    // The lock is held throughout, except during the wait and while the protocol is started and
    // the result reported.
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Holding reconnects delays the queue but not the stop, so the destructor never waits on a
        // test that forgot to release them.
        m_changed.wait(lock, [this] { return m_stopping || (!m_pending.empty() && !m_holdReconnects); });
        if (m_stopping) {
            return;
        }
        auto report = std::move(m_pending.front());
        m_pending.pop_front();
        // Set under the same lock as the removal from the queue. Otherwise settle could find the
        // queue empty and take the rig to be at rest while this reconnect is still running.
        m_reconnecting = true;
        ReconnectResult result = ReconnectResult::Success;
        // Each reconnect uses up one scripted result; once the script is empty, the default
        // Success applies.
        if (!m_reconnects.empty()) {
            result = m_reconnects.front();
            m_reconnects.pop_front();
        }
        lock.unlock();
        // A scripted failure skips the start-up entirely. A scripted or default success still
        // turns into ReopenFailed if the protocol doesn't start.
        if (result == ReconnectResult::Success && initializeProtocol() != 0) {
            result = ReconnectResult::ReopenFailed;
        }
        {
            std::lock_guard noted(m_mutex);
            // Noted before the result is reported, so that "reconnect" precedes every event the
            // updater causes in response.
            m_timeline.push_back("reconnect");
            m_lastReconnectAt = std::chrono::steady_clock::now();
        }
        // Called without the lock because the updater may go on at once and enter the rig's
        // callbacks, which take m_mutex.
        report(result);
        lock.lock();
        m_reconnecting = false;
    }
}

int UpdateRig::initializeProtocol()
{
    // The callback shares ownership of the promise, since it may still arrive after the wait below
    // has timed out and this function has returned.
    auto started = std::make_shared<std::promise<int>>();
    auto code = started->get_future();
    handler().initialize(ProtocolHandler::InitializeCallback([started](int result) { started->set_value(result); }));
    // A timeout gives -1, which both callers treat like any other nonzero code. This must not run
    // on the thread that delivers the callback, or it would wait for itself.
    if (code.wait_for(20s) != std::future_status::ready) {
        return -1;
    }
    return code.get();
}

void UpdateRig::scriptReconnects(std::vector<ReconnectResult> results)
{
    std::lock_guard lock(m_mutex);
    // Replaces whatever was left of an earlier script rather than adding to it.
    m_reconnects.assign(results.begin(), results.end());
}

void UpdateRig::onRestart(std::function<void(int)> action)
{
    std::lock_guard lock(m_mutex);
    // The action receives the number of restarts so far, the current one included, and runs on the
    // thread that handles the restart.
    m_onRestart = std::move(action);
}

void UpdateRig::holdReconnects(bool hold)
{
    {
        std::lock_guard lock(m_mutex);
        m_holdReconnects = hold;
    }
    // The worker sleeps while reconnects are held and has to be woken to notice the release. A
    // reconnect already taken from the queue is not stopped by a hold.
    m_changed.notify_all();
}

void UpdateRig::afterMainImage(std::vector<std::string> chipNames, std::optional<std::array<uint32_t, 6>> versions)
{
    std::lock_guard lock(m_mutex);
    // An empty list leaves the chip name alone, and without versions reportWhatRuns derives them
    // from the package.
    m_chipNames.assign(chipNames.begin(), chipNames.end());
    m_versionsAfter = versions;
}

// ---- updates ----------------------------------------------------------------

void UpdateRig::writePackage(const PackageContents &package)
{
    package.write(packagePath());
    std::lock_guard lock(m_mutex);
    // Kept for reportWhatRuns, which compares these images with the reader's memory after a
    // restart.
    m_images = package.images;
}

std::optional<UpdateError> UpdateRig::update(const PackageContents &package, bool factoryReset,
                                             bool allowUnsetReference)
{
    writePackage(package);
    return update(packagePath(), factoryReset, allowUnsetReference);
}

// This overload doesn't touch m_images, so versions are still derived from the package last given
// to writePackage.
std::optional<UpdateError> UpdateRig::update(const std::filesystem::path &package, bool factoryReset,
                                             bool allowUnsetReference)
{
    // An empty result can mean two things: flash() refused to start, or no outcome came within the
    // wait. Use start and waitForOutcome to tell them apart.
    if (!start(package, factoryReset, allowUnsetReference)) {
        return std::nullopt;
    }
    return waitForOutcome();
}

bool UpdateRig::start(const std::filesystem::path &package, bool factoryReset, bool allowUnsetReference)
{
    return m_update->flash(package.string(),
                           std::function<void(UpdateError)>([this](UpdateError error) {
                               {
                                   std::lock_guard lock(m_mutex);
                                   // Only the first outcome sets the time, but all are kept, so a
                                   // test can check that an update reports just once.
                                   if (m_outcomes.empty()) {
                                       m_outcomeAt = std::chrono::steady_clock::now();
                                   }
                                   m_outcomes.push_back(error);
                               }
                               m_changed.notify_all();
                           }),
                           factoryReset, allowUnsetReference);
}

std::optional<UpdateError> UpdateRig::waitForOutcome(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so an outcome that came in before this call is
    // returned at once.
    if (!m_changed.wait_for(lock, limit, [this] { return !m_outcomes.empty(); })) {
        return std::nullopt;
    }
    return m_outcomes.front();
}

std::vector<UpdateError> UpdateRig::outcomes() const
{
    std::lock_guard lock(m_mutex);
    return m_outcomes;
}

std::chrono::steady_clock::time_point UpdateRig::outcomeAt() const
{
    std::lock_guard lock(m_mutex);
    return m_outcomeAt;
}

std::chrono::steady_clock::time_point UpdateRig::lastReconnectAt() const
{
    std::lock_guard lock(m_mutex);
    return m_lastReconnectAt;
}

// Polls until the rig is at rest. Held reconnects count as pending, so release them first, or the
// condition can't be met.
void UpdateRig::settle()
{
    // Nothing awaits an answer, the reader has nothing left to send and no
    // reconnect is under way: nothing can call back any more.
    // The rig's lock is never held while the reader's or the engine's is taken.
    eventually([this] {
        {
            // The block ends the lock before the handler and the reader are asked below.
            std::lock_guard lock(m_mutex);
            if (!m_pending.empty() || m_reconnecting) {
                return false;
            }
        }
        return !handler().nextReportTimeout() && !reader().nextDue();
    });
}

// ---- records ----------------------------------------------------------------

void UpdateRig::note(std::string event)
{
    std::lock_guard lock(m_mutex);
    m_timeline.push_back(std::move(event));
}

std::vector<std::string> UpdateRig::timeline() const
{
    std::lock_guard lock(m_mutex);
    return m_timeline;
}

std::vector<std::string> UpdateRig::timeline(const std::vector<std::string> &prefixes) const
{
    std::vector<std::string> kept;
    // Iterates over a copy, so the filtering happens without the lock while events may still be
    // added.
    for (const auto &event : timeline()) {
        // rfind with position 0 can match only at the start, which makes it a prefix test. An
        // empty list of prefixes keeps nothing.
        if (std::any_of(prefixes.begin(), prefixes.end(),
                        [&](const std::string &prefix) { return event.rfind(prefix, 0) == 0; })) {
            kept.push_back(event);
        }
    }
    return kept;
}

std::vector<FwUpdate::UpdateStepStatus> UpdateRig::steps() const
{
    std::lock_guard lock(m_mutex);
    return m_steps;
}

std::vector<FwUpdate::Progress> UpdateRig::progress() const
{
    std::lock_guard lock(m_mutex);
    return m_progress;
}

void UpdateRig::clearRecords()
{
    std::lock_guard lock(m_mutex);
    m_timeline.clear();
    m_steps.clear();
    m_progress.clear();
    // Forgets the last step too, so that the next status is noted in the timeline even if it
    // belongs to the same step. Outcomes and the counters used by restart are left alone.
    m_lastNotedStep.reset();
}

} // namespace tvx::test
