#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bootloaderfirmware.h"
#include "commandfirmware.h"
#include "enginerig.h"
#include "flashslotfirmware.h"
#include "hid/feature/fwupdate.h"
#include "hid/report/request/bootloaderreboot.h"
#include "logcapture.h"
#include "readerpackage.h"
#include "updatefixtures.h"
#include "virtualdatafields.h"
#include "virtualdevice.h"
#include "virtualreboot.h"

namespace tvx::test {

using FwUpdate = tvx::devices::tevrix::hid::feature::FwUpdate;
using UpdateError = FwUpdate::Error;
using StepType = FwUpdate::UpdateStepType;
using ReconnectResult = tvx::devices::tevrix::hid::report::request::BootloaderReboot::ReconnectResult;

struct UpdateRigOptions {
    ReaderKind kind = ReaderKind::Dorv96;
    // AB: the application lists its flash slots (the slots of
    // VirtualFlashSlots::defaultSlots), so it updates into them.
    UpdateFlow flow = UpdateFlow::Direct;
    DeviceMode mode = DeviceMode::Application;
    // Command classes left out of the device's request registry.
    std::vector<std::string> unregistered;
    // Without a wireless-chip field id, wireless-module images are ignored.
    bool espRevisionField = true;
    // The flows' own waits, short so that a test runs in milliseconds.
    FwUpdate::Timings timings{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                              std::chrono::milliseconds(1)};

    UpdateRigOptions inMode(DeviceMode m) const
    {
        UpdateRigOptions o = *this;
        o.mode = m;
        return o;
    }
    UpdateRigOptions with(UpdateFlow f) const
    {
        UpdateRigOptions o = *this;
        o.flow = f;
        return o;
    }
    UpdateRigOptions withoutEspField() const
    {
        UpdateRigOptions o = *this;
        o.espRevisionField = false;
        return o;
    }
    UpdateRigOptions withSuccessPause(std::chrono::milliseconds pause) const
    {
        UpdateRigOptions o = *this;
        o.timings.successPause = pause;
        return o;
    }
    UpdateRigOptions without(std::string command) const
    {
        UpdateRigOptions o = *this;
        o.unregistered.push_back(std::move(command));
        return o;
    }
};

// One reader on the device side of an engine run by the device's threads,
// with an FwUpdate on the host side. The reader plays its application and
// its bootloader on one virtual reader, told apart by the reports it lists;
// report 0x100 restarts it into the other program (an A/B reader stays in
// its application and runs the slot prepared last). Once it restarts after
// images were written it reports the versions of what it runs: those of the
// images of the package the rig wrote (writePackage) that it took, release
// builds, unless a test set other versions (afterMainImage). The reconnect is played
// by a worker thread, as the device object does it: it re-runs the protocol
// start-up and reports a ReconnectResult (Success unless scripted).
//
// What the update did is kept as a timeline of events in wire order:
// "step:<type>", "reboot", "reconnect", "stm" (0x110), "esp:<address>:<size>"
// (0x111), "status", "versions", "read:<field>", "led:<level>", "slots",
// "slotwrite", "prepare".
class UpdateRig {
public:
    explicit UpdateRig(UpdateRigOptions options = {});
    ~UpdateRig();
    UpdateRig(const UpdateRig &) = delete;
    UpdateRig &operator=(const UpdateRig &) = delete;

    // Writes the package where updates read it (packagePath) and keeps its
    // images as those the reader may run.
    void writePackage(const PackageContents &package);
    // Writes the package and runs one update; the outcome, or none when none
    // came within the hang guard.
    std::optional<UpdateError> update(const PackageContents &package, bool factoryReset = false,
                                      bool allowUnsetReference = false);
    // The same, on a package already written.
    std::optional<UpdateError> update(const std::filesystem::path &package, bool factoryReset = false,
                                      bool allowUnsetReference = false);
    // Starts an update; false when FwUpdate refused it.
    bool start(const std::filesystem::path &package, bool factoryReset = false, bool allowUnsetReference = false);
    std::optional<UpdateError> waitForOutcome(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Every call of the done callback so far.
    std::vector<UpdateError> outcomes() const;
    // When the first outcome came, and when the last reconnect was reported.
    std::chrono::steady_clock::time_point outcomeAt() const;
    std::chrono::steady_clock::time_point lastReconnectAt() const;
    // Lets every pass the engine has been given run, so late calls show.
    void settle();

    std::filesystem::path packagePath() const { return m_dir / "update.zip"; }

    // What the reconnects after the next reboots report; Success once used up.
    void scriptReconnects(std::vector<ReconnectResult> results);
    // What the reader shows after each next main image: the chip names in
    // turn (the last one stays), and the versions (none: those of the
    // package's main image it took, a release build).
    void afterMainImage(std::vector<std::string> chipNames, std::optional<std::array<uint32_t, 6>> versions);
    // Runs on every restart of the reader, with its number from 1, once the
    // reader has switched (on the transport thread).
    void onRestart(std::function<void(int)> action);
    // Held reconnects wait until released.
    void holdReconnects(bool hold);

    std::vector<std::string> timeline() const;
    // The timeline's events that start with one of the prefixes.
    std::vector<std::string> timeline(const std::vector<std::string> &prefixes) const;
    std::vector<FwUpdate::UpdateStepStatus> steps() const;
    std::vector<FwUpdate::Progress> progress() const;
    void clearRecords();

    DeviceMode mode() const;
    VirtualReader &reader() { return m_engine.reader(); }
    ReaderModel &model() { return *m_model; }
    VirtualDataFields &fields() { return m_fields; }
    VirtualBootloader &bootloader() { return m_bootloader; }
    VirtualFlashSlots &slots() { return m_slots; }
    ProtocolHandler &handler() { return m_engine.handler(); }
    FwUpdate &fwUpdate() { return *m_update; }

    // Reports the host wrote that change what the reader holds.
    std::size_t writeTraffic() const;

    LogCapture log;

private:
    void note(std::string event);
    void restart();
    // The versions of what the reader runs once it restarted after the
    // images were written: a main image taken, the wireless-module regions
    // written since the last restart.
    void reportWhatRuns(bool mainImage, const std::optional<std::array<uint32_t, 6>> &versions,
                        const std::vector<VirtualBootloader::EspWrite> &moduleWrites);
    void switchReports(DeviceMode mode);
    void reconnectLoop();
    int initializeProtocol();
    void traceReports();

    UpdateRigOptions m_options;
    TempDir m_dir;
    EngineRig m_engine;
    std::shared_ptr<ReaderModel> m_model;
    VirtualDataFields m_fields;
    VirtualBootloader m_bootloader;
    VirtualFlashSlots m_slots;
    VirtualReboot m_reboot;
    std::unique_ptr<FwUpdate> m_update;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_timeline;
    std::optional<StepType> m_lastNotedStep;
    std::vector<FwUpdate::UpdateStepStatus> m_steps;
    std::vector<FwUpdate::Progress> m_progress;
    std::vector<UpdateError> m_outcomes;
    std::chrono::steady_clock::time_point m_outcomeAt;
    std::chrono::steady_clock::time_point m_lastReconnectAt;
    DeviceMode m_mode;
    std::size_t m_checksumsSeen = 0;
    std::size_t m_moduleWritesSeen = 0;
    // The images of the package written last.
    std::vector<PackageImage> m_images;
    std::deque<std::string> m_chipNames;
    std::optional<std::array<uint32_t, 6>> m_versionsAfter;
    std::deque<ReconnectResult> m_reconnects;
    std::deque<tvx::devices::tevrix::hid::report::request::BootloaderReboot::ReconnectResultCallback> m_pending;
    std::function<void(int)> m_onRestart;
    int m_restarts = 0;
    bool m_holdReconnects = false;
    bool m_reconnecting = false;
    bool m_stopping = false;

    std::unique_ptr<DeviceThreads> m_threads;
    std::thread m_reconnectThread;
};

} // namespace tvx::test
