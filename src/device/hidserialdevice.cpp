#include "device/hidserialdevice.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/api.h"
#include "device/apiworker.h"
#include "device/busclaim.h"
#include "device/features/hiddevicevalues.h"
#include "device/features/hidmeasurements.h"
#include "device/features/hidupdate.h"
#include "device/rebootturns.h"
#include "device/turnwait.h"
#include "device/usbidentities.h"
#include "hid/report/guarded.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/absmoduledata.h"
#include "hid/report/request/abswavelength.h"
#include "hid/report/request/bootloaderespflash.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/bootloaderlock.h"
#include "hid/report/request/bootloaderreboot.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/dorv384triggermeasurement.h"
#include "hid/report/request/dorv96triggermeasurement.h"
#include "hid/report/request/environment.h"
#include "hid/report/request/espstatus.h"
#include "hid/report/request/files.h"
#include "hid/report/request/flash.h"
#include "hid/report/request/flashlocation.h"
#include "hid/report/request/flashpreparepartitionforreboot.h"
#include "hid/report/request/flufilterset.h"
#include "hid/report/request/heartbeat.h"
#include "hid/report/request/ledbareffects.h"
#include "hid/report/request/ovra1status.h"
#include "hid/report/request/ovra1triggermeasurement.h"
#include "hid/report/request/ovra96status.h"
#include "hid/report/request/ovra96triggermeasurement.h"
#include "hid/report/request/progress.h"
#include "hid/report/request/sivo96triggermeasurement.h"
#include "hid/report/request/status.h"
#include "hid/report/request/supportedreports.h"
#include "hid/report/request/supportedrpcs.h"
#include "hid/report/request/versions.h"
#include "hid/report/response/diagnostics.h"
#include "hid/report/response/responsereport.h"

namespace tevrix::device::library::detail::device {

using namespace std::chrono_literals;
using tvx::devices::tevrix::hid::guarded;
using tvx::devices::tevrix::hid::hidLog;
using tvx::devices::tevrix::hid::REPORT_ID_SUPPORTED_REPORTS;
namespace report = tvx::devices::tevrix::hid::report;
namespace request = report::request;
namespace response = report::response;
using ReturnCode = report::Report::ReturnCode;
using request::BootloaderReboot;
using ReconnectResult = BootloaderReboot::ReconnectResult;
using ReconnectResultCallback = BootloaderReboot::ReconnectResultCallback;

namespace {

// The text data field 4 holds in the bootloader of the 96-well absorbance
// reader, which shares its USB identity with the single-sample reader.
constexpr char kOvra96BootloaderText[] = "Bootloader v1.1.0 09-02-2023";
// The protocol thread sleeps at most this long.
constexpr auto kMaxProtocolSleep = 5000ms;

std::vector<VidPid> identityPairs()
{
    std::vector<VidPid> pairs;
    for (const auto &row : USB_DEVICE_IDS) {
        pairs.emplace_back(row.vid, row.pid);
    }
    return pairs;
}

// The identities under which a 96-well absorbance reader may come back
// without a serial number: its bootloader shows the shared one.
std::vector<VidPid> absorbanceIdentities()
{
    std::vector<VidPid> pairs;
    for (const auto &row : USB_DEVICE_IDS) {
        if (row.kind == TEVRIX_DEVICE_TYPE_OVRA_SHARED || row.kind == TEVRIX_DEVICE_TYPE_OVRA96) {
            pairs.emplace_back(row.vid, row.pid);
        }
    }
    return pairs;
}

void addCandidate(CandidateList &candidates, Candidate candidate)
{
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
        candidates.push_back(std::move(candidate));
    }
}

// Which entry without a serial number a reboot's search takes. Only on the
// way into a bootloader that shows no serial number (or, for a session that
// never saw one, into any bootloader) is a new entry without one the reader.
// On the way back into the application, whatever serial number the session
// knows, it is the reader only as the bootloader that never left: one
// arriving meanwhile may be another session's reader on its way into its own
// bootloader.
ReaderMatch::SerialLess serialLessRule(bool intoBootloaderWithoutSerial, bool serialKnown, bool intoBootloader)
{
    return intoBootloaderWithoutSerial || (!serialKnown && intoBootloader) ? ReaderMatch::SerialLess::New
                                                                           : ReaderMatch::SerialLess::WhereItWas;
}

// What the start-up after a reboot answers for a reader the kind check
// refused; nothing else in the start-up answers this code.
constexpr int kNotTheDevicesReader = TEVRIX_ERROR_DEVICE_NOT_FOUND;

// A reader detected as `now` after a reboot can be the one detected as
// `before`: the same kind, or the two kinds of the 384-well reader, whose
// application on the shared identity gives no version text to tell it by
// (the kind left open) while its bootloader gives one that is not the
// 96-well absorbance reader's (the single-sample kind).
bool sameReaderKind(tevrix_device_types before, tevrix_device_types now)
{
    constexpr auto kUntold = TEVRIX_DEVICE_TYPE_OVRA_SHARED;
    constexpr auto kTold = TEVRIX_DEVICE_TYPE_OVRASOLO;
    return before == now || (before == kUntold && now == kTold) || (before == kTold && now == kUntold);
}

// A callback that answers exactly once, whichever way its device ends: the
// first call goes through, and when the last copy goes without one (carried
// by a task that the closing device dropped unrun) it is called with the
// answer given for that case, on the thread that let it go. Copies share the
// one answer.
template <typename... Args>
class AnswerOnce {
public:
    using Callback = std::function<void(Args...)>;

    static Callback wrap(Callback callback, std::type_identity_t<Args>... unanswered)
    {
        if (!callback) {
            return callback;
        }
        auto once = std::make_shared<AnswerOnce>(std::move(callback), std::move(unanswered)...);
        return [once](Args... args) { once->answer(std::move(args)...); };
    }

    AnswerOnce(Callback callback, Args... unanswered)
        : m_callback(std::move(callback)), m_unanswered(std::move(unanswered)...)
    {
    }
    AnswerOnce(const AnswerOnce &) = delete;
    AnswerOnce &operator=(const AnswerOnce &) = delete;
    ~AnswerOnce()
    {
        if (!m_answered.exchange(true)) {
            guarded("The answer of a dropped task", [this] { std::apply(m_callback, std::move(m_unanswered)); });
        }
    }

    void answer(Args... args)
    {
        if (!m_answered.exchange(true)) {
            m_callback(std::move(args)...);
        }
    }

private:
    Callback m_callback;
    std::tuple<Args...> m_unanswered;
    std::atomic<bool> m_answered{false};
};

// A transport and the bus claim's hold on the entry it has open, let go in
// that order: the entry stays this session's until the handle on it is
// closed, so no other open takes a reader whose handle is still open.
class HeldTransport {
public:
    HeldTransport() = default;
    HeldTransport(std::unique_ptr<HidWorker> worker, BusClaim::OpenHold hold)
        : m_hold(std::move(hold)), m_worker(std::move(worker))
    {
    }
    ~HeldTransport() { reset(); }
    HeldTransport(HeldTransport &&) noexcept = default;
    HeldTransport &operator=(HeldTransport &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_hold = std::move(other.m_hold);
            m_worker = std::move(other.m_worker);
        }
        return *this;
    }
    HeldTransport(const HeldTransport &) = delete;
    HeldTransport &operator=(const HeldTransport &) = delete;

    // Joins the transport's I/O thread (its handle closed), then gives the
    // entry back.
    void reset() noexcept
    {
        m_worker.reset();
        m_hold = {};
    }
    explicit operator bool() const { return m_worker != nullptr; }
    HidWorker *operator->() const { return m_worker.get(); }

private:
    BusClaim::OpenHold m_hold;
    std::unique_ptr<HidWorker> m_worker;
};

// The kind classes registered where the device lists their report.
template <typename Class>
void registerIfListed(report::ReportHandler<request::RequestReport> &registry, ProtocolHandler &handler,
                      const std::vector<uint16_t> &ids, uint16_t id)
{
    if (std::find(ids.begin(), ids.end(), id) != ids.end() && !registry.reportAvailable<Class>()) {
        registry.registerReport<Class>(handler);
    }
}

} // namespace

// Everything one device object holds, and the threads' ways into it.
//
// Threads: the opening caller runs open(); the protocol thread runs every
// pass and every engine callback (errors, the reboot hook and the reconnect
// callbacks, the initialisation chain's completions, letting a silent
// reader go); the task worker runs the reboot's drop and reopen tasks,
// and joins every transport let go after the open (the protocol thread
// hands its own over, never joining an I/O thread itself); the HID I/O
// thread only queues reports and wakes the protocol thread. The closing
// caller runs shutdown(), which joins the task worker, the transport and
// the protocol thread; none of them ever holds the last reference to the
// device, so none is joined from itself.
// A reboot's reconnect is planned on the protocol thread before the reboot
// report goes out (its candidates, the other readers already on the bus,
// the reboot turn when the reader leaves or may come back as an entry
// without a serial number) and carried out on the task worker; the bus
// claim holds its targets in between.
// Locks: the device mutex comes before the engine's own. stateMutex,
// wakeMutex and reconnectMutex are leaves: nothing is locked and no callback
// runs under them; under transportMutex only the bus claim's leaf mutex is
// taken.
class HidSerialDevicePrivate {
public:
    HidSerialDevicePrivate(HidSerialDevice *ownerDevice, OpenMode mode, HidSerialDevice::SharedBus sharedBus,
                           const Timings &timingValues, std::shared_ptr<BusClaim> busClaim);
    ~HidSerialDevicePrivate();
    HidSerialDevicePrivate(const HidSerialDevicePrivate &) = delete;
    HidSerialDevicePrivate &operator=(const HidSerialDevicePrivate &) = delete;

    // The public constructor's work after the private part exists.
    void open(const HidSerialDevice::Device &device);
    // Stops everything in the order that leaves no thread behind and no task
    // touching what goes: the task worker before the transport, the
    // transport before the protocol thread. Idempotent.
    void shutdown(bool switchOff);
    // Switches the heartbeat off while the transport is open; the pause the
    // task worker needs to send it, or zero.
    std::chrono::milliseconds switchHeartbeatOff();
    // The steps of shutdown that leave the threads running: the closing
    // flag, the transport, and every pending request answered; the future
    // is ready once the task worker and the protocol thread have done them.
    std::future<void> disconnect();
    // A reconnect still searching ends within one attempt and stores
    // nothing; no transport is taken again.
    void markClosing();
    // Whatever still waits for an answer hears Cancelled now, not never; on
    // the protocol thread, which must be running.
    void cancelPending();

    // The start-up chain with the reader of the transport just stored, which
    // shows `shown`; done(0) once the device is ready. The kind detected and
    // the identity shown become the device's only once the reader is taken:
    // after a reboot (`kindBefore` given) a reader of another kind than the
    // device's is not its reader, and done answers an error before anything
    // of this device's is written to it, the device keeping its kind and
    // identity.
    void initialize(OpenMode mode, VidPid shown, std::function<void(int)> &&done,
                    std::optional<tevrix_device_types> kindBefore = std::nullopt);
    static tevrix_device_types typeFromVidPid(uint16_t vid, uint16_t pid) { return kindFromVidPid(vid, pid); }
    // Keeps the report list of a start-up that completed as what the reader
    // offers; the engine's own list is cleared whenever the reader restarts.
    void rememberOfferedReports();
    // The kind of the reader showing `shown`, told by its version text where
    // the identity is shared; handed to `next`, not stored.
    void determineTypeFromVidPidAndFields(VidPid shown, std::function<void(tevrix_device_types)> &&next);
    void setTypeSpecificValues();
    void registerTypeSpecificReports();
    void registerClassesByReportIds(const std::vector<uint16_t> &ids);
    void processProtocolHandlerData();
    void reconnect(ReconnectResultCallback &&resultCallback);
    // One search for the reader and, once found, its start-up; a reader
    // the kind check refuses is let go and the search goes on without it,
    // to the deadline counted from `began`.
    void search(ReaderMatch plan, std::chrono::steady_clock::time_point began,
                ReconnectResultCallback resultCallback);

    // Callbacks the engine and BootloaderReboot call.
    void onError(int code, const std::string &message);
    // A request was given up after its retries: the reader is let go for
    // good. On the protocol thread.
    void letSilentReaderGo();
    void wakeProtocolThread();
    // A report reached the send queue: without an open transport, what
    // waits for the reader ends as the calls that waited on it ended.
    void checkTransportForNewEntry();
    void installReconnectCallbacks(BootloaderReboot &reboot);
    void dropTask(const ReconnectResultCallback &resultCallback);
    void reopenTask(ReconnectResultCallback resultCallback);

    // The prepare-reconnect callback: takes the reboot turn when the reader
    // leaves or may come back as an entry without a serial number, then
    // begins the restart and lets the report go. A turn held elsewhere is
    // waited for on a thread of its own (waitForTurn); a device being closed
    // begins no restart. On the protocol thread.
    void prepareReconnect(BootloaderReboot::GoOnCallback &&goOn);
    // Waits for the turn of the identities without holding up the protocol
    // thread, where the restart then goes on, or ends unsent when the device
    // is closed meanwhile. Until then the device answers as one whose
    // reader restarts.
    void waitForTurn(std::vector<VidPid> identities, BootloaderReboot::GoOnCallback goOn);
    // The turn held (or none needed): plans the reconnect, holds its
    // targets, lets the coming USB error pass. On the protocol thread.
    void beginRestart(RebootTurns::Turn turn);
    // Joins the thread of a wait for the turn that has ended.
    void joinTurnWait();
    // Where the reader may come back: under the identity it left and the one
    // of its first open, with its serial number; a 96-well absorbance
    // reader also without one.
    CandidateList reconnectCandidates() const;
    // The entries of the identities on the bus now, except the one at `own`:
    // the other readers of a reboot about to begin.
    static EntryList entriesBesides(const std::vector<VidPid> &identities, const std::string &own);
    // What the reconnect searches for, planned before the reboot report.
    ReaderMatch takeReconnectPlan();
    // The transport lost the entry it had open, its handle not yet closed:
    // unless the entry still shows, the reader went, and the reboot's plan
    // (the entry is no bootloader that never left, whatever arrives there
    // later) and the program's other sessions hear so. On the HID I/O thread.
    void noteReaderLeft(const UsbEntry &entry);
    // Shows the planned reconnect what is on the bus now: a path that left
    // since the reboot began is trusted no longer, and the sooner that is
    // seen, the less can change hands unseen before the search begins.
    void observeBus();
    // Pauses as pauseUnlessClosing, watching the bus once per connect
    // attempt's pause meanwhile.
    bool pauseWatching(std::chrono::milliseconds pause);
    // The reconnect has its outcome (or will never run): its targets are no
    // longer held, the turn goes back.
    void endReconnect();

    // The transport behind its guard. Whoever releases it takes it out and
    // destroys it outside the guard, on a thread that holds no device lock;
    // its entry stays claimed until then.
    HeldTransport takeTransport();
    // Stores the transport, the bus claim holding its entry, unless the
    // device is closing: a device being closed never takes a transport
    // again, and the transport refused comes back for the caller to destroy
    // outside the guard (none when stored). Nothing is stored in its place:
    // the open stores the first transport, and a reconnect the next one
    // after its drop task took the last one out; the reboots of a device
    // follow one another (the open's, then each of an update's after the
    // outcome of the one before), so no two reconnects overlap.
    std::unique_ptr<HidWorker> storeTransport(std::unique_ptr<HidWorker> transport);
    // Hands a transport taken out to the task worker, which joins its I/O
    // thread: the protocol thread, or a closer bounding its wait, never
    // waits for it.
    void releaseOnTaskWorker(HeldTransport transport);
    bool transportOpen() const;
    // The entry the transport was opened on, open or not; none without one.
    std::optional<UsbEntry> transportEntry() const;
    bool transportIgnoresErrors() const;
    void setTransportIgnoreError(bool ignore);
    // Sleeps, unless the device is being closed; false when it is.
    bool pauseUnlessClosing(std::chrono::milliseconds pause);
    HidWorker::ConnectHooks connectHooks();

    tevrix_device_types type() const;
    // The serial number of the first open; empty when the reader showed none.
    std::string firstSerial() const;

    HidSerialDevice *const owner;
    const Timings timings;
    const HidSerialDevice::HeldElsewhere heldElsewhere;
    const std::function<void(const UsbEntry &)> readerLeftElsewhere;
    const OpenMode openMode;
    const std::shared_ptr<BusClaim> claim;
    RebootTurns &turns;
    // Requested when the device closes: a wait for a reboot turn ends.
    std::stop_source stopSource;
    // A restart is under way: from before it cancels the device's requests
    // until its reconnect has its outcome (the reader found and its start-up
    // over, or none found), or until it ended with the transport kept (its
    // report held back, or its request failed: never sent, unsupported or
    // unanswered; a reader that refuses the request with a code of its own
    // may restart all the same, and the reconnect follows). Calls meanwhile
    // answer at once as while the reader restarts, also while a reader found
    // starts up (it may prove to be of another kind); the engine's hold keeps
    // anything of theirs from going out ahead of the restart's report.
    // atomic: read by callers (isOpen) and the task worker, written by the
    // thread that begins the restart, the protocol thread and the task
    // worker.
    std::atomic<bool> restartUnderWay{false};
    // The reader was let go for not answering (see letSilentReaderGo), and
    // no transport was stored since. atomic: written on the protocol
    // thread and by whoever stores a transport, read where a report reaches
    // the send queue.
    std::atomic<bool> readerSilent{false};

    // Guards what callers read while the protocol thread or a reconnect
    // rewrites it: the detected kind, the last protocol error, the identity.
    mutable std::mutex stateMutex;
    // The kind and the identity of the last reader the device took (its
    // start-up passed the kind check): a stranger let go changes neither.
    tevrix_device_types detectedType = TEVRIX_DEVICE_TYPE_UNKNOWN;
    // The reports the reader listed when its last start-up completed, sorted:
    // what the capability checks answer from, also once the reader is gone.
    std::vector<uint16_t> offeredReports;
    int lastErrorCode = 0;
    std::string lastErrorMessage;
    uint16_t vid = 0;
    uint16_t pid = 0;
    // The serial number of the first open.
    std::string serial;
    // The identity of the first open, which the reader shows again in the
    // program it was opened in.
    uint16_t firstVid = 0;
    uint16_t firstPid = 0;

    // Guards the plan of the reboot under way and the turn it holds, from
    // the prepare-reconnect callback to the end of the reconnect.
    std::mutex reconnectMutex;
    std::optional<ReaderMatch> plannedReconnect;
    RebootTurns::Turn rebootTurn;

    // Held by the protocol thread around each pass (the no-ack reboot sleeps
    // in one); taken by the destructor to stop it between two passes.
    std::recursive_mutex deviceMutex;
    bool protocolRunning = false;
    // The wake-ups take this mutex, never the device mutex: the HID I/O
    // thread, the task worker and callers wake the protocol thread without
    // waiting for a pass. Nothing is locked under it.
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
    bool wakePending = false;

    report::ProtocolHandler protocolHandler;
    features::HidDeviceValues deviceValues;
    features::HidMeasurements measurements;
    features::HidUpdate update;
    // Joined by shutdown, before the features and the engine go.
    std::thread protocolThread;
    ApiWorker apiWorker;

    // Guards the transport and the closing flag; held only to move the
    // pointer or read the transport's atomic flags, never while a transport
    // is built or destroyed.
    mutable std::mutex transportMutex;
    std::condition_variable closingCondition;
    HeldTransport hidWorker;
    // atomic: read by a reconnect's connect loop on its I/O thread.
    std::atomic<bool> closing{false};

    // Guards the thread of a wait for the reboot turn: started on the
    // protocol thread, joined there before the next one starts and by the
    // closing thread. It ends once the wait has its outcome, which it hands
    // to the protocol thread; it waits for nothing of this device's.
    std::mutex turnWaitMutex;
    std::jthread turnWait;

    // Last, so that every field the mark touches is there when the unload's
    // stop runs it, at once if the unload has begun already, and the
    // callback is gone before they are: the process's unload marks the
    // device closing, also while it is being opened.
    std::stop_callback<std::function<void()>> closeAtUnload;
};

HidSerialDevicePrivate::HidSerialDevicePrivate(HidSerialDevice *ownerDevice, OpenMode mode,
                                               HidSerialDevice::SharedBus sharedBus, const Timings &timingValues,
                                               std::shared_ptr<BusClaim> busClaim)
    : owner(ownerDevice), timings(timingValues), heldElsewhere(std::move(sharedBus.heldElsewhere)),
      readerLeftElsewhere(std::move(sharedBus.readerLeft)), openMode(mode),
      claim(busClaim ? std::move(busClaim) : std::make_shared<BusClaim>()), turns(Api::instance().rebootTurns()),
      protocolHandler(std::make_unique<report::ReportHandler<request::RequestReport>>(),
                      std::make_unique<report::ReportHandler<response::ResponseReport>>(), 0x4000, 1, false),
      deviceValues(*ownerDevice, Api::instance().memory()), measurements(*ownerDevice, Api::instance().memory()),
      update(*ownerDevice, protocolHandler, timingValues), apiWorker(protocolHandler, timingValues),
      closeAtUnload(std::move(sharedBus.unloading), [this] { markClosing(); })
{
    auto &registry = protocolHandler.requestHandler();
    registry.registerReport<BootloaderReboot>(protocolHandler);
    registry.registerReport<request::BootloaderLock>(protocolHandler);
    registry.registerReport<request::BootloaderFlash>(protocolHandler);
    registry.registerReport<request::BootloaderEspFlash>(protocolHandler);
    registry.registerReport<request::DataFields>(protocolHandler);
    registry.registerReport<request::Environment>(protocolHandler);
    registry.registerReport<request::EspStatus>(protocolHandler);
    registry.registerReport<request::Flash>(protocolHandler);
    registry.registerReport<request::FlashLocations>(protocolHandler);
    registry.registerReport<request::FlashPreparePartitionForReboot>(protocolHandler);
    registry.registerReport<request::Files>(protocolHandler);
    registry.registerReport<request::Heartbeat>(protocolHandler);
    registry.registerReport<request::LedBarEffects>(protocolHandler);
    registry.registerReport<request::Progress>(protocolHandler);
    registry.registerReport<request::SupportedRpcs>(protocolHandler);
    registry.registerReport<request::Versions>(protocolHandler);
    protocolHandler.setAckTimeout(REPORT_ID_SUPPORTED_REPORTS, timings.supportedReportsAckTimeout);
    protocolHandler.setDataTimeout(REPORT_ID_SUPPORTED_REPORTS, timings.supportedReportsDataTimeout);
    protocolHandler.responseHandler().registerReport<response::Diagnostics>(protocolHandler);
}

HidSerialDevicePrivate::~HidSerialDevicePrivate()
{
    shutdown(false);
    // Every thread is joined: nothing plans or ends a reconnect any more.
    endReconnect();
    claim->release();
}

HidWorker::ConnectHooks HidSerialDevicePrivate::connectHooks()
{
    HidWorker::ConnectHooks hooks;
    hooks.cancelled = [this] { return closing.load(); };
    hooks.heldElsewhere = [this](const UsbEntry &entry, bool showsAskersSerial) {
        return heldElsewhere && heldElsewhere(entry, {showsAskersSerial, nullptr});
    };
    hooks.take = [this](const UsbEntry &entry, bool showsAskersSerial) {
        if (heldElsewhere) {
            return !heldElsewhere(entry, {showsAskersSerial, claim.get()});
        }
        claim->reserve(entry);
        return true;
    };
    hooks.giveBack = [this](const UsbEntry &entry) { claim->giveBack(entry); };
    hooks.lost = [this](const UsbEntry &entry) { noteReaderLeft(entry); };
    return hooks;
}

void HidSerialDevicePrivate::open(const HidSerialDevice::Device &device)
{
    // Only the process's unload closes a device before its constructor
    // returned: nothing is opened then.
    if (closing) {
        throw DeviceDisconnected();
    }
    // One exact attempt, on the entry the enumeration chose when it names
    // one; DeviceNotFound and DeviceAmbiguous pass through.
    auto transport = std::make_unique<HidWorker>(
        protocolHandler, ReaderMatch::firstOpen({device.vid, device.pid, device.serial}, claim->chosenPath()), false,
        0ms, timings, connectHooks());
    const VidPid shown{transport->vid(), transport->pid()};
    {
        std::lock_guard lock(stateMutex);
        serial = transport->serial();
        std::tie(firstVid, firstPid) = shown;
    }
    if (storeTransport(std::move(transport))) {
        throw DeviceDisconnected();
    }

    protocolHandler.registerErrorCallback([this](int code, const std::string &message) { onError(code, message); });
    protocolHandler.requestHandler().callWhenAvailable<BootloaderReboot>(
        [this](BootloaderReboot &reboot) { installReconnectCallbacks(reboot); });
    protocolHandler.registerProcessingRequestedCallback([this] { wakeProtocolThread(); });
    protocolHandler.registerSendQueueRemoveEntryCallback([this] { wakeProtocolThread(); });
    protocolHandler.registerSendQueueNewEntryCallback([this] { checkTransportForNewEntry(); });

    {
        std::lock_guard lock(deviceMutex);
        protocolRunning = true;
    }
    protocolThread = std::thread([this] { guarded("The protocol thread", [this] { processProtocolHandlerData(); }); });

    auto result = std::make_shared<std::promise<int>>();
    auto initialized = result->get_future();
    initialize(openMode, shown, [result](int code) { result->set_value(code); });
    const int code = initialized.get();
    if (code == 0) {
        claim->keepReader();
        registerTypeSpecificReports();
        return;
    }
    if (code == TEVRIX_ERROR_INIT_API_TOO_NEW) {
        throw DeviceApiToNew();
    }
    takeTransport().reset();
    throw DeviceDisconnected();
}

void HidSerialDevicePrivate::markClosing()
{
    {
        std::lock_guard lock(transportMutex);
        closing = true;
    }
    closingCondition.notify_all();
    // A restart waiting for its reboot turn, on a thread of its own, stops
    // waiting; its outcome, no restart, goes to the protocol thread.
    stopSource.request_stop();
}

void HidSerialDevicePrivate::cancelPending()
{
    auto aborted = std::make_shared<std::promise<void>>();
    auto done = aborted->get_future();
    protocolHandler.abortCommunication(false, ProtocolHandler::DoneCallback([aborted] { aborted->set_value(); }));
    done.wait();
}

std::chrono::milliseconds HidSerialDevicePrivate::switchHeartbeatOff()
{
    if (!transportOpen()) {
        return 0ms;
    }
    apiWorker.enableHeartbeat(false);
    return timings.closePause;
}

std::future<void> HidSerialDevicePrivate::disconnect()
{
    markClosing();
    // Requests queued after this find no transport and are cancelled as they
    // come.
    releaseOnTaskWorker(takeTransport());
    auto released = std::make_shared<std::promise<void>>();
    auto future = released->get_future();
    // The task worker runs its tasks in order, and a device closed meanwhile
    // drops them in order: either way this one comes after the transport's
    // release, and answers.
    auto settle = [this, released] {
        apiWorker.addTask(AnswerOnce<>::wrap([released] { released->set_value(); }));
    };
    if (protocolThread.joinable()) {
        protocolHandler.abortCommunication(false, ProtocolHandler::DoneCallback(settle));
    } else {
        settle();
    }
    return future;
}

void HidSerialDevicePrivate::shutdown(bool switchOff)
{
    markClosing();
    // A wait for a reboot turn ends with the mark; its outcome, no restart,
    // reaches the protocol thread before the pending requests are cancelled
    // below.
    joinTurnWait();
    if (switchOff) {
        std::this_thread::sleep_for(switchHeartbeatOff());
    }
    apiWorker.stop();
    takeTransport().reset();
    if (!protocolThread.joinable()) {
        return;
    }
    cancelPending();
    {
        std::lock_guard lock(deviceMutex);
        protocolRunning = false;
    }
    wakeProtocolThread();
    protocolThread.join();
    // What the protocol thread queued since the worker stopped (a reconnect's
    // next step, a waiting measurement's turn) never runs: it answers its
    // callers here, while every part of the device is still there.
    apiWorker.stop();
}

// ---- Initialisation

void HidSerialDevicePrivate::rememberOfferedReports()
{
    auto offered = protocolHandler.requestHandler().report<request::SupportedReports>().supportedReports();
    std::sort(offered.begin(), offered.end());
    std::lock_guard lock(stateMutex);
    offeredReports = std::move(offered);
}

void HidSerialDevicePrivate::initialize(OpenMode mode, VidPid shown, std::function<void(int)> &&done,
                                        std::optional<tevrix_device_types> kindBefore)
{
    protocolHandler.initialize(ProtocolHandler::InitializeCallback([this, mode, shown, done = std::move(done),
                                                                    kindBefore](int code) {
        if (code != 0) {
            done(code);
            return;
        }
        determineTypeFromVidPidAndFields(shown, [this, mode, shown, done, kindBefore](tevrix_device_types kind) {
            if (kindBefore && !sameReaderKind(*kindBefore, kind)) {
                // Another program's reader, or one that restarted on its
                // own: nothing of this device's is written to it, and the
                // device stays what its own reader made it.
                hidLog(HidLogLevel::Error,
                       "The reader found after the restart is of kind {}, the device's of kind {}: it is not the "
                       "device's reader.",
                       static_cast<int>(kind), static_cast<int>(*kindBefore));
                done(kNotTheDevicesReader);
                return;
            }
            {
                // The serial number stays the one of the first open.
                std::lock_guard lock(stateMutex);
                detectedType = kind;
                std::tie(vid, pid) = shown;
            }
            update.setDeviceType(kind, shown.second);
            const bool inBootloader = owner->inBootloaderMode();
            const bool reboot = (mode == OpenMode::Application && inBootloader) ||
                                (mode == OpenMode::Bootloader && !inBootloader);
            if (!reboot) {
                rememberOfferedReports();
                setTypeSpecificValues();
                apiWorker.enableHeartbeat(true);
                done(0);
                return;
            }
            // The reconnect runs this chain again, unchanged, and switches
            // the heartbeat on; its outcome arrives here.
            auto rebootCommand = protocolHandler.requestHandler().reportPtr<BootloaderReboot>();
            if (!rebootCommand) {
                done(TEVRIX_ERROR_REBOOT_FAILED);
                return;
            }
            rebootCommand->reboot(report::ResultCallback([done](ReturnCode rebooted, const std::any &, unsigned) {
                done(rebooted == ReturnCode::Success ? int{TEVRIX_ERROR_NONE} : int{TEVRIX_ERROR_REBOOT_FAILED});
            }));
        });
    }));
}

void HidSerialDevicePrivate::determineTypeFromVidPidAndFields(VidPid shown,
                                                              std::function<void(tevrix_device_types)> &&next)
{
    const tevrix_device_types rowKind = typeFromVidPid(shown.first, shown.second);
    if (rowKind != TEVRIX_DEVICE_TYPE_OVRA_SHARED) {
        next(rowKind);
        return;
    }
    auto fields = protocolHandler.requestHandler().reportPtr<request::DataFields>();
    if (!fields || !fields->supported()) {
        next(TEVRIX_DEVICE_TYPE_OVRA_SHARED);
        return;
    }
    // The two absorbance readers share this identity; the 96-well one's
    // bootloader names itself in data field 4.
    fields->readDataFieldValue(
        request::DATA_FIELD_VERSION_TEXT,
        report::ResultCallback([next = std::move(next)](ReturnCode code, const std::any &data, unsigned) {
            tevrix_device_types kind = TEVRIX_DEVICE_TYPE_OVRA_SHARED;
            const auto *field = std::any_cast<request::DataFields::Field>(&data);
            if (code == ReturnCode::Success && field != nullptr && field->value) {
                if (const auto *text = std::get_if<std::string>(&*field->value)) {
                    kind = *text == kOvra96BootloaderText ? TEVRIX_DEVICE_TYPE_OVRA96 : TEVRIX_DEVICE_TYPE_OVRASOLO;
                }
            }
            next(kind);
        }));
}

void HidSerialDevicePrivate::setTypeSpecificValues()
{
    if (type() == TEVRIX_DEVICE_TYPE_OVRASOLO && !owner->inBootloaderMode()) {
        // The single-sample reader measures on its own in auto mode; the
        // library triggers every measurement itself.
        deviceValues.writeDeviceField(request::DATA_FIELD_AUTO_MODE, uint32_t{0}, {});
    }
}

void HidSerialDevicePrivate::registerTypeSpecificReports()
{
    auto &registry = protocolHandler.requestHandler();
    auto &handler = protocolHandler;
    switch (type()) {
    case TEVRIX_DEVICE_TYPE_OVRA96:
        registry.registerReport<request::Ovra96Status>(handler);
        registry.registerReport<request::AbsWavelength>(handler);
        registry.registerReport<request::Ovra96TriggerMeasurement>(handler);
        registry.registerReport<request::AbsModuleData>(handler);
        return;
    case TEVRIX_DEVICE_TYPE_OVRASOLO:
        registry.registerReport<request::Ovra1Status>(handler);
        registry.registerReport<request::AbsWavelength>(handler);
        registry.registerReport<request::Ovra1TriggerMeasurement>(handler);
        // Its application restarts without acknowledging the reboot.
        if (auto reboot = registry.reportPtr<BootloaderReboot>()) {
            reboot->setNoAckWorkaround(true);
        }
        return;
    case TEVRIX_DEVICE_TYPE_DORV96:
        registry.registerReport<request::Status>(handler);
        registry.registerReport<request::Dorv96TriggerMeasurement>(handler);
        return;
    case TEVRIX_DEVICE_TYPE_DORV384:
        registry.registerReport<request::Status>(handler);
        registry.registerReport<request::Dorv96TriggerMeasurement>(handler);
        registry.registerReport<request::Dorv384TriggerMeasurement>(handler);
        return;
    case TEVRIX_DEVICE_TYPE_SIVO96:
        registry.registerReport<request::Status>(handler);
        registry.registerReport<request::FluFilterSet>(handler);
        registry.registerReport<request::Sivo96TriggerMeasurement>(handler);
        return;
    case TEVRIX_DEVICE_TYPE_UNKNOWN:
    case TEVRIX_DEVICE_TYPE_OVRA_SHARED:
        break;
    }
    // Kinds 0, 4 and anything unknown: what the device's report list names.
    registry.registerReport<request::Status>(handler);
    registry.registerReport<request::AbsWavelength>(handler);
    registerClassesByReportIds(registry.report<request::SupportedReports>().supportedReports());
    protocolHandler.addSupportedReportsChangedCallback(
        [this](const std::vector<uint16_t> &ids) { registerClassesByReportIds(ids); });
}

void HidSerialDevicePrivate::registerClassesByReportIds(const std::vector<uint16_t> &ids)
{
    using namespace tvx::devices::tevrix::hid;
    auto &registry = protocolHandler.requestHandler();
    registerIfListed<request::Ovra96TriggerMeasurement>(registry, protocolHandler, ids, REPORT_ID_OVRA96_MEASUREMENT);
    registerIfListed<request::Ovra1TriggerMeasurement>(registry, protocolHandler, ids, REPORT_ID_OVRASOLO_MEASUREMENT);
    registerIfListed<request::Dorv96TriggerMeasurement>(registry, protocolHandler, ids, REPORT_ID_DORV96_MEASUREMENT);
    registerIfListed<request::Dorv384TriggerMeasurement>(registry, protocolHandler, ids, REPORT_ID_DORV384_MEASUREMENT);
    registerIfListed<request::Sivo96TriggerMeasurement>(registry, protocolHandler, ids, REPORT_ID_SIVO96_MEASUREMENT);
    registerIfListed<request::FluFilterSet>(registry, protocolHandler, ids, REPORT_ID_FLU_FILTER_SET);
}

// ---- Protocol thread

void HidSerialDevicePrivate::processProtocolHandlerData()
{
    std::unique_lock device(deviceMutex);
    while (protocolRunning) {
        guarded("A protocol pass", [this] { protocolHandler.processReports(); });
        const auto wait = std::min(protocolHandler.nextReportTimeout().value_or(kMaxProtocolSleep), kMaxProtocolSleep);
        device.unlock();
        {
            // A wake-up that came during the pass is still pending here.
            std::unique_lock wake(wakeMutex);
            wakeCondition.wait_for(wake, wait, [this] { return wakePending; });
            wakePending = false;
        }
        device.lock();
    }
}

void HidSerialDevicePrivate::wakeProtocolThread()
{
    {
        std::lock_guard wake(wakeMutex);
        wakePending = true;
    }
    wakeCondition.notify_all();
}

void HidSerialDevicePrivate::checkTransportForNewEntry()
{
    // The HID I/O thread polls the send queue; without an open transport
    // nothing would ever take the report, so nothing may wait for it. A
    // call that was waiting on a reader let go for its silence (a measurement
    // parked behind the one given up, a read whose task ran late) answers
    // as the one given up did, not as one cancelled.
    if (!transportOpen()) {
        if (readerSilent) {
            protocolHandler.abandonCommunication();
        } else {
            protocolHandler.abortCommunication(false, std::nullopt);
        }
    }
}

void HidSerialDevicePrivate::onError(int code, const std::string &message)
{
    {
        std::lock_guard lock(stateMutex);
        lastErrorCode = code;
        lastErrorMessage = message;
    }
    // During a reboot the errors its departure causes are expected. Without
    // a transport the error counts as when errors are not ignored.
    if (code == 0 || transportIgnoresErrors()) {
        return;
    }
    hidLog(HidLogLevel::Error, "An error occured in the device communication. code: {} message: {}", code, message);
    if (code == TEVRIX_ERROR_REQUEST_ABANDONED) {
        letSilentReaderGo();
    }
}

void HidSerialDevicePrivate::letSilentReaderGo()
{
    // Here, before the caller of the request given up hears of it: whatever
    // that caller does next finds the device without its reader. The state
    // stays: what the reader offered, the supported queries go on answering;
    // only a reconnect's start-up asks it anew.
    readerSilent = true;
    releaseOnTaskWorker(takeTransport());
    // Requests still waiting were sent to the same silent reader, or would
    // have been: they end as not answered, not as cancelled.
    protocolHandler.abandonCommunication();
}

// ---- Reboot and reconnect

void HidSerialDevicePrivate::installReconnectCallbacks(BootloaderReboot &reboot)
{
    reboot.setNoAckPause(timings.noAckRebootPause);
    reboot.registerTriggerReconnectCallback([this](ReconnectResultCallback &&resultCallback) {
        // Every step of the reconnect carries the callback on as a task of the
        // worker or a callback of the engine; one that the closing device
        // drops unrun ends the reconnect as not found, as a search that
        // closing ends does.
        auto answer = AnswerOnce<ReconnectResult>::wrap(std::move(resultCallback), ReconnectResult::NotFound);
        apiWorker.addTask([this, answer = std::move(answer)] { dropTask(answer); });
    });
    // A measurement or calibration in flight keeps its result: the restart
    // begins once it has its answer.
    reboot.registerMayBeginCallback([this](BootloaderReboot::BeginCallback &&begin) {
        measurements.afterMeasurementInFlight(std::move(begin));
    });
    // So does an image transfer's step that holds the request queue: a
    // measurement awaiting its answer would hold it, and every call behind.
    protocolHandler.registerQueueTurnCallback(
        [this](std::function<void(ProtocolHandler::QueueTurn)> &&begin) {
            measurements.takeMeasurementTurn(std::move(begin));
        });
    reboot.registerRestartBeginsCallback([this] { restartUnderWay = true; });
    reboot.registerPrepareReconnectCallback(
        [this](BootloaderReboot::GoOnCallback &&goOn) { prepareReconnect(std::move(goOn)); });
    reboot.registerAbortReconnectCallback([this] {
        setTransportIgnoreError(false);
        endReconnect();
        restartUnderWay = false;
    });
}

void HidSerialDevicePrivate::prepareReconnect(BootloaderReboot::GoOnCallback &&goOn)
{
    // Whatever an earlier reboot left planned goes first: a turn this device
    // still held would keep it waiting for itself.
    endReconnect();
    if (closing) {
        // Closed, or the process unloads the library: the reader hears
        // nothing more.
        goOn(false);
        return;
    }
    std::vector<VidPid> identities = ReaderMatch::serialLessIdentities(reconnectCandidates(), transportEntry());
    if (identities.empty()) {
        beginRestart({});
        goOn(true);
        return;
    }
    if (auto turn = turns.tryTake(identities)) {
        beginRestart(std::move(turn));
        goOn(true);
        return;
    }
    // The restart leaves from or arrives at an entry without a serial number,
    // told from another reader's only by where it is: another reader of this
    // process in such a restart now could take this one's node, or this
    // search its.
    waitForTurn(std::move(identities), std::move(goOn));
}

void HidSerialDevicePrivate::waitForTurn(std::vector<VidPid> identities, BootloaderReboot::GoOnCallback goOn)
{
    // The restart has begun (the device answers as while its reader
    // restarts, see restartUnderWay): calls do not wait for another
    // session's restart either.
    hidLog(HidLogLevel::Info,
           "The restart waits until another reader's restart through a bootloader without a serial number has "
           "ended.");
    std::unique_lock lock(turnWaitMutex);
    // The last wait's thread has handed over its outcome: the restart it let
    // go on, or held back, ended before this one could begin.
    if (turnWait.joinable()) {
        turnWait.join();
    }
    // The closing thread marks the device closing before it takes this
    // lock: it joins a thread started here, or this sees the mark.
    if (closing) {
        lock.unlock();
        goOn(false);
        return;
    }
    try {
        turnWait = std::jthread([this, identities = std::move(identities), goOn] {
            waitForTurnThenGoOn(
                // The holder is another device, whose reconnect gives the
                // turn back once it found its reader or failed, never waiting
                // for this one (a device holds no turn while it waits for
                // one); closing the device, or the process's unload, ends the
                // wait at once.
                [&] { return turns.take(identities, stopSource.get_token()); },
                // Back on the protocol thread, whatever was queued meanwhile
                // (a heartbeat, a call's request) cancelled as the reboot's
                // own cancel did: the report goes out next.
                [this](std::function<void()> then) {
                    protocolHandler.abortCommunication(false, ProtocolHandler::DoneCallback(std::move(then)));
                },
                [this](RebootTurns::Turn turn) {
                    if (!turn || closing) {
                        return false;
                    }
                    beginRestart(std::move(turn));
                    return true;
                },
                goOn);
        });
    } catch (...) {
        lock.unlock();
        goOn(false);
    }
}

void HidSerialDevicePrivate::joinTurnWait()
{
    std::jthread ended;
    {
        std::lock_guard lock(turnWaitMutex);
        ended = std::move(turnWait);
    }
    if (ended.joinable()) {
        ended.join();
    }
}

void HidSerialDevicePrivate::beginRestart(RebootTurns::Turn turn)
{
    std::optional<UsbEntry> last = transportEntry();
    CandidateList candidates = reconnectCandidates();
    // Listed once the turn is held: a reader whose restart held it is back
    // where it stays while this one restarts.
    auto before = entriesBesides(ReaderMatch::identitiesOf(candidates), last ? last->path : std::string());
    std::string knownSerial = firstSerial();
    const bool intoBootloader = !owner->inBootloaderMode();
    const auto serialLess = serialLessRule(type() == TEVRIX_DEVICE_TYPE_OVRA96 && intoBootloader,
                                           !knownSerial.empty(), intoBootloader);
    ReaderMatch plan = ReaderMatch::afterReboot(std::move(candidates), std::move(knownSerial), std::move(before),
                                                std::move(last), serialLess, claim->keptSerial());
    // Held meanwhile: the reader under the path it left and every entry the
    // reconnect takes exactly, so no other session takes it (on its way into
    // a bootloader without a serial number, every such reader that arrives).
    claim->holdReconnectTargets(plan);
    {
        std::lock_guard lock(reconnectMutex);
        plannedReconnect = std::move(plan);
        rebootTurn = std::move(turn);
    }
    setTransportIgnoreError(true);
}

CandidateList HidSerialDevicePrivate::reconnectCandidates() const
{
    CandidateList candidates;
    std::lock_guard lock(stateMutex);
    candidates.emplace_back(vid, pid, serial);
    // The way back: the reader shows again the identity and serial number it
    // was first opened with.
    addCandidate(candidates, {firstVid, firstPid, serial});
    // The 96-well absorbance reader's bootloader shows the shared identity
    // without a serial number.
    if (detectedType == TEVRIX_DEVICE_TYPE_OVRA96) {
        for (const auto &[rowVid, rowPid] : absorbanceIdentities()) {
            addCandidate(candidates, {rowVid, rowPid, std::string()});
        }
    }
    return candidates;
}

EntryList HidSerialDevicePrivate::entriesBesides(const std::vector<VidPid> &identities, const std::string &own)
{
    EntryList entries = HidWorker::attachedEntries(identities);
    std::erase_if(entries, [&own](const UsbEntry &entry) { return entry.path == own; });
    return entries;
}

ReaderMatch HidSerialDevicePrivate::takeReconnectPlan()
{
    {
        std::lock_guard lock(reconnectMutex);
        if (plannedReconnect) {
            return *std::exchange(plannedReconnect, std::nullopt);
        }
    }
    // Unplanned (no prepare-reconnect callback ran): the candidates alone.
    std::string knownSerial = firstSerial();
    const auto serialLess = serialLessRule(false, !knownSerial.empty(), !owner->inBootloaderMode());
    return ReaderMatch::afterReboot(reconnectCandidates(), std::move(knownSerial), std::nullopt, std::nullopt,
                                    serialLess, claim->keptSerial());
}

void HidSerialDevicePrivate::observeBus()
{
    std::optional<ReaderMatch> plan;
    {
        std::lock_guard lock(reconnectMutex);
        plan = plannedReconnect;
    }
    if (!plan) {
        return;
    }
    for (const VidPid &identity : plan->identities()) {
        plan->observe(identity, HidWorker::attachedEntries({identity}));
    }
}

bool HidSerialDevicePrivate::pauseWatching(std::chrono::milliseconds pause)
{
    const auto end = std::chrono::steady_clock::now() + pause;
    for (;;) {
        observeBus();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return !closing;
        }
        if (!pauseUnlessClosing(std::min(left, std::max(timings.connectAttemptPause, 1ms)))) {
            return false;
        }
    }
}

void HidSerialDevicePrivate::noteReaderLeft(const UsbEntry &entry)
{
    // A failed read or write alone does not say the reader went; while the
    // handle is open its node passes to no other device, so an entry still
    // listed there is the reader.
    const EntryList now = HidWorker::attachedEntries({entry.identity()});
    if (std::find(now.begin(), now.end(), entry) != now.end()) {
        return;
    }
    {
        std::lock_guard lock(reconnectMutex);
        if (plannedReconnect) {
            // The copy the bus claim holds sees it too.
            plannedReconnect->lastEntryLeft();
        }
    }
    if (readerLeftElsewhere) {
        readerLeftElsewhere(entry);
    }
}

void HidSerialDevicePrivate::endReconnect()
{
    claim->releaseReconnectTargets();
    RebootTurns::Turn turn;
    {
        std::lock_guard lock(reconnectMutex);
        plannedReconnect.reset();
        std::swap(rebootTurn, turn);
    }
}

void HidSerialDevicePrivate::dropTask(const ReconnectResultCallback &resultCallback)
{
    pauseWatching(timings.dropTaskPause);
    takeTransport().reset();
    protocolHandler.clearState(ProtocolHandler::DoneCallback([this, resultCallback] {
        apiWorker.addTask([this, resultCallback] { reopenTask(resultCallback); });
    }));
}

void HidSerialDevicePrivate::reopenTask(ReconnectResultCallback resultCallback)
{
    pauseWatching(timings.reopenTaskPause);
    reconnect(std::move(resultCallback));
}

void HidSerialDevicePrivate::reconnect(ReconnectResultCallback &&resultCallback)
{
    search(takeReconnectPlan(), std::chrono::steady_clock::now(), std::move(resultCallback));
}

void HidSerialDevicePrivate::search(ReaderMatch plan, std::chrono::steady_clock::time_point began,
                                    ReconnectResultCallback resultCallback)
{
    const auto notFound = [this, &resultCallback] {
        endReconnect();
        restartUnderWay = false;
        hidLog(HidLogLevel::Error, "Reopening the device failed because the device could not be found.");
        resultCallback(ReconnectResult::NotFound);
    };
    if (closing) {
        notFound();
        return;
    }
    std::unique_ptr<HidWorker> transport;
    try {
        HidWorker::ConnectHooks hooks = connectHooks();
        hooks.began = began;
        transport = std::make_unique<HidWorker>(protocolHandler, plan, true, timings.connectTimeout, timings,
                                                std::move(hooks));
    } catch (const DeviceAmbiguous &) {
        endReconnect();
        restartUnderWay = false;
        hidLog(HidLogLevel::Error,
               "Reopening the device failed because there are too many devices to determine the right one.");
        resultCallback(ReconnectResult::TooManyDevices);
        return;
    } catch (const DeviceNotFound &) {
        notFound();
        return;
    } catch (const std::exception &e) {
        // Any other failure to build the transport counts as not found.
        hidLog(HidLogLevel::Error, "Opening the transport failed: {}", e.what());
        notFound();
        return;
    } catch (...) {
        notFound();
        return;
    }
    const UsbEntry found = transport->entry();
    const VidPid shown{found.vid, found.pid};
    const tevrix_device_types kindBefore = type();
    if (auto refused = storeTransport(std::move(transport))) {
        refused.reset();
        claim->giveBack(found);
        notFound();
        return;
    }
    // The targets and the reboot turn stay held until the reader is
    // accepted: a search that goes on past a refused reader still looks for
    // the one that may come back without a serial number.
    initialize(
        OpenMode::Unchanged, shown,
        [this, plan = std::move(plan), began, found, resultCallback = std::move(resultCallback)](int code) {
            if (code == kNotTheDevicesReader) {
                // Let go untouched, and never taken again in this search;
                // the device's own reader may still come back.
                releaseOnTaskWorker(takeTransport());
                ReaderMatch rest = plan.refusing(found);
                claim->holdReconnectTargets(rest);
                apiWorker.addTask([this, rest = std::move(rest), began, resultCallback] {
                    search(rest, began, resultCallback);
                });
                return;
            }
            // The reader is held as the open entry now, or let go; the next
            // reader of this process may reboot into a bootloader without a
            // serial number. Calls go to the reader from now on, no sooner:
            // not during the start-up, before the reader proved its kind.
            endReconnect();
            restartUnderWay = false;
            if (code == 0) {
                claim->keepReader();
                resultCallback(ReconnectResult::Success);
                return;
            }
            releaseOnTaskWorker(takeTransport());
            resultCallback(ReconnectResult::ReopenFailed);
        },
        kindBefore);
}

// ---- Transport

HeldTransport HidSerialDevicePrivate::takeTransport()
{
    std::lock_guard lock(transportMutex);
    return std::exchange(hidWorker, HeldTransport());
}

std::unique_ptr<HidWorker> HidSerialDevicePrivate::storeTransport(std::unique_ptr<HidWorker> transport)
{
    std::lock_guard lock(transportMutex);
    if (closing) {
        return transport;
    }
    auto hold = claim->holdOpen(transport->entry());
    hidWorker = HeldTransport(std::move(transport), std::move(hold));
    readerSilent = false;
    return nullptr;
}

void HidSerialDevicePrivate::releaseOnTaskWorker(HeldTransport transport)
{
    if (!transport) {
        return;
    }
    // Shared only because a task must be copyable; the task is its one owner.
    // A task dropped unrun by a closing device releases it on the closing
    // thread, which holds no device lock either.
    apiWorker.addTask([held = std::make_shared<HeldTransport>(std::move(transport))]() mutable { held.reset(); });
}

bool HidSerialDevicePrivate::transportOpen() const
{
    std::lock_guard lock(transportMutex);
    return hidWorker && hidWorker->isOpen();
}

std::optional<UsbEntry> HidSerialDevicePrivate::transportEntry() const
{
    std::lock_guard lock(transportMutex);
    if (!hidWorker) {
        return std::nullopt;
    }
    return hidWorker->entry();
}

bool HidSerialDevicePrivate::transportIgnoresErrors() const
{
    std::lock_guard lock(transportMutex);
    return hidWorker && hidWorker->isIgnoreError();
}

void HidSerialDevicePrivate::setTransportIgnoreError(bool ignore)
{
    std::lock_guard lock(transportMutex);
    if (hidWorker) {
        hidWorker->setIgnoreError(ignore);
    }
}

bool HidSerialDevicePrivate::pauseUnlessClosing(std::chrono::milliseconds pause)
{
    std::unique_lock lock(transportMutex);
    return !closingCondition.wait_for(lock, pause, [this] { return closing.load(); });
}

tevrix_device_types HidSerialDevicePrivate::type() const
{
    std::lock_guard lock(stateMutex);
    return detectedType;
}

std::string HidSerialDevicePrivate::firstSerial() const
{
    std::lock_guard lock(stateMutex);
    return serial;
}

// ---- HidSerialDevice

HidSerialDevice::HidSerialDevice(const Device &device, OpenMode mode, SharedBus bus, const Timings &timings,
                                 std::shared_ptr<BusClaim> claim)
    : d(std::make_unique<HidSerialDevicePrivate>(this, mode, std::move(bus), timings, std::move(claim)))
{
    // A throw destroys the private part, which stops and joins everything.
    d->open(device);
}

HidSerialDevice::~HidSerialDevice() { d->shutdown(true); }

ProtocolHandler &HidSerialDevice::protocolHandler() { return d->protocolHandler; }
ApiWorker &HidSerialDevice::apiWorker() { return d->apiWorker; }
features::HidDeviceValues &HidSerialDevice::deviceValues() { return d->deviceValues; }
features::HidMeasurements &HidSerialDevice::measurements() { return d->measurements; }
features::HidUpdate &HidSerialDevice::updateFeature() { return d->update; }

std::chrono::milliseconds HidSerialDevice::switchHeartbeatOff() { return d->switchHeartbeatOff(); }

std::future<void> HidSerialDevice::disconnect() { return d->disconnect(); }

bool HidSerialDevice::isOpen() const { return d->transportOpen() && !d->restartUnderWay; }

bool HidSerialDevice::restartUnderWay() const { return d->restartUnderWay; }

bool HidSerialDevice::readerSilent() const { return d->readerSilent; }

int HidSerialDevice::error() const
{
    std::lock_guard lock(d->stateMutex);
    return d->lastErrorCode;
}

std::string HidSerialDevice::errorMessage() const
{
    std::lock_guard lock(d->stateMutex);
    return d->lastErrorMessage;
}

OpenMode HidSerialDevice::openMode() const { return d->openMode; }

bool HidSerialDevice::offers(const request::RequestReport &report) const
{
    const auto &claimed = report.claimedReportIds();
    std::lock_guard lock(d->stateMutex);
    return std::all_of(claimed.begin(), claimed.end(), [&](uint16_t id) {
        return std::binary_search(d->offeredReports.begin(), d->offeredReports.end(), id);
    });
}

bool HidSerialDevice::inBootloaderMode() const
{
    const auto flash = d->protocolHandler.requestHandler().reportPtr<request::BootloaderFlash>();
    return flash && flash->supported();
}

HidSerialDevice::Device HidSerialDevice::deviceInformation() const
{
    std::lock_guard lock(d->stateMutex);
    return {d->detectedType, d->serial, d->vid, d->pid};
}

std::optional<UsbEntry> HidSerialDevice::heldEntry() const
{
    std::lock_guard lock(d->transportMutex);
    if (!d->hidWorker || !d->hidWorker->isOpen()) {
        return std::nullopt;
    }
    return d->hidWorker->entry();
}

std::shared_ptr<const BusClaim> HidSerialDevice::busClaim() const { return d->claim; }

std::size_t HidSerialDevice::deviceCount() { return HidWorker::deviceCount(identityPairs()); }

std::vector<HidSerialDevice::Device> HidSerialDevice::availableDevices()
{
    std::vector<Device> devices;
    for (Listed &listed : listedDevices()) {
        devices.push_back(std::move(listed.device));
    }
    return devices;
}

std::vector<HidSerialDevice::Listed> HidSerialDevice::listedDevices()
{
    std::vector<Listed> devices;
    for (const auto &row : USB_DEVICE_IDS) {
        for (UsbEntry &entry : HidWorker::attachedEntries({{row.vid, row.pid}})) {
            devices.push_back({{row.kind, std::move(entry.serial), entry.vid, entry.pid}, std::move(entry.path)});
        }
    }
    return devices;
}

} // namespace tevrix::device::library::detail::device
