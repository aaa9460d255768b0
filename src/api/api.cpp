#include "api/api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <ctime>
#endif

#include "device/busclaim.h"
#include "device/hidserialdevice.h"
#include "device/readermatch.h"
#include "device/rebootturns.h"
#include "hid/report/guarded.h"
#include "hid/report/logging.h"
#include "hid/report/neverdestroyed.h"

namespace tevrix::device::library::detail {

using device::BusClaim;
using device::HidSerialDevice;
using device::UsbEntry;
using tvx::devices::tevrix::hid::hidLogQuietly;
using tvx::devices::tevrix::hid::NeverDestroyed;

namespace {

// How long the whole unload may take: switching the heartbeats off, the
// devices letting their readers go, the devices destroyed and the calls
// still inside the library leaving. Calls that waited on a device answer at
// once then; what may still run is an open building its device or a create
// filling a large record, which end by their own limits, or a device thread
// held up in a blocking call (or, where the C library shows no stdio
// buffer, in a line to a slow output), and the exit of the program must not
// hang on them for longer than this.
constexpr std::chrono::milliseconds kTeardownLimit{2000};
// Lets the exported calls in and counts those inside, until the unload
// closes it. One word holds both, so that a call counts itself in and learns
// whether it may enter in one step, and the unload, having closed it, sees
// every call let in. Part of the process object, but kept apart from it and
// constant-initialised, never destroyed: a call that begins after the
// process object was emptied still reads it.
//
// The unload sleeps on the word until the last call leaves (the last call
// out of a closed gate wakes it, and then counts itself out), rather than
// look again and again: a process whose exit waits for a call that never
// leaves then shows as asleep, not as busy.
class CallGate {
public:
    bool enter() noexcept
    {
        // A call refused never counts itself in: refused calls in a tight
        // loop would otherwise keep the count from ever reading zero.
        if (closed()) {
            return false;
        }
        if ((m_word.fetch_add(1, std::memory_order_acq_rel) & kClosed) != 0) {
            leave();
            return false;
        }
        return true;
    }
    void leave() noexcept
    {
        uint32_t word = m_word.load(std::memory_order_relaxed);
        for (;;) {
            if ((word & kClosed) != 0 && (word & kCount) == 1 && (word & kLastLeaving) == 0) {
                // The last call out of a closed gate wakes the unload before
                // it counts itself out: once the count reads zero, nothing
                // of it is left but its return, as with any other call.
                if (!m_word.compare_exchange_weak(word, word | kLastLeaving, std::memory_order_acq_rel)) {
                    continue;
                }
                wakeTheUnload();
                // Out, and the mark with it.
                m_word.fetch_sub(kLastLeaving + 1, std::memory_order_release);
                return;
            }
            if (m_word.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel)) {
                return;
            }
        }
    }
    void close() noexcept { m_word.fetch_or(kClosed, std::memory_order_acq_rel); }
    bool closed() const noexcept { return (m_word.load(std::memory_order_acquire) & kClosed) != 0; }
    bool anyInside() const noexcept { return (m_word.load(std::memory_order_acquire) & kCount) != 0; }
    // Once closed: true as soon as no call is inside, false when some still
    // are at the deadline.
    bool emptyBy(std::chrono::steady_clock::time_point deadline)
    {
        for (uint32_t word = m_word.load(std::memory_order_acquire); (word & kCount) != 0;
             word = m_word.load(std::memory_order_acquire)) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return false;
            }
            if ((word & kLastLeaving) != 0) {
                // The last call has woken it and is counting itself out.
                std::this_thread::yield();
                continue;
            }
            sleepWhileUnchanged(word, left);
        }
        return true;
    }

private:
    static constexpr uint32_t kClosed = 1U << 31;
    // Set by the last call out of a closed gate from its wake-up of the
    // unload until it counts itself out.
    static constexpr uint32_t kLastLeaving = 1U << 30;
    static constexpr uint32_t kCount = ~(kClosed | kLastLeaving);

#if defined(__linux__)
    // The word's own futex: the wait ends when the word is no longer `seen`,
    // at a wake, or after `atMost`.
    void sleepWhileUnchanged(uint32_t seen, std::chrono::steady_clock::duration atMost)
    {
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(atMost).count();
        timespec timeout{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
        static_cast<void>(syscall(SYS_futex, futexWord(), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0));
    }
    void wakeTheUnload() noexcept
    {
        static_cast<void>(syscall(SYS_futex, futexWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0));
    }
    // The futex is the atomic's own 32 bits, as the standard library's
    // waits use them too.
    uint32_t *futexWord() noexcept { return reinterpret_cast<uint32_t *>(&m_word); }
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
#else
    // Elsewhere the unload looks every millisecond.
    void sleepWhileUnchanged(uint32_t /*seen*/, std::chrono::steady_clock::duration atMost)
    {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(atMost, std::chrono::milliseconds(1)));
    }
    void wakeTheUnload() noexcept {}
#endif

    std::atomic<uint32_t> m_word{0};
};

constinit CallGate callGate;

// The id of the calling process.
long currentProcess() noexcept
{
#if defined(_WIN32)
    return _getpid();
#else
    return getpid();
#endif
}

// How many libraries that programs load hold the core (Api::hold). Loads
// and unloads run one at a time under the dynamic loader's lock; atomic all
// the same.
constinit std::atomic<int> holders{0};

// Which process built the process object: 0 until one did. A child of fork
// has a copy of the parent's object but none of its threads, and locks that
// they held stay held in the copy: the end of such a child must touch
// nothing of it. Constant-initialised and never destroyed, like the gate.
constinit std::atomic<long> builtBy{0};

// Set once a thread has begun building the process object, before it takes
// the guard of the function-local static: a child forked while the guard is
// held would wait for it for good.
constinit std::atomic<bool> objectBegun{false};

#if !defined(_WIN32)
// A child of fork has none of its parent's threads, and locks they held stay
// held in its copy: the guard of the process object's static while one was
// building it, the object's own once it was built, hidapi's while one was
// enumerating. When the parent had begun the object or a thread of it was
// inside a call, every call in the child is refused at once, as one that
// begins after the unload began (and the calls counted in, which the child
// never sees leave, keep no unload of its own waiting). Registered when the
// core is loaded, so that it covers the first call too; it goes with the
// core when that is unloaded.
[[maybe_unused]] const bool forkHandlerRegistered = [] {
    return pthread_atfork(nullptr, nullptr, [] {
               if (objectBegun.load(std::memory_order_relaxed) || callGate.anyInside()) {
                   callGate.close();
               }
           }) == 0;
}();
#endif

// A device the unload could not wait for, and what tells that it has let its
// reader go.
struct DeviceLeftBehind {
    std::shared_ptr<HidSerialDevice> device;
    std::future<void> released;
};

// Destroys the devices the unload let go of, on a thread of its own, so that
// the unload can bound its wait for them: destroying a device joins its
// threads, and one of those may be held up for longer than the unload may
// take. After a give-up it finishes what the unload gave up on: it waits,
// without a limit, for the devices left behind to let their readers go and
// destroys them too, so that their threads end once what held them returns.
//
// Threads: built, asked and (after an unload that did not give up)
// destroyed on the unload's thread; the devices are destroyed on the
// closer's own thread. After a give-up the closer is kept with the process
// object, never destroyed, and its thread is detached: no thread of the
// library is left to join it, and it ends once it has finished.
class DeviceCloser {
public:
    // Starts destroying; whatever thread creation throws passes on, and the
    // devices are then destroyed on the way out, on the caller's thread.
    explicit DeviceCloser(std::vector<std::shared_ptr<HidSerialDevice>> devices)
        : m_thread([this, devices = std::move(devices)]() mutable { close(devices); })
    {
    }
    ~DeviceCloser()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    DeviceCloser(const DeviceCloser &) = delete;
    DeviceCloser &operator=(const DeviceCloser &) = delete;

    // True as soon as every device handed over is destroyed (or held by
    // another holder, who destroys it), false when that has not happened by
    // the deadline.
    bool closedBy(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_until(lock, deadline, [this] { return m_closed; });
    }

    // After a give-up: the devices to destroy once each has let its reader
    // go, after those handed over at the start. The closer must then never
    // be destroyed: its thread goes on using it.
    void finishLater(std::vector<DeviceLeftBehind> devices)
    {
        {
            std::lock_guard lock(m_mutex);
            m_leftBehind = std::move(devices);
            m_released = true;
        }
        m_changed.notify_all();
        m_thread.detach();
    }

private:
    void close(std::vector<std::shared_ptr<HidSerialDevice>> &devices)
    {
        tvx::devices::tevrix::hid::guarded("Closing the devices", [&] { devices.clear(); });
        std::vector<DeviceLeftBehind> leftBehind;
        {
            std::unique_lock lock(m_mutex);
            m_closed = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
            leftBehind.swap(m_leftBehind);
        }
        tvx::devices::tevrix::hid::guarded("Closing the devices left behind", [&] {
            for (DeviceLeftBehind &left : leftBehind) {
                left.released.wait();
                left.device.reset();
            }
        });
    }

    // Guards the fields below; nothing else is locked under it.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
    bool m_released = false;
    std::vector<DeviceLeftBehind> m_leftBehind;
    // Last: started once the fields it uses exist.
    std::thread m_thread;
};

} // namespace

class ApiPrivate {
public:
    // Saves the current sink and puts the forwarder in its place.
    explicit ApiPrivate(Api *api);
    ApiPrivate(const ApiPrivate &) = delete;
    ApiPrivate &operator=(const ApiPrivate &) = delete;

    // Empties the process in the unload order (see there), once the call
    // gate is closed. False when a device had not let its reader go, a
    // device let go was not yet destroyed, or calls were still inside the
    // library, by the deadline: then nothing they may use was freed, and the
    // forwarder stays in the sink, switched off.
    bool teardown();

    // With registryMutex held: a registered device reports this identity
    // (the kind is not compared), or an open under way has reserved it.
    // Readers without a serial number are told apart by path instead.
    bool alreadyOpened(uint16_t vid, uint16_t pid, std::string_view serial) const;
    // With registryMutex held: a session other than the one opened under
    // `asking` holds this USB entry (an open under way the entry it chose).
    // showsAskersSerial: the asker's ReaderMatch::showsThisSessionsSerial of
    // the entry.
    bool heldByOthers(const UsbEntry &entry, uint32_t asking, bool showsAskersSerial) const;
    // With registryMutex held: forgets the claims of devices that are gone.
    void forgetReleasedClaims();
    // Builds the device on the caller's thread; answers the open's codes for
    // everything the build throws.
    std::pair<tevrix_error_code, std::shared_ptr<HidSerialDevice>>
    build(const HidSerialDevice::Device &entry, device::OpenMode mode, uint32_t handle,
          std::shared_ptr<BusClaim> claim);

    Api *const owner;

    // atomic: written by callers, read by every thread that logs.
    std::atomic<bool> loggingEnabled{false};
    // Set by the constructor; nothing changes it until the unload puts it
    // back into the sink.
    HidLoggerFunction savedSink;

    // Outlives every device (the unload ends them first), which give
    // their turns back when they go.
    device::RebootTurns rebootTurns;
    // Requested when the unload begins: every device built here, registered
    // or still being opened, is marked closing (see
    // HidSerialDevice::SharedBus::unloading). Outlives every device, each of
    // which holds a callback on it.
    std::stop_source unloadStop;

    // Guards the fields below it. Held only to look up, reserve, insert,
    // erase or swap: never while a device is built or destroyed, which would
    // hold every other caller (and every reconnect asking heldByOthers) up
    // for a whole open or close. Under it only the devices' leaf locks are
    // taken (deviceInformation, heldEntry).
    mutable std::mutex registryMutex;
    // The handle the next open attempt that builds a device takes; never
    // reused.
    uint32_t nextHandle = 1;
    // The USB entry each open under way is building a device on, by the
    // handle it took: two callers opening one reader at once cannot both
    // build (its claim keeps reconnects of other devices off the reader).
    std::map<uint32_t, UsbEntry> opening;
    // The bus claim of every session built here whose device object still
    // lives, by its handle: a freed handle's device may still be in a call,
    // rebooting or measuring, and its reader is still its own.
    std::map<uint32_t, std::shared_ptr<const BusClaim>> claims;
    // Devices opened through the interface and not yet freed.
    std::map<uint32_t, std::shared_ptr<HidSerialDevice>> devices;
    // Every device ever registered, for the unload to reach those that a
    // call still holds after their handle was freed. Pruned at each
    // registration.
    std::vector<std::weak_ptr<HidSerialDevice>> liveDevices;
    // Set by the unload: an open that finishes later registers nothing.
    bool unloading = false;
    // The devices the unload gave up on, their threads stuck, when there is
    // no closer to finish them: kept, as everything else is then, for those
    // threads to use.
    std::vector<std::shared_ptr<HidSerialDevice>> leftBehind;
    // The last enumeration and one record per entry, same order; the records
    // point at the entries' serial numbers.
    std::vector<HidSerialDevice::Device> enumeration;
    std::vector<tevrix_device_t> deviceRecords;

    // Optional only so that the unload can free the records at their place
    // in its order.
    std::optional<ApiMemory> memory;

    // The unload's: destroys the devices that let go. Last, so that it is
    // joined before anything that destroying a device uses goes.
    std::optional<DeviceCloser> closer;
};

namespace {

// Holds an open's reservation of its USB entry; the reservation ends when
// the open does, success or not.
class OpenReservation {
public:
    OpenReservation(ApiPrivate &api, uint32_t handle) : m_api(api), m_handle(handle) {}
    ~OpenReservation()
    {
        std::lock_guard lock(m_api.registryMutex);
        m_api.opening.erase(m_handle);
    }
    OpenReservation(const OpenReservation &) = delete;
    OpenReservation &operator=(const OpenReservation &) = delete;

private:
    ApiPrivate &m_api;
    const uint32_t m_handle;
};

} // namespace

ApiPrivate::ApiPrivate(Api *api) : owner(api), savedSink(hid_logger_function), memory(std::in_place)
{
    // The forwarder: the saved sink behind the logging switch.
    hid_logger_function = tvx::devices::tevrix::hid::SwitchedLogSink(savedSink, loggingEnabled);
}

bool ApiPrivate::teardown()
{
    // One deadline for every wait below: past it the unload gives up.
    const auto deadline = std::chrono::steady_clock::now() + kTeardownLimit;

    // 1. No open registers a device from here on. The devices of the registry
    //    and those that calls still hold after their handle was freed are
    //    taken out under the lock and let go outside it, which their
    //    reconnects may be waiting for.
    std::map<uint32_t, std::shared_ptr<HidSerialDevice>> closing;
    std::vector<std::shared_ptr<HidSerialDevice>> live;
    {
        std::lock_guard lock(registryMutex);
        unloading = true;
        closing.swap(devices);
        for (const auto &weak : liveDevices) {
            if (auto device = weak.lock()) {
                live.push_back(std::move(device));
            }
        }
        liveDevices.clear();
    }
    //    Every device, also one an open is still building, which no list
    //    here holds, begins no restart from now on: a restart waiting for
    //    another's turn ends unsent, and a search ends within one attempt.
    //    Before any device below lets its reader go and gives its turn back,
    //    which would let a waiting restart go on.
    unloadStop.request_stop();

    // 2. The heartbeat off on every device that still has its reader, one
    //    pause for all of them, while their transports still run.
    std::chrono::milliseconds pause{0};
    for (const auto &device : live) {
        pause = std::max(pause, device->switchHeartbeatOff());
    }
    std::this_thread::sleep_for(pause);

    // 3. Every live device lets its reader go: whatever a call waits for on
    //    it is answered now and later calls answer as for a lost connection,
    //    so no call keeps a device, and with it its threads, past the wait
    //    below. Each lets go on its own threads; a device whose threads are
    //    stuck in a blocking call is given up on at the deadline, and kept.
    std::vector<std::future<void>> released;
    released.reserve(live.size());
    for (const auto &device : live) {
        released.push_back(device->disconnect());
    }
    std::vector<std::shared_ptr<HidSerialDevice>> letGo;
    std::vector<DeviceLeftBehind> stuck;
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (released[i].wait_until(deadline) == std::future_status::ready) {
            letGo.push_back(std::move(live[i]));
        } else {
            stuck.push_back({std::move(live[i]), std::move(released[i])});
        }
    }

    // 4. Those no call holds are destroyed, which joins their threads: on the
    //    closer's thread, since one of them may still be held up (in a
    //    blocking call), and the wait keeps to the deadline. The registry's
    //    references go with them; those of devices kept are not the last.
    for (auto &entry : closing) {
        letGo.push_back(std::move(entry.second));
    }
    closing.clear();
    bool closed = false;
    try {
        closed = closer.emplace(std::move(letGo)).closedBy(deadline);
    } catch (...) {
        // No thread to close them on: they went on this one, on the way out.
        closed = true;
    }

    // 5. The calls leave: each lets go of its device (joining its threads)
    //    before it counts itself out.
    if (!closed || !callGate.emptyBy(deadline) || !stuck.empty()) {
        // Nothing more is printed: the threads given up on may still log,
        // and the exit may flush the program's stdout buffer next.
        loggingEnabled.store(false, std::memory_order_relaxed);
        tvx::devices::tevrix::hid::stopDefaultLogPrinter();
        tvx::devices::tevrix::hid::endDefaultLogPrinter(deadline);
        if (closer) {
            closer->finishLater(std::move(stuck));
        } else {
            for (DeviceLeftBehind &left : stuck) {
                leftBehind.push_back(std::move(left.device));
            }
        }
        return false;
    }

    // The closer's thread ends here, with its work done: after an unload that
    // did not give up, no thread of the library is left (the library may be
    // unloaded from the process and loaded again).
    closer.reset();

    // 6. The records still held and the enumeration list.
    memory.reset();
    deviceRecords.clear();
    enumeration.clear();

    // 7. The saved sink back last: lines logged while the devices closed still
    //    obeyed the switch, and no device thread is left to log through the
    //    sink while it is replaced.
    hid_logger_function = std::move(savedSink);

    // 8. The log lines that still wait for stdout get what is left of the
    //    bound; the printer's thread ends, before the exit flushes stdout or
    //    the library's code goes.
    tvx::devices::tevrix::hid::endDefaultLogPrinter(deadline);
    return true;
}

bool ApiPrivate::alreadyOpened(uint16_t vid, uint16_t pid, std::string_view serial) const
{
    const bool registered = std::any_of(devices.begin(), devices.end(), [&](const auto &entry) {
        const HidSerialDevice::Device information = entry.second->deviceInformation();
        return information.vid == vid && information.pid == pid && information.serial == serial;
    });
    return registered || std::any_of(opening.begin(), opening.end(), [&](const auto &entry) {
               const UsbEntry &reserved = entry.second;
               return reserved.vid == vid && reserved.pid == pid && reserved.serial == serial;
           });
}

bool ApiPrivate::heldByOthers(const UsbEntry &entry, uint32_t asking, bool showsAskersSerial) const
{
    // An open under way holds the entry it chose through its claim already.
    return std::any_of(claims.begin(), claims.end(), [&](const auto &claim) {
        return claim.first != asking && claim.second->holds(entry, showsAskersSerial);
    });
}

void ApiPrivate::forgetReleasedClaims()
{
    std::erase_if(claims, [](const auto &claim) { return claim.second->released(); });
}

std::pair<tevrix_error_code, std::shared_ptr<HidSerialDevice>>
ApiPrivate::build(const HidSerialDevice::Device &entry, device::OpenMode mode, uint32_t handle,
                  std::shared_ptr<BusClaim> claim)
{
    try {
        auto device = std::make_shared<HidSerialDevice>(entry, mode, owner->sharedBusFor(handle), device::Timings{},
                                                         std::move(claim));
        if (!device->isOpen()) {
            return {TEVRIX_ERROR_GENERIC, nullptr};
        }
        return {TEVRIX_ERROR_NONE, std::move(device)};
    } catch (const device::DeviceApiToNew &) {
        hidLogQuietly(HidLogLevel::Error, "Opening the device failed because the api of the device is too new.");
        return {TEVRIX_ERROR_DEVICE_API_TOO_NEW, nullptr};
    } catch (const device::DeviceDisconnected &) {
        hidLogQuietly(HidLogLevel::Error, "Opening the device failed because the device disconnected.");
        return {TEVRIX_ERROR_NOT_CONNECTED, nullptr};
    } catch (const std::exception &e) {
        hidLogQuietly(HidLogLevel::Error, "Opening the device failed because of: {}", e.what());
        return {TEVRIX_ERROR_COMMUNICATION_FAILED, nullptr};
    } catch (...) {
        hidLogQuietly(HidLogLevel::Error, "Opening the device failed because of unknwon exception.");
        return {TEVRIX_ERROR_COMMUNICATION_FAILED, nullptr};
    }
}

Api &Api::instance()
{
    // The unload empties the object instead of destroying it: at the end of
    // the library that programs load (see end()), or when the guard built
    // right after it goes with the statics, whichever comes first.
    Api &api = lasting();
    struct UnloadGuard {
        UnloadGuard() = default;
        UnloadGuard(const UnloadGuard &) = delete;
        UnloadGuard &operator=(const UnloadGuard &) = delete;
        ~UnloadGuard() { end(); }
    };
    static const UnloadGuard unloadGuard;
    return api;
}

Api &Api::lasting()
{
    // Read first: every call passes here, and a store each time would make
    // the callers' threads contend for the flag.
    if (!objectBegun.load(std::memory_order_relaxed)) {
        objectBegun.store(true);
    }
    // Built by the first call, whichever thread makes it, and never
    // destroyed: a call the unload gave up on still reaches it.
    static NeverDestroyed<Api> object;
    return *object;
}

Api::Api() : d(std::make_unique<ApiPrivate>(this)) { builtBy.store(currentProcess(), std::memory_order_relaxed); }

Api::~Api() = default;

void Api::hold() noexcept { holders.fetch_add(1, std::memory_order_relaxed); }

bool Api::letGo() noexcept
{
    if (holders.fetch_sub(1, std::memory_order_acq_rel) > 1) {
        return true;
    }
    return end();
}

bool Api::end() noexcept
{
    const long builder = builtBy.load(std::memory_order_relaxed);
    if (builder == 0) {
        // Nothing to empty and no thread of the library's; later calls are
        // refused all the same.
        callGate.close();
        return true;
    }
    if (builder != currentProcess()) {
        return true;
    }
    return lasting().unload();
}

bool Api::unload() noexcept
{
    std::call_once(m_unloadOnce, [this]() noexcept {
        callGate.close();
        if (d->teardown()) {
            d.reset();
        }
        // Otherwise left for the device threads and calls still running.
    });
    return d == nullptr;
}

Api::Call::Call() noexcept : m_entered(callGate.enter()) {}

Api::Call::~Call()
{
    if (m_entered) {
        tvx::devices::tevrix::hid::placeWaitingLogLines();
        callGate.leave();
    }
}

Api &Api::Call::api() const { return instance(); }

bool Api::unloading() noexcept { return callGate.closed(); }

int Api::deviceCount()
{
    return static_cast<int>(std::min<std::size_t>(HidSerialDevice::deviceCount(), INT_MAX));
}

std::span<tevrix_device_t> Api::availableDevices()
{
    // Enumerated outside the lock; the records point into the list's
    // elements, which keep their place when the vectors are swapped.
    std::vector<HidSerialDevice::Device> list = HidSerialDevice::availableDevices();
    std::vector<tevrix_device_t> records;
    records.reserve(list.size());
    for (const HidSerialDevice::Device &entry : list) {
        records.push_back({entry.type, entry.serial.c_str(), entry.vid, entry.pid});
    }
    std::lock_guard lock(d->registryMutex);
    d->enumeration.swap(list);
    d->deviceRecords.swap(records);
    return d->deviceRecords;
}

void Api::freeAvailableDevices()
{
    std::vector<HidSerialDevice::Device> list;
    std::vector<tevrix_device_t> records;
    std::lock_guard lock(d->registryMutex);
    d->enumeration.swap(list);
    d->deviceRecords.swap(records);
}

ApiMemory &Api::memory() noexcept { return *d->memory; }

device::RebootTurns &Api::rebootTurns() noexcept { return d->rebootTurns; }

void Api::enablelogging(bool enabled) noexcept { d->loggingEnabled.store(enabled, std::memory_order_relaxed); }

std::pair<tevrix_error_code, uint32_t> Api::openDevice(const tevrix_device_t *description, device::OpenMode mode)
{
    if (description == nullptr || description->serial_number == nullptr) {
        return {TEVRIX_ERROR_INVALID_ARGUMENT, 0};
    }
    const std::string_view serial(description->serial_number);
    if (!serial.empty()) {
        // Readers without a serial number share this identity: the entries
        // below tell them apart.
        std::lock_guard lock(d->registryMutex);
        if (d->alreadyOpened(description->vendor_id, description->product_id, serial)) {
            return {TEVRIX_ERROR_DEVICE_ALREADY_OPEN, 0};
        }
    }

    // The caller's ids play no part: the kind and the serial number choose.
    std::vector<HidSerialDevice::Listed> matching = HidSerialDevice::listedDevices();
    std::erase_if(matching, [&](const HidSerialDevice::Listed &listed) {
        return listed.device.type != description->type || listed.device.serial != serial;
    });
    if (matching.empty()) {
        return {TEVRIX_ERROR_DEVICE_NOT_FOUND, 0};
    }

    uint32_t handle = 0;
    const HidSerialDevice::Device *match = nullptr;
    std::shared_ptr<BusClaim> claim;
    {
        // Of several readers without a serial number, the first nobody holds.
        // The entry itself, whatever ids the description carried: another
        // open may have reserved it since the check above, another session
        // may hold it under an identity its reboot changed, or a freed
        // handle's device may still be using it.
        std::lock_guard lock(d->registryMutex);
        d->forgetReleasedClaims();
        std::optional<UsbEntry> chosen;
        for (const HidSerialDevice::Listed &listed : matching) {
            const HidSerialDevice::Device &found = listed.device;
            UsbEntry entry{found.vid, found.pid, found.serial, listed.path};
            const bool showsAskersSerial =
                device::ReaderMatch::firstOpen({found.vid, found.pid, found.serial}, listed.path)
                    .showsThisSessionsSerial(entry);
            const bool opened = showsAskersSerial && d->alreadyOpened(found.vid, found.pid, found.serial);
            if (!opened && !d->heldByOthers(entry, 0, showsAskersSerial)) {
                match = &found;
                chosen = std::move(entry);
                break;
            }
        }
        if (!chosen) {
            return {TEVRIX_ERROR_DEVICE_ALREADY_OPEN, 0};
        }
        handle = d->nextHandle++;
        d->opening.emplace(handle, *chosen);
        claim = std::make_shared<BusClaim>(std::move(*chosen));
        d->claims.emplace(handle, claim);
    }
    // Declared first, so it ends after the device of a failed open is gone:
    // nobody else builds on the reader while this one still holds it.
    const OpenReservation reservation(*d, handle);
    auto [code, device] = d->build(*match, mode, handle, std::move(claim));
    std::lock_guard lock(d->registryMutex);
    if (d->unloading) {
        // Built, or stopped, while the library unloads: it ends with this
        // call, which answers as the calls the unload refuses.
        d->claims.erase(handle);
        return {TEVRIX_ERROR_GENERIC, 0};
    }
    if (code != TEVRIX_ERROR_NONE) {
        d->claims.erase(handle);
        return {code, 0};
    }
    std::erase_if(d->liveDevices, [](const std::weak_ptr<HidSerialDevice> &weak) { return weak.expired(); });
    d->liveDevices.push_back(device);
    // Registered before the reservation ends: a concurrent open sees one or
    // the other.
    d->devices.emplace(handle, std::move(device));
    return {TEVRIX_ERROR_NONE, handle};
}

HidSerialDevice::HeldElsewhere Api::heldElsewhereFor(uint32_t handle)
{
    // Runs on a connecting device's HID I/O thread, which holds no lock
    // then. The unload frees the process object's state only once every
    // device is gone, and keeps it when it gives up on one.
    return [d = d.get(), handle](const UsbEntry &entry, const HidSerialDevice::BusQuery &query) {
        // Checked and reserved under one lock: two sessions' searches that
        // both see a new reader free never both take it, nor does an open.
        std::lock_guard lock(d->registryMutex);
        const bool held = d->heldByOthers(entry, handle, query.showsAskersSerial);
        if (!held && query.taker != nullptr) {
            query.taker->reserve(entry);
        }
        return held;
    };
}

HidSerialDevice::SharedBus Api::sharedBusFor(uint32_t handle)
{
    HidSerialDevice::SharedBus bus(heldElsewhereFor(handle));
    bus.unloading = d->unloadStop.get_token();
    // Runs on a device's HID I/O thread, which holds no lock then.
    bus.readerLeft = [d = d.get(), handle](const UsbEntry &entry) {
        std::lock_guard lock(d->registryMutex);
        for (const auto &[other, claim] : d->claims) {
            if (other != handle) {
                claim->readerLeft(entry);
            }
        }
    };
    return bus;
}

void Api::closeDevice(uint32_t handle)
{
    std::shared_ptr<HidSerialDevice> released;
    {
        std::lock_guard lock(d->registryMutex);
        const auto it = d->devices.find(handle);
        if (it == d->devices.end()) {
            return;
        }
        released = std::move(it->second);
        d->devices.erase(it);
        // Its claim stays with the handle until the device is gone.
        d->forgetReleasedClaims();
    }
    // Destroyed here, outside the lock, unless someone else still holds it.
    released.reset();
}

std::shared_ptr<HidSerialDevice> Api::device(uint32_t handle) const
{
    std::lock_guard lock(d->registryMutex);
    const auto it = d->devices.find(handle);
    return it == d->devices.end() ? nullptr : it->second;
}

} // namespace tevrix::device::library::detail
