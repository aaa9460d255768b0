// The hidapi test double: hidapi's functions, served by virtual readers.
//
// Everything lives behind one lock. The double starts no thread: the
// readers' time (answers falling due, leaving and returning around a
// reboot) is evaluated on every call, and a read waits on a condition
// variable until something is due, its timeout passes or its reader leaves.

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fakehid.h"
#include "hid/report/neverdestroyed.h"
#include "virtualdevice.h"

using tvx::devices::tevrix::hid::hid_report_t;
using tvx::devices::tevrix::hid::kReportSize;
using tvx::test::DeviceMode;
using tvx::test::ReaderKind;
using tvx::test::VirtualDevice;
using namespace std::chrono_literals;

// One open handle. Closed handles are kept, so that a call on one is
// recorded instead of touching freed memory.
struct hid_device_ {
    int reader = 0;
    // The reader's generation when the handle was opened. Once the reader has left the bus the two
    // differ, and the handle stays dead even after the reader is back.
    uint64_t generation = 0;
    // The hidraw node it was opened on, and the double's epoch then.
    int node = -1;
    uint64_t epoch = 0;
    std::atomic<bool> closed{false};
    // Calls on this handle that have not returned yet. A waiting read or write lets the lock go,
    // so a second call can get in, and this count shows it.
    std::atomic<int> inside{0};
    // Bytes rather than whole reports: what a short read or a small buffer leaves behind starts
    // the next read.
    std::deque<uint8_t> input;
    std::wstring error = L"Success";
};

namespace {

using Clock = std::chrono::steady_clock;
using Identity = std::pair<uint16_t, uint16_t>;

// hidapi's writes begin with a report number, 0 for devices that do not number their reports, so a
// write is one byte longer than the report.
constexpr std::size_t kWriteSize = kReportSize + 1;
constexpr std::size_t kShortRead = 32;
// A paced reader passes at most one report per frame in each direction.
constexpr auto kFrame = 1ms;

// How the next reboots go. The return time counts from the leaving: with these defaults the reader
// drops off 20 ms after the reboot is scheduled and is due back at 120 ms. The plan is not used up
// by a reboot but holds until it is replaced.
struct RebootPlan {
    std::chrono::milliseconds leaveAfter{20};
    std::chrono::milliseconds returnAfter{100};
    tvx_fakehid_return returns = TVX_FAKEHID_RETURNS;
    std::optional<Identity> identity;
    std::optional<std::string> serial;
};

// A reader is on the bus while both attached and present. Attached but not present means it is
// away and may return at returnAt; once it is not attached, update() no longer brings it back and
// only a replug does.
struct Reader {
    int id = 0;
    std::unique_ptr<VirtualDevice> device;
    std::optional<Identity> fixedIdentity;
    std::optional<Identity> returnedIdentity;
    // Set: the serial number hidapi reports (empty optional: none).
    std::optional<std::optional<std::wstring>> wideSerial;
    // Set: the serial number hidapi reports while the reader runs the mode
    // (application, bootloader), unless wideSerial is set.
    std::array<std::optional<std::optional<std::wstring>>, 2> serialInMode;
    bool attached = true; // false once detached or unplugged for good
    bool present = true;  // on the bus
    // The hidraw node number it holds while on the bus; -1 while away.
    int node = -1;
    // Moves on each time the reader leaves: handles of an older one are dead.
    uint64_t generation = 0;
    // Both are plain due times that update() compares with the clock; nothing happens at the
    // moment itself unless some call comes in.
    std::optional<Clock::time_point> leaveAt;
    std::optional<Clock::time_point> returnAt;
    RebootPlan plan;
    uint32_t reboots = 0;
    std::size_t timesListed = 0;
    // The most handles open on it at one time.
    std::size_t handlesAtMost = 0;
    // Handles opened on it.
    std::size_t timesOpened = 0;

    // Counts down with each write that gets as far as the reader; the write that brings it to 0
    // fails. 0 means no failure is armed.
    uint32_t failWriteIn = 0;
    bool failNextRead = false;
    uint32_t failOpens = 0;
    // The user may not open its node: listed, never opened.
    bool accessDenied = false;
    bool shortRead = false;
    // A stalled reader neither takes reports nor delivers answers, yet the host's writes still
    // succeed and are recorded in the traffic.
    bool stalled = false;
    std::chrono::milliseconds blockNextWrite{0};
    // Set while a write is blocked: when it goes on.
    std::optional<Clock::time_point> writeBlockedUntil;
    struct Unplug {
        uint16_t reportId;
        uint32_t remaining;
        bool afterTaking;
        // Counted only when the report's byte at the offset is the value.
        std::optional<std::pair<uint32_t, uint8_t>> byte;
    };
    // At most one such fault is armed at a time; arming another replaces it, and it is gone once
    // it has struck.
    std::optional<Unplug> unplug;
    // Non-zero: an unplugged reader comes back this much later, its power
    // cycled.
    std::chrono::milliseconds replugAfter{0};
    // Tells comeBack() to start the device from a power cycle instead of finishing a reboot.
    bool powerCycled = false;
    bool paced = false;
    bool forgetReceived = false;
    // When a paced reader may next hand over a report, and below when it may next take one. The
    // default time point is the clock's epoch, so the first report does not wait.
    Clock::time_point nextIn{};
    Clock::time_point nextOut{};

    std::deque<tvx_fakehid_packet> traffic;
    uint64_t trafficDropped = 0;
};

// One entry of an enumeration handed out, with the texts it points to.
struct Listed {
    // Its pointers refer to the strings below. The entry stays at one heap address until it is
    // freed, so these pointers hold even for short strings kept inside the string object itself.
    hid_device_info info{};
    std::string path;
    std::optional<std::wstring> serial;
    std::wstring manufacturer = L"Tevrix";
    std::wstring product;
};

struct Double {
    // Guards everything in here, handles and readers included. Only a wait on `changed` lets it go
    // in the middle of a call, so whatever was looked up before such a wait has to be looked up
    // again after it.
    std::recursive_mutex mutex;
    std::condition_variable_any changed;
    // Held by pointer so that a Reader keeps its address while the list grows: the device hooks
    // capture it by reference.
    std::vector<std::unique_ptr<Reader>> readers;
    int nextId = 1;
    // Entries are not removed, even by a reset, so a closed handle's address is not given to a new
    // handle and late calls on it can be told apart.
    std::vector<std::unique_ptr<hid_device_>> handles;
    std::unordered_map<hid_device_info *, std::unique_ptr<Listed>> lists;
    tvx_fakehid_stats stats{};
    bool nullErrorText = false;
    std::wstring globalError = L"Success";
    uint32_t failInits = 0;
    // Moves on at every reset: handles of readers before it hold no node.
    uint64_t epoch = 0;
};

// Never destroyed, as hidapi's own state is not: device threads that a
// library gave up on at the end of the process go on calling in.
Double &state()
{
    static tvx::devices::tevrix::hid::NeverDestroyed<Double> instance;
    return *instance;
}

// Decodes UTF-8 into one wchar_t per character and expects well-formed input. The lead byte gives
// the number of bytes to follow, each adding six bits: C3 A9 has one to follow, so 0x03 is shifted
// by six and joined with 0x29, giving 0xE9. A sequence cut off by the end of the text uses the
// bytes there are.
std::wstring widen(const std::string &text)
{
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1Fu) : extra == 2 ? (c & 0x0Fu) : (c & 0x07u);
        for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

// Steady-clock time, so the stamps can be compared with each other within the process but are no
// time of day.
int64_t nanosecondsOf(Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

Reader *findReader(int id)
{
    for (auto &reader : state().readers) {
        if (reader->id == id) {
            return reader.get();
        }
    }
    return nullptr;
}

// The identity given at attaching wins over the one a reboot plan brought, so a plan's identity
// has no visible effect on a reader attached with tvx_fakehid_attach_as.
Identity identityOf(const Reader &r)
{
    if (r.fixedIdentity) {
        return *r.fixedIdentity;
    }
    if (r.returnedIdentity) {
        return *r.returnedIdentity;
    }
    return {r.device->vid(), r.device->pid()};
}

// In both overrides the outer optional says whether the override applies and the inner one whether
// a serial number is reported at all. An override that is set but empty therefore ends the search
// with no serial number instead of falling through to the device's own.
std::optional<std::wstring> wideSerialOf(const Reader &r)
{
    if (r.wideSerial) {
        return *r.wideSerial;
    }
    if (const auto &inMode = r.serialInMode[r.device->mode() == DeviceMode::Bootloader ? 1 : 0]) {
        return *inMode;
    }
    if (const auto serial = r.device->usbSerial()) {
        return widen(*serial);
    }
    return std::nullopt;
}

// Keeps the newest TVX_FAKEHID_TRAFFIC_KEPT packets. Once old ones are dropped the indexes shift:
// the packet at index i is number i + trafficDropped since the log was last cleared.
void record(Reader &r, const hid_report_t &report, bool toDevice)
{
    tvx_fakehid_packet packet{};
    packet.at_ns = nanosecondsOf(Clock::now());
    packet.to_device = toDevice ? 1 : 0;
    std::memcpy(packet.report, &report, kReportSize);
    r.traffic.push_back(packet);
    if (r.traffic.size() > TVX_FAKEHID_TRAFFIC_KEPT) {
        r.traffic.pop_front();
        ++r.trafficDropped;
    }
}

// As Linux's hidraw: an arriving device takes the lowest node number that
// no device on the bus holds, whatever held it before; a device that left
// keeps its number taken until the last handle opened on it is closed.
int lowestFreeNode()
{
    const auto &s = state();
    // A reader on node 0 that leaves while a handle on it is open comes back on node 1, since the
    // handle still holds 0; with the handle closed in time it gets 0 again. Handles of an earlier
    // epoch hold nothing.
    const auto taken = [&s](int node) {
        return std::any_of(s.readers.begin(), s.readers.end(), [node](const auto &r) { return r->node == node; }) ||
               std::any_of(s.handles.begin(), s.handles.end(), [&s, node](const auto &h) {
                   return h->node == node && h->epoch == s.epoch && !h->closed;
               });
    };
    int node = 0;
    while (taken(node)) {
        ++node;
    }
    return node;
}

// The reader's own node is still -1 here, so it does not stand in the way of its own choice.
void arrive(Reader &r)
{
    r.present = true;
    r.node = lowestFreeNode();
}

// Moving the generation on ends every handle of the reader at once, and the notification lets a
// waiting read find out and report the disconnection. returnAt is left alone: whether the reader
// comes back is for the caller to set.
void leaveBus(Reader &r)
{
    r.present = false;
    r.node = -1;
    ++r.generation;
    r.leaveAt.reset();
    state().changed.notify_all();
}

void scheduleReboot(Reader &r);
void wire(Reader &r);

// The new reader goes on the bus straight away. The caller holds the lock, and a caller walking
// the reader list must allow for it growing.
Reader &addReader(std::unique_ptr<VirtualDevice> device)
{
    auto &s = state();
    auto reader = std::make_unique<Reader>();
    reader->id = s.nextId++;
    reader->device = std::move(device);
    Reader &r = *reader;
    s.readers.push_back(std::move(reader));
    arrive(r);
    // Set once for the reader's whole life, while wire() runs again after each restart, power
    // cycle or change of the flash slots.
    r.device->setRebootHook([&r] { scheduleReboot(r); });
    wire(r);
    return r;
}

// The firmware's answers go to every live handle of the reader.
void wire(Reader &r)
{
    // Runs with the double's lock held, since the calls that make the reader deliver or take a
    // report are made under it. The report is recorded first, so it shows in the traffic even when
    // no handle is open to receive it.
    r.device->reader().setSink([&r](const hid_report_t &report) {
        record(r, report, false);
        const auto *bytes = reinterpret_cast<const uint8_t *>(&report);
        // Each live handle gets its own copy, so reading on one takes nothing from another.
        for (auto &handle : state().handles) {
            if (handle->reader == r.id && handle->generation == r.generation && !handle->closed) {
                handle->input.insert(handle->input.end(), bytes, bytes + kReportSize);
            }
        }
    });
    r.device->reader().setWakeup([] { state().changed.notify_all(); });
}

// Two ways back. A power cycle ignores the plan: no new identity or serial number and no twin. A
// finished reboot applies the plan as it stands now, and an identity or serial number taken from
// it stays with the reader through later reboots.
void comeBack(Reader &r)
{
    r.returnAt.reset();
    if (std::exchange(r.powerCycled, false)) {
        r.device->powerCycle();
        wire(r);
        arrive(r);
        state().changed.notify_all();
        return;
    }
    const DeviceMode mode = r.device->restart();
    wire(r);
    if (r.plan.identity) {
        r.returnedIdentity = r.plan.identity;
    }
    if (r.plan.serial) {
        r.wideSerial = std::optional<std::wstring>(widen(*r.plan.serial));
    }
    // Before the twin is added, so the returning reader picks its node number first and the twin
    // takes the next free one.
    arrive(r);
    if (r.plan.returns == TVX_FAKEHID_RETURNS_TWICE) {
        // The twin shares kind, serial number, mode and identity, as if one device showed up
        // twice. It starts with the default plan, so its own reboots bring no further twins,
        // whereas the first reader's next reboot adds another unless its plan is changed.
        Reader &twin = addReader(
            std::make_unique<VirtualDevice>(r.device->kind(), r.device->serial(), mode, r.device->hasFlashSlots()));
        twin.fixedIdentity = r.fixedIdentity;
        twin.returnedIdentity = r.returnedIdentity;
        twin.wideSerial = r.wideSerial;
        twin.serialInMode = r.serialInMode;
    }
    state().changed.notify_all();
}

// What the reader sent and a live handle of it has not read yet.
bool sentUnread(const Reader &r)
{
    const auto &handles = state().handles;
    return std::any_of(handles.begin(), handles.end(), [&r](const auto &h) {
        return h->reader == r.id && h->generation == r.generation && !h->closed && !h->input.empty();
    });
}

// A rebooting reader leaves its plan's time after it took the report, but
// not before the host has read what it sent until then (the acknowledgement
// of the reboot report): on a real bus that report reaches the host long
// before the reader drops off, however late the host's reading thread runs.
// A handle that reads nothing holds it back this long at most.
constexpr auto kLeaveHeldAtMost = 2s;

// Carries out what has fallen due. If the reader should leave at 20 ms and return at 120 ms, but
// the host reads its last report at 50 ms, it leaves at 50 and the return moves by the same 30 ms
// to 150. Without that shift a slow host would see too short an absence, or none.
void update(Reader &r, Clock::time_point now)
{
    if (r.present && r.leaveAt && now >= *r.leaveAt) {
        if (!r.stalled) {
            // Answers already due go to the handles first, so that the check below counts them as
            // unread.
            r.device->reader().deliverDue();
        }
        if (!sentUnread(r) || now >= *r.leaveAt + kLeaveHeldAtMost) {
            // Away as long as the plan says, from now.
            if (r.returnAt) {
                r.returnAt = *r.returnAt + (now - *r.leaveAt);
            }
            leaveBus(r);
        }
    }
    if (!r.present && r.attached && r.returnAt && now >= *r.returnAt) {
        comeBack(r);
    }
}

void updateAll()
{
    const auto now = Clock::now();
    // A reader returning twice adds one: walk by index.
    for (std::size_t i = 0; i < state().readers.size(); ++i) {
        update(*state().readers[i], now);
    }
}

// The times are taken from the plan now, so a plan changed after this alters what comes back but
// not when. A reboot of a reader that is off the bus is counted and otherwise ignored.
void scheduleReboot(Reader &r)
{
    ++r.reboots;
    if (!r.present || !r.attached) {
        return;
    }
    const auto leave = Clock::now() + r.plan.leaveAfter;
    r.leaveAt = leave;
    // Without a return time update() leaves the reader away; tvx_fakehid_return_now or
    // tvx_fakehid_replug can still bring it back.
    if (r.plan.returns == TVX_FAKEHID_NEVER_RETURNS || r.plan.returns == TVX_FAKEHID_RETURNS_WHEN_TOLD) {
        r.returnAt.reset();
    } else {
        r.returnAt = leave + r.plan.returnAfter;
    }
    state().changed.notify_all();
}

// update() needs both the attached flag and a return time to bring a reader back, and both go
// here.
void unplugForGood(Reader &r)
{
    r.attached = false;
    r.returnAt.reset();
    leaveBus(r);
}

// Pulled out by a scripted fault: for good, or back after the replug delay
// with its power cycled (whatever reboot it had begun is lost with the power).
void unplug(Reader &r)
{
    if (r.replugAfter <= 0ms) {
        unplugForGood(r);
        return;
    }
    // The reader stays attached, so update() brings it back once the delay is over.
    r.powerCycled = true;
    r.returnAt = Clock::now() + r.replugAfter;
    leaveBus(r);
}

// Compares addresses without following the pointer, so even a pointer that was never a handle can
// be asked about.
bool knownHandle(const hid_device *dev)
{
    const auto &handles = state().handles;
    return std::any_of(handles.begin(), handles.end(), [dev](const auto &h) { return h.get() == dev; });
}

// The reader behind an open handle, evaluated now; null once it has left.
Reader *liveReader(hid_device *dev)
{
    Reader *r = findReader(dev->reader);
    if (r == nullptr) {
        return nullptr;
    }
    // A leaving that is due happens before the handle is judged; otherwise a call could still
    // reach a reader that should be gone.
    update(*r, Clock::now());
    // Being back on the bus is not enough: after a reboot the generation differs, and the host has
    // to open the reader again.
    if (!r->attached || !r->present || r->generation != dev->generation || dev->closed) {
        return nullptr;
    }
    return r;
}

// Bookkeeping of one call on a handle, made with the lock held.
class HandleCall {
public:
    // An unknown handle is counted and then dropped, so the rest of the call does not touch it.
    explicit HandleCall(hid_device *dev) : m_dev(knownHandle(dev) ? dev : nullptr)
    {
        auto &stats = state().stats;
        ++stats.calls;
        if (m_dev == nullptr) {
            ++stats.unknown_handles;
            return;
        }
        if (m_dev->closed) {
            ++stats.use_after_close;
        }
        // A count that was not 0 means another call on the handle is still under way, waiting with
        // the lock let go.
        if (m_dev->inside.fetch_add(1) != 0) {
            ++stats.concurrent_use;
        }
    }
    // Callers create this object after taking the lock, so it is destroyed, and the count taken
    // back, before the lock is released.
    ~HandleCall()
    {
        if (m_dev != nullptr) {
            m_dev->inside.fetch_sub(1);
        }
    }
    HandleCall(const HandleCall &) = delete;
    HandleCall &operator=(const HandleCall &) = delete;

    bool usable() const { return m_dev != nullptr && !m_dev->closed; }

private:
    hid_device *m_dev;
};

const wchar_t *const kDisconnected = L"The device has been disconnected";

// The device node Linux's hidraw backend names: a path names whichever
// device holds the node now, not a reader.
std::string pathOf(const Reader &r) { return "/dev/hidraw" + std::to_string(r.node); }

// A new handle on a reader on the bus, the lock held; null when the reader
// is scripted to refuse.
hid_device *openReader(Reader &r)
{
    auto &s = state();
    // Counted down per attempt, so a host that tries again gets through after the scripted number
    // of refusals.
    if (r.failOpens > 0) {
        --r.failOpens;
        s.globalError = L"Opening the device failed";
        return nullptr;
    }
    if (r.accessDenied) {
        // As Linux's backend words the open(2) that fails with EACCES.
        s.globalError = widen("Failed to open a device with path '" + pathOf(r) + "': Permission denied");
        return nullptr;
    }
    auto handle = std::make_unique<hid_device_>();
    handle->reader = r.id;
    handle->generation = r.generation;
    handle->node = r.node;
    handle->epoch = s.epoch;
    s.handles.push_back(std::move(handle));
    // Counts the handles open on this stay on the bus, the new one included. Handles left over
    // from before a reboot are dead and do not add to the maximum.
    const auto open = static_cast<std::size_t>(std::count_if(s.handles.begin(), s.handles.end(), [&](const auto &h) {
        return h->reader == r.id && h->generation == r.generation && h->epoch == s.epoch && !h->closed;
    }));
    r.handlesAtMost = std::max(r.handlesAtMost, open);
    ++r.timesOpened;
    ++s.stats.open_handles;
    s.globalError = L"Success";
    return s.handles.back().get();
}

// hidapi's opens: the first reader on the bus that the caller's terms
// accept.
template <typename Accepts>
hid_device *openFirst(Accepts accepts)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    ++s.stats.calls;
    ++s.stats.opens;
    // Done before the walk: a reader returning twice adds to the list, which must not grow while
    // it is being iterated.
    updateAll();
    for (const auto &reader : s.readers) {
        Reader &r = *reader;
        if (r.attached && r.present && accepts(r)) {
            // A reader that refuses ends the search with null; no later match is tried.
            return openReader(r);
        }
    }
    s.globalError = L"Device not found";
    return nullptr;
}

// Answers the new reader's id, or 0 for a missing or unknown kind. Ids start at 1, so 0 never
// names a reader.
int attachReader(const char *kind, const char *serial, DeviceMode mode, std::optional<Identity> identity,
                 bool flashSlots = false)
{
    if (kind == nullptr) {
        return 0;
    }
    const auto readerKind = VirtualDevice::kindFromName(kind);
    if (!readerKind) {
        return 0;
    }
    std::lock_guard lock(state().mutex);
    Reader &r = addReader(std::make_unique<VirtualDevice>(*readerKind, serial ? serial : "", mode, flashSlots));
    r.fixedIdentity = identity;
    state().changed.notify_all();
    return r.id;
}

// Runs a change on one reader under the lock; false when there is none.
template <typename Change>
bool onReader(int id, Change change)
{
    // Applies the change without bringing the reader's time up to date, so a change that depends
    // on the bus state calls update() itself. The notification makes waiting reads and writes look
    // at the reader again, which lets a fault set now take effect on a call already under way.
    std::lock_guard lock(state().mutex);
    Reader *r = findReader(id);
    if (r == nullptr) {
        return false;
    }
    change(*r);
    state().changed.notify_all();
    return true;
}

void attachFromList(const std::string &list)
{
    std::size_t start = 0;
    // For "a:1,b:2" the items end at 3 and 7; the start then becomes 8, past the size of 7, and
    // the loop ends. Empty items, as a trailing comma leaves, are skipped.
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        // kind:serial, or kind:serial:ab for a reader that runs from one of
        // two flash slots, or kind:serial:noaccess for one whose node the
        // user may not open.
        const std::string item = list.substr(start, end - start);
        // From "k:77:ab" the kind is "k" and the serial at first "77:ab"; its own colon at 2
        // splits off the option "ab" and the serial is cut to "77". Without any colon the serial
        // is empty.
        const std::size_t colon = item.find(':');
        const std::string kind = item.substr(0, colon);
        std::string serial = colon == std::string::npos ? std::string() : item.substr(colon + 1);
        const std::size_t third = serial.find(':');
        const std::string options = third == std::string::npos ? std::string() : serial.substr(third + 1);
        if (third != std::string::npos) {
            serial.resize(third);
        }
        // An item with an unknown option attaches no reader; the message on stderr is the only
        // sign, and the remaining items are still handled.
        if (!options.empty() && options != "ab" && options != "noaccess") {
            std::fprintf(stderr, "TVX_FAKEHID_READERS: unknown option '%s'\n", options.c_str());
        } else if (!item.empty()) {
            const int reader =
                attachReader(kind.c_str(), serial.c_str(), DeviceMode::Application, std::nullopt, options == "ab");
            if (reader == 0) {
                std::fprintf(stderr, "TVX_FAKEHID_READERS: unknown reader kind '%s'\n", kind.c_str());
            } else {
                onReader(reader, [&options](Reader &r) { r.accessDenied = options == "noaccess"; });
            }
        }
        start = end + 1;
    }
}

// Readers for unmodified host programs, attached when the double loads.
// The double's state is built then in any case: it outlives whatever the
// program builds later, such as a library object that closes devices through
// the double when the program ends.
[[maybe_unused]] const bool kReadersFromEnvironment = [] {
    state();
    if (const char *list = std::getenv("TVX_FAKEHID_READERS")) {
        attachFromList(list);
    }
    return true;
}();

} // namespace

extern "C" {

int HID_API_EXPORT hid_init(void)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    ++s.stats.calls;
    ++s.stats.inits;
    if (s.failInits > 0) {
        --s.failInits;
        s.globalError = L"Initialisation failed";
        return -1;
    }
    return 0;
}

// Lists the readers on the bus now, with 0 matching any vendor or product as in hidapi. Each entry
// is a separate allocation owned by the double until hid_free_enumeration, so later changes to a
// reader do not alter a list already handed out.
struct hid_device_info HID_API_EXPORT *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    ++s.stats.calls;
    ++s.stats.enumerations;
    updateAll();
    hid_device_info *head = nullptr;
    hid_device_info **tail = &head;
    for (const auto &reader : s.readers) {
        Reader &r = *reader;
        const Identity identity = identityOf(r);
        if (!r.attached || !r.present || (vendor_id != 0 && identity.first != vendor_id) ||
            (product_id != 0 && identity.second != product_id)) {
            continue;
        }
        // Counts the times the reader was really handed to the host, not the enumerations whose
        // filter passed it over.
        ++r.timesListed;
        auto listed = std::make_unique<Listed>();
        listed->path = pathOf(r);
        listed->serial = wideSerialOf(r);
        listed->product = widen(VirtualDevice::name(r.device->kind()));
        hid_device_info &info = listed->info;
        info.path = listed->path.data();
        info.vendor_id = identity.first;
        info.product_id = identity.second;
        info.serial_number = listed->serial ? listed->serial->data() : nullptr;
        info.release_number = 0x0100;
        info.manufacturer_string = listed->manufacturer.data();
        info.product_string = listed->product.data();
        info.usage_page = 0xFF00;
        info.usage = 1;
        info.interface_number = 0;
        info.next = nullptr;
        info.bus_type = HID_API_BUS_USB;
        *tail = &info;
        tail = &info.next;
        // Moving the pointer leaves the entry where it is, so `info` and `tail` stay valid. The
        // entry's address is the key under which freeing finds it again.
        s.lists.emplace(&info, std::move(listed));
    }
    return head;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info *devs)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    ++s.stats.calls;
    while (devs != nullptr) {
        // An entry not in the map was never handed out or is already freed. It is counted as
        // misuse and the walk stops, since its `next` cannot be relied on.
        const auto it = s.lists.find(devs);
        if (it == s.lists.end()) {
            ++s.stats.unknown_handles;
            return;
        }
        // The next pointer is read first, because erasing destroys the entry that holds it.
        devs = devs->next;
        s.lists.erase(it);
    }
}

hid_device HID_API_EXPORT *hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t *serial_number)
{
    // As hidapi: the first device of the identity (and serial number, when
    // one is given) on the bus, whichever the caller meant.
    return openFirst([&](const Reader &r) {
        // Unlike in the enumeration, 0 is compared like any other number here.
        if (identityOf(r) != Identity(vendor_id, product_id)) {
            return false;
        }
        const auto serial = wideSerialOf(r);
        // A reader that reports no serial number does not match when the caller asks for one.
        return serial_number == nullptr || (serial && *serial == serial_number);
    });
}

hid_device HID_API_EXPORT *hid_open_path(const char *path)
{
    // Whichever reader holds the node now, as on Linux: not always the one
    // the enumeration listed there; a node nobody holds opens nothing.
    return openFirst([&](const Reader &r) { return path != nullptr && pathOf(r) == path; });
}

// Answers the number of bytes read, 0 when the time is up and -1 on failure. The reader is looked
// up afresh on each turn, because the wait lets the lock go and the reader may meanwhile leave,
// return or get a fault. Waiting input is looked at before the deadline, so a timeout of 0 still
// returns what is there.
int HID_API_EXPORT hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    auto &s = state();
    std::unique_lock lock(s.mutex);
    const HandleCall call(dev);
    if (!call.usable()) {
        return -1;
    }
    ++s.stats.reads;
    const auto start = Clock::now();
    const auto deadline = milliseconds < 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto now = Clock::now();
        Reader *r = liveReader(dev);
        if (r == nullptr) {
            dev->error = kDisconnected;
            return -1;
        }
        // Comes before the input check, so the scripted failure strikes even when a report is
        // waiting; that report stays for the next read.
        if (r->failNextRead) {
            r->failNextRead = false;
            dev->error = L"Reading failed";
            return -1;
        }
        if (!r->stalled) {
            // Runs the sink set by wire(), which fills this handle's input.
            r->device->reader().deliverDue();
        }
        if (!dev->input.empty() && (!r->paced || now >= r->nextIn)) {
            // One read returns at most one report's worth of bytes, however many are queued.
            std::size_t n = std::min({length, kReportSize, dev->input.size()});
            if (r->shortRead) {
                n = std::min(n, kShortRead);
                r->shortRead = false;
            }
            std::copy_n(dev->input.begin(), n, data);
            dev->input.erase(dev->input.begin(), dev->input.begin() + static_cast<std::ptrdiff_t>(n));
            if (r->paced) {
                r->nextIn = now + kFrame;
            }
            dev->error = L"Success";
            return static_cast<int>(n);
        }
        if (now >= deadline) {
            dev->error = L"Success";
            return 0;
        }
        // A read without timeout waits in rounds, never on a far-off time point.
        auto wake = std::min(deadline, now + 1s);
        // A stalled reader delivers nothing, so its due times would only wake this read for no
        // gain.
        if (!r->stalled) {
            if (const auto due = r->device->reader().nextDue()) {
                wake = std::min(wake, *due);
            }
        }
        if (r->leaveAt) {
            // Past it, the reader waits for another handle to read.
            wake = std::min(wake, std::max(*r->leaveAt, now + 1ms));
        }
        if (r->paced && !dev->input.empty()) {
            wake = std::min(wake, r->nextIn);
        }
        s.changed.wait_until(lock, wake);
    }
}

int HID_API_EXPORT hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    auto &s = state();
    std::unique_lock lock(s.mutex);
    const HandleCall call(dev);
    if (!call.usable()) {
        return -1;
    }
    ++s.stats.writes;
    // Refused before the reader is looked at, so a malformed write uses up none of the scripted
    // write faults and is not recorded.
    if (data == nullptr || length != kWriteSize || data[0] != 0) {
        ++s.stats.bad_writes;
        dev->error = L"Invalid report";
        return -1;
    }
    Reader *r = liveReader(dev);
    if (r != nullptr && r->blockNextWrite > 0ms) {
        // Kept because the wait below lets the lock go, and a reset meanwhile destroys the Reader;
        // each turn finds it again by its id.
        const int id = r->id;
        r->writeBlockedUntil = Clock::now() + r->blockNextWrite;
        // Used up before the wait, so it holds this write only and a block armed in the meantime
        // stays for a later one.
        r->blockNextWrite = 0ms;
        // Until the time is up or tvx_fakehid_unblock_write moved it; the
        // reader may leave meanwhile.
        for (Reader *blocked = r;
             blocked != nullptr && blocked->writeBlockedUntil && Clock::now() < *blocked->writeBlockedUntil;
             blocked = findReader(id)) {
            // A copy: the wait reads it with the lock let go.
            const Clock::time_point until = *blocked->writeBlockedUntil;
            s.changed.wait_until(lock, until);
        }
        if (Reader *blocked = findReader(id)) {
            blocked->writeBlockedUntil.reset();
        }
        // The reader may have left while the write was blocked; the write then fails as
        // disconnected below.
        r = liveReader(dev);
    }
    while (r != nullptr && r->paced && Clock::now() < r->nextOut) {
        s.changed.wait_until(lock, r->nextOut);
        r = liveReader(dev);
    }
    if (r == nullptr) {
        dev->error = kDisconnected;
        return -1;
    }
    if (r->paced) {
        r->nextOut = Clock::now() + kFrame;
    }
    // With 3 armed, two writes go through and the third fails. The failed one is not recorded and
    // does not reach the device.
    if (r->failWriteIn > 0 && --r->failWriteIn == 0) {
        dev->error = L"Writing failed";
        return -1;
    }
    hid_report_t report;
    std::memcpy(&report, data + 1, kReportSize);
    record(*r, report, true);
    // The offset counts within the report itself, without the leading report number: offset 0 is
    // data[1]. An offset past the report's end matches nothing.
    const auto counts = [&](const Reader::Unplug &u) {
        return u.reportId == report.id &&
               (!u.byte || (u.byte->first < kReportSize &&
                            reinterpret_cast<const uint8_t *>(&report)[u.byte->first] == u.byte->second));
    };
    // The order of the terms matters: only a matching report takes one off the count. With a count
    // of 2 the first match goes on as a normal write and the second pulls the reader.
    if (r->unplug && counts(*r->unplug) && --r->unplug->remaining == 0) {
        // Copied first, as the reset destroys the value it is read from.
        const bool afterTaking = r->unplug->afterTaking;
        r->unplug.reset();
        // The device acts on the report, but the handle dies right after, so the host can no
        // longer read an answer to it.
        if (afterTaking && !r->stalled) {
            r->device->reader().write(report);
        }
        unplug(*r);
        // A report lost with the reader fails at once. One that was taken counts as written, and
        // the host learns of the loss from its next read or write.
        if (!afterTaking) {
            dev->error = kDisconnected;
            return -1;
        }
        dev->error = L"Success";
        return static_cast<int>(kWriteSize);
    }
    if (!r->stalled) {
        if (r->forgetReceived) {
            r->device->reader().clearReceived();
        }
        r->device->reader().write(report);
    }
    dev->error = L"Success";
    return static_cast<int>(kWriteSize);
}

// A null handle asks for the text of the last open or hid_init. The pointer refers to the stored
// string and holds until that text is next replaced.
const wchar_t HID_API_EXPORT *hid_error(hid_device *dev)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (dev == nullptr) {
        ++s.stats.calls;
        return s.nullErrorText ? nullptr : s.globalError.c_str();
    }
    const HandleCall call(dev);
    if (!knownHandle(dev) || s.nullErrorText) {
        return nullptr;
    }
    return dev->error.c_str();
}

void HID_API_EXPORT hid_close(hid_device *dev)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    ++s.stats.calls;
    ++s.stats.closes;
    if (dev == nullptr) {
        return;
    }
    if (!knownHandle(dev)) {
        ++s.stats.unknown_handles;
        return;
    }
    if (dev->closed) {
        ++s.stats.double_closes;
        return;
    }
    // A read or write is still waiting on this handle. The close goes ahead all the same; the
    // waiting read finds the handle closed on its next turn and returns -1.
    if (dev->inside.load() != 0) {
        ++s.stats.concurrent_use;
    }
    // From here on the handle no longer holds its node number, which the next arriving reader may
    // then take.
    dev->closed = true;
    dev->input.clear();
    --s.stats.open_handles;
}

// ---- control interface

int tvx_fakehid_attach(const char *kind, const char *serial)
{
    return attachReader(kind, serial, DeviceMode::Application, std::nullopt);
}

// Any mode other than the bootloader's starts the application.
int tvx_fakehid_attach_mode(const char *kind, const char *serial, int mode)
{
    return attachReader(kind, serial,
                        mode == TVX_FAKEHID_MODE_BOOTLOADER ? DeviceMode::Bootloader : DeviceMode::Application,
                        std::nullopt);
}

int tvx_fakehid_attach_as(const char *kind, const char *serial, uint16_t vid, uint16_t pid)
{
    return attachReader(kind, serial, DeviceMode::Application, Identity(vid, pid));
}

bool tvx_fakehid_detach(int reader)
{
    return onReader(reader, [](Reader &r) { unplugForGood(r); });
}

void tvx_fakehid_reset(void)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.readers.clear();
    // Ids start again at 1, so ids kept from before the reset may name new readers.
    s.nextId = 1;
    ++s.epoch;
    // The handles outlive the reset and may still be closed later. If two are open now, the count
    // has to stay at 2 for those closes to bring it to 0.
    const uint64_t open = s.stats.open_handles;
    s.stats = {};
    s.stats.open_handles = open;
    s.nullErrorText = false;
    s.globalError = L"Success";
    s.failInits = 0;
    s.changed.notify_all();
}

bool tvx_fakehid_set_wide_serial(int reader, const wchar_t *serial)
{
    return onReader(reader, [serial](Reader &r) {
        // A null serial sets the override with nothing in it: hidapi then reports no serial
        // number, rather than the device's own.
        r.wideSerial = serial ? std::optional<std::wstring>(serial) : std::optional<std::wstring>();
    });
}

bool tvx_fakehid_set_serial_in_mode(int reader, int mode, const char *serial)
{
    if (mode != TVX_FAKEHID_MODE_APPLICATION && mode != TVX_FAKEHID_MODE_BOOTLOADER) {
        return false;
    }
    return onReader(reader, [mode, serial](Reader &r) {
        auto &inMode = r.serialInMode[mode == TVX_FAKEHID_MODE_BOOTLOADER ? 1 : 0];
        // Sets the override with no serial number in it; a given text then fills it. A serial set
        // by tvx_fakehid_set_wide_serial still wins over both modes.
        inMode.emplace();
        if (serial != nullptr) {
            inMode->emplace(widen(serial));
        }
    });
}

// Answers how many readers are attached, even when that exceeds the capacity, so a call with a
// null array gives the size needed. Readers away for a reboot are included.
size_t tvx_fakehid_readers(int *readers, size_t capacity)
{
    std::lock_guard lock(state().mutex);
    updateAll();
    std::size_t n = 0;
    for (const auto &r : state().readers) {
        if (!r->attached) {
            continue;
        }
        if (readers != nullptr && n < capacity) {
            readers[n] = r->id;
        }
        ++n;
    }
    return n;
}

bool tvx_fakehid_present(int reader)
{
    bool present = false;
    onReader(reader, [&](Reader &r) {
        // Nothing runs between calls, so a leaving or return that has fallen due must be carried
        // out before the state is read.
        update(r, Clock::now());
        present = r.attached && r.present;
    });
    return present;
}

int tvx_fakehid_mode(int reader)
{
    // Stays -1 when there is no such reader.
    int mode = -1;
    onReader(reader, [&](Reader &r) {
        update(r, Clock::now());
        mode = r.device->mode() == DeviceMode::Bootloader ? TVX_FAKEHID_MODE_BOOTLOADER : TVX_FAKEHID_MODE_APPLICATION;
    });
    return mode;
}

bool tvx_fakehid_identity(int reader, uint16_t *vid, uint16_t *pid)
{
    return onReader(reader, [&](Reader &r) {
        update(r, Clock::now());
        const Identity identity = identityOf(r);
        if (vid != nullptr) {
            *vid = identity.first;
        }
        if (pid != nullptr) {
            *pid = identity.second;
        }
    });
}

bool tvx_fakehid_set_reboot_plan(int reader, const tvx_fakehid_reboot_plan *plan)
{
    return onReader(reader, [plan](Reader &r) {
        // Starts from the defaults, so a null plan restores them and nothing of an earlier plan
        // remains.
        r.plan = {};
        if (plan == nullptr) {
            return;
        }
        r.plan.leaveAfter = std::chrono::milliseconds(plan->leave_after_ms);
        r.plan.returnAfter = std::chrono::milliseconds(plan->return_after_ms);
        r.plan.returns = plan->returns;
        // Both numbers must be given; with either at 0 the reader keeps its identity.
        if (plan->vid != 0 && plan->pid != 0) {
            r.plan.identity = Identity(plan->vid, plan->pid);
        }
        if (plan->serial != nullptr) {
            r.plan.serial = plan->serial;
        }
    });
}

bool tvx_fakehid_reboot(int reader)
{
    return onReader(reader, [](Reader &r) { r.device->reboot(); });
}

// Brings back a reader that is away, whether its plan set a time or none. False when it is
// unknown, detached, unplugged or already on the bus.
bool tvx_fakehid_return_now(int reader)
{
    bool away = false;
    const bool known = onReader(reader, [&](Reader &r) {
        const auto now = Clock::now();
        update(r, now);
        // Unplugged readers come back by their power cycle, not here.
        away = !r.present && r.attached && !r.powerCycled;
        if (away) {
            // With the return due now, the update right after carries it out before this call
            // ends.
            r.returnAt = now;
            update(r, now);
        }
    });
    return known && away;
}

uint32_t tvx_fakehid_reboots(int reader)
{
    uint32_t reboots = 0;
    onReader(reader, [&](Reader &r) { reboots = r.reboots; });
    return reboots;
}

bool tvx_fakehid_set_status(int reader, uint8_t initialized, uint8_t slot, uint8_t error, uint32_t uptime,
                            uint8_t measuring, uint8_t boot_done)
{
    return onReader(reader, [&](Reader &r) {
        auto &m = r.device->model();
        m.initialized = initialized;
        m.slot = slot;
        m.error = error;
        m.uptime = uptime;
        m.measuring = measuring;
        m.bootDone = boot_done;
    });
}

bool tvx_fakehid_set_versions(int reader, const uint32_t versions[6])
{
    return versions != nullptr &&
           onReader(reader, [&](Reader &r) { std::copy_n(versions, 6, r.device->model().versions.begin()); });
}

bool tvx_fakehid_set_versions_after_main_image(int reader, const uint32_t versions[6])
{
    return onReader(reader, [&](Reader &r) {
        // Null takes back versions set earlier.
        if (versions == nullptr) {
            r.device->versionsAfterMainImage.reset();
            return;
        }
        std::array<uint32_t, 6> values{};
        std::copy_n(versions, 6, values.begin());
        r.device->versionsAfterMainImage = values;
    });
}

bool tvx_fakehid_set_module_version_after_image(int reader, uint32_t version)
{
    return onReader(reader, [&](Reader &r) { r.device->moduleVersionAfterImage = version; });
}

bool tvx_fakehid_set_chip_name(int reader, const char *name)
{
    return onReader(reader, [&](Reader &r) { r.device->chipName = name ? name : ""; });
}

bool tvx_fakehid_set_environment(int reader, const int16_t values[5])
{
    return values != nullptr &&
           onReader(reader, [&](Reader &r) { std::copy_n(values, 5, r.device->model().environment.begin()); });
}

bool tvx_fakehid_set_wavelengths(int reader, const int16_t *wavelengths, size_t count)
{
    // A null array is accepted only together with a count of 0, which empties the list.
    return (wavelengths != nullptr || count == 0) && onReader(reader, [&](Reader &r) {
               r.device->model().wavelengths.assign(wavelengths, wavelengths + count);
           });
}

bool tvx_fakehid_add_module(int reader, uint8_t slot, const char *ref_number, const char *serial_number,
                            const char *production_date, uint16_t wavelength, int16_t fwhm, uint8_t ampacity)
{
    tvx::test::ReaderModel::Module module;
    module.slot = slot;
    module.refNumber = ref_number ? ref_number : "";
    module.serialNumber = serial_number ? serial_number : "";
    module.productionDate = production_date ? production_date : "";
    module.wavelength = wavelength;
    module.fwhm = fwhm;
    module.ampacity = ampacity;
    return onReader(reader, [&](Reader &r) { r.device->model().modules.push_back(module); });
}

bool tvx_fakehid_clear_modules(int reader)
{
    return onReader(reader, [](Reader &r) { r.device->model().modules.clear(); });
}

bool tvx_fakehid_add_filter_set(int reader, uint8_t index, uint16_t exc0, uint16_t exc1, uint16_t meas0,
                                uint16_t meas1)
{
    return onReader(reader,
                    [&](Reader &r) { r.device->model().filterSets.push_back({index, {exc0, exc1}, {meas0, meas1}}); });
}

bool tvx_fakehid_set_plates(int reader, size_t plates)
{
    return onReader(reader, [&](Reader &r) { r.device->setPlates(plates); });
}

bool tvx_fakehid_set_field_text(int reader, uint16_t field, const char *text)
{
    return onReader(reader, [&](Reader &r) { r.device->setFieldText(field, text ? text : ""); });
}

bool tvx_fakehid_set_field_number(int reader, uint16_t field, uint32_t value)
{
    return onReader(reader, [&](Reader &r) { r.device->setFieldNumber(field, value); });
}

bool tvx_fakehid_remove_field(int reader, uint16_t field)
{
    return onReader(reader, [&](Reader &r) { r.device->removeField(field); });
}

bool tvx_fakehid_set_field_flag(int reader, uint16_t field, bool value)
{
    // Type code 3, readable.
    return onReader(reader, [&](Reader &r) {
        r.device->setField(field, {"flag", 0x83, {static_cast<uint8_t>(value ? 1 : 0)}});
    });
}

bool tvx_fakehid_nack(int reader, uint16_t report_id, uint16_t code, int times)
{
    return onReader(reader, [&](Reader &r) { r.device->reader().nack(report_id, code, "refused", times); });
}

bool tvx_fakehid_nack_at_next_start(int reader, int mode, uint16_t report_id, uint16_t code, int times)
{
    return onReader(reader, [&](Reader &r) {
        r.device->nackAtNextStart(mode == TVX_FAKEHID_MODE_BOOTLOADER ? DeviceMode::Bootloader
                                                                       : DeviceMode::Application,
                                  report_id, code, times);
    });
}

bool tvx_fakehid_hold_replies(int reader, uint16_t report_id, int times)
{
    return onReader(reader, [&](Reader &r) { r.device->reader().holdReplies(report_id, times); });
}

bool tvx_fakehid_release_held_replies(int reader)
{
    return onReader(reader, [](Reader &r) { r.device->reader().releaseHeldReplies(); });
}

// False when no faults are given or the reader has no measurement firmware; nothing is changed
// then.
bool tvx_fakehid_set_measurement_faults(int reader, const tvx_fakehid_measurement_faults *faults)
{
    bool set = false;
    onReader(reader, [&](Reader &r) {
        tvx::test::MeasurementFirmware *measurement = r.device->measurement();
        if (faults == nullptr || measurement == nullptr) {
            return;
        }
        tvx::test::SequenceFaults sequence;
        sequence.resultFlag = faults->result_flag;
        if (faults->finished_without_data) {
            sequence.doneFlagAtPage = 0;
        }
        measurement->setFaults(sequence);
        // The reader's kind vouches for the firmware's class, which the cast below does not check.
        if (r.device->kind() == ReaderKind::Sivo96) {
            // A negative number clears the override; others are cut to eight bits, so they should
            // lie within 0 to 255.
            const int reported = faults->reported_filter_set;
            static_cast<tvx::test::FluorescenceFirmware *>(measurement)
                ->setReportedFilterSet(reported < 0 ? std::nullopt
                                                    : std::optional<uint8_t>(static_cast<uint8_t>(reported)));
        }
        set = true;
    });
    return set;
}

bool tvx_fakehid_set_sample_reading(int reader, int32_t sig, int32_t ref, int32_t sig0, int32_t ref0)
{
    bool set = false;
    onReader(reader, [&](Reader &r) {
        // As above, the kind has to be checked before the cast; for other readers the call does
        // nothing and answers false.
        if (r.device->kind() != ReaderKind::OvraSolo || r.device->measurement() == nullptr) {
            return;
        }
        static_cast<tvx::test::Ovra1Firmware *>(r.device->measurement())->setReadings(0, {sig, ref, sig0, ref0});
        set = true;
    });
    return set;
}

float tvx_fakehid_absorbance_value(size_t well, int wavelength)
{
    return tvx::test::absorbanceValue(well, wavelength);
}

float tvx_fakehid_luminescence_value(size_t well, size_t wells_per_plate, uint32_t integration_us)
{
    return tvx::test::luminescenceValue(well, wells_per_plate, integration_us);
}

float tvx_fakehid_fluorescence_value(size_t well, uint32_t filter_set, uint32_t integration_ms)
{
    return tvx::test::fluorescenceValue(well, filter_set, integration_ms);
}

bool tvx_fakehid_set_supported_reports(int reader, const uint16_t *ids, size_t count)
{
    return (ids != nullptr || count == 0) &&
           onReader(reader, [&](Reader &r) { r.device->setSupportedReports(std::vector<uint16_t>(ids, ids + count)); });
}

bool tvx_fakehid_drop_supported_report(int reader, uint16_t report_id)
{
    return onReader(reader, [&](Reader &r) {
        // Works on the list the device reports at present, so repeated calls add up. Dropping an
        // id that is not listed changes nothing.
        auto ids = r.device->supportedReports();
        std::erase(ids, report_id);
        r.device->setSupportedReports(std::move(ids));
    });
}

bool tvx_fakehid_set_api_version(int reader, uint32_t version)
{
    return onReader(reader, [&](Reader &r) { r.device->setApiVersion(version); });
}

bool tvx_fakehid_set_api_version_in_mode(int reader, int mode, uint32_t version)
{
    return onReader(reader, [&](Reader &r) {
        r.device->setApiVersion(mode == TVX_FAKEHID_MODE_BOOTLOADER ? DeviceMode::Bootloader : DeviceMode::Application,
                                version);
    });
}

bool tvx_fakehid_set_flash_slots(int reader, bool flash_slots)
{
    return onReader(reader, [&](Reader &r) {
        r.device->setFlashSlots(flash_slots);
        // Connects the sink and the wake-up again after the change, as after a restart.
        wire(r);
    });
}

bool tvx_fakehid_set_slot_size(int reader, uint8_t slot, uint32_t size)
{
    bool found = false;
    onReader(reader, [&](Reader &r) {
        tvx::test::VirtualFlashSlots *slots = r.device->flashSlots();
        if (slots == nullptr) {
            return;
        }
        // A copy is changed and then handed back as a whole. False means the reader has no flash
        // slots or none with this index.
        auto list = slots->slots();
        for (auto &entry : list) {
            if (entry.index == slot) {
                entry.size = size;
                found = true;
            }
        }
        slots->setSlots(std::move(list));
    });
    return found;
}

int tvx_fakehid_running_slot(int reader)
{
    int running = -1;
    onReader(reader, [&](Reader &r) {
        update(r, Clock::now());
        if (const auto *slots = r.device->flashSlots()) {
            for (const auto &slot : slots->slots()) {
                // Running slots of other types are passed over. If several match, the last one
                // listed is the answer; -1 means none did.
                if (slot.running && (slot.type == 1 || slot.type == 2)) {
                    running = slot.index;
                }
            }
        }
    });
    return running;
}

bool tvx_fakehid_fail_write(int reader, uint32_t nth)
{
    // 1 fails the next write, 0 takes an armed failure back.
    return onReader(reader, [&](Reader &r) { r.failWriteIn = nth; });
}

bool tvx_fakehid_fail_read(int reader)
{
    return onReader(reader, [](Reader &r) { r.failNextRead = true; });
}

bool tvx_fakehid_fail_open(int reader, uint32_t times)
{
    return onReader(reader, [&](Reader &r) { r.failOpens = times; });
}

bool tvx_fakehid_deny_access(int reader, bool denied)
{
    return onReader(reader, [&](Reader &r) { r.accessDenied = denied; });
}

bool tvx_fakehid_short_read(int reader)
{
    return onReader(reader, [](Reader &r) { r.shortRead = true; });
}

bool tvx_fakehid_stall(int reader, bool stalled)
{
    return onReader(reader, [&](Reader &r) { r.stalled = stalled; });
}

bool tvx_fakehid_block_write(int reader, uint32_t ms)
{
    return onReader(reader, [&](Reader &r) { r.blockNextWrite = std::chrono::milliseconds(ms); });
}

// True only while a write is really waiting, not when a block is merely armed. A test can poll it
// to know that the writing thread has got that far.
bool tvx_fakehid_write_blocked(int reader)
{
    bool blocked = false;
    onReader(reader, [&](Reader &r) { blocked = r.writeBlockedUntil.has_value(); });
    return blocked;
}

bool tvx_fakehid_unblock_write(int reader)
{
    return onReader(reader, [&](Reader &r) {
        // Moves the end of the wait to now, and onReader's notification wakes the write to see it.
        // A block that no write has met yet stays armed.
        if (r.writeBlockedUntil) {
            r.writeBlockedUntil = Clock::now();
        }
    });
}

bool tvx_fakehid_unplug_on_report(int reader, uint16_t report_id, uint32_t nth, bool after_taking)
{
    return onReader(reader, [&](Reader &r) {
        // A count of 0 disarms, whichever of the two calls armed the fault.
        r.unplug = nth == 0 ? std::nullopt : std::optional<Reader::Unplug>(Reader::Unplug{report_id, nth, after_taking, std::nullopt});
    });
}

bool tvx_fakehid_unplug_on_report_byte(int reader, uint16_t report_id, uint32_t byte_offset, uint8_t value,
                                       uint32_t nth, bool after_taking)
{
    return onReader(reader, [&](Reader &r) {
        r.unplug = nth == 0 ? std::nullopt
                            : std::optional<Reader::Unplug>(Reader::Unplug{
                                  report_id, nth, after_taking, std::pair<uint32_t, uint8_t>{byte_offset, value}});
    });
}

bool tvx_fakehid_unplug_armed(int reader)
{
    bool armed = false;
    onReader(reader, [&](Reader &r) { armed = r.unplug.has_value(); });
    return armed;
}

// Applies to scripted unplugging, not to tvx_fakehid_detach, which removes the reader for good; 0
// makes the scripted one permanent too.
bool tvx_fakehid_replug_after(int reader, uint32_t ms)
{
    return onReader(reader, [&](Reader &r) { r.replugAfter = std::chrono::milliseconds(ms); });
}

// Plugs a detached or absent reader in again with its power cycled, on the bus before the call
// returns. On a reader already there it does nothing and still answers true.
bool tvx_fakehid_replug(int reader)
{
    return onReader(reader, [](Reader &r) {
        if (r.present && r.attached) {
            return;
        }
        r.attached = true;
        r.powerCycled = true;
        r.returnAt = Clock::now();
        // The clock is read again and cannot have gone back, so the return set above is due and
        // happens here.
        update(r, Clock::now());
    });
}

// Answers the image's full size even when only part of it fits the buffer, so a first call with a
// null buffer gives the size to provide.
size_t tvx_fakehid_main_image(int reader, uint8_t *buffer, size_t capacity)
{
    size_t size = 0;
    onReader(reader, [&](Reader &r) {
        const auto image = r.device->mainImageWritten();
        size = image.size();
        if (buffer != nullptr) {
            std::copy_n(image.begin(), std::min(size, capacity), buffer);
        }
    });
    return size;
}

bool tvx_fakehid_pace(int reader, bool paced)
{
    return onReader(reader, [&](Reader &r) { r.paced = paced; });
}

bool tvx_fakehid_forget_received(int reader, bool forget)
{
    return onReader(reader, [&](Reader &r) { r.forgetReceived = forget; });
}

void tvx_fakehid_fail_init(uint32_t times)
{
    std::lock_guard lock(state().mutex);
    state().failInits = times;
}

void tvx_fakehid_error_text_null(bool null_text)
{
    std::lock_guard lock(state().mutex);
    state().nullErrorText = null_text;
}

size_t tvx_fakehid_traffic_count(int reader)
{
    std::size_t count = 0;
    onReader(reader, [&](Reader &r) { count = r.traffic.size(); });
    return count;
}

// Index 0 is the oldest packet kept, not the first ever sent. False for an index past the end or a
// null packet.
bool tvx_fakehid_traffic_at(int reader, size_t index, tvx_fakehid_packet *packet)
{
    bool found = false;
    onReader(reader, [&](Reader &r) {
        if (index < r.traffic.size() && packet != nullptr) {
            *packet = r.traffic[index];
            found = true;
        }
    });
    return found;
}

uint64_t tvx_fakehid_traffic_dropped(int reader)
{
    uint64_t dropped = 0;
    onReader(reader, [&](Reader &r) { dropped = r.trafficDropped; });
    return dropped;
}

bool tvx_fakehid_clear_traffic(int reader)
{
    return onReader(reader, [](Reader &r) {
        r.traffic.clear();
        r.trafficDropped = 0;
    });
}

// Looks through the kept traffic only, so dropped or cleared packets are missing from the count.
// Reports a stalled reader ignored are included, as are those lost with an unplugged reader;
// scripted write failures are not.
size_t tvx_fakehid_written(int reader, uint16_t report_id)
{
    std::size_t count = 0;
    onReader(reader, [&](Reader &r) {
        for (const auto &packet : r.traffic) {
            hid_report_t report;
            std::memcpy(&report, packet.report, kReportSize);
            count += packet.to_device != 0 && report.id == report_id ? 1 : 0;
        }
    });
    return count;
}

size_t tvx_fakehid_handles_at_most(int reader)
{
    std::size_t count = 0;
    onReader(reader, [&](Reader &r) { count = r.handlesAtMost; });
    return count;
}

size_t tvx_fakehid_times_opened(int reader)
{
    std::size_t count = 0;
    onReader(reader, [&](Reader &r) { count = r.timesOpened; });
    return count;
}

size_t tvx_fakehid_times_listed(int reader)
{
    std::size_t count = 0;
    onReader(reader, [&](Reader &r) { count = r.timesListed; });
    return count;
}

void tvx_fakehid_get_stats(tvx_fakehid_stats *stats)
{
    std::lock_guard lock(state().mutex);
    if (stats != nullptr) {
        *stats = state().stats;
    }
}

// Adds up the five kinds of wrong use the double notices; 0 means none since the last reset.
uint64_t tvx_fakehid_misuse(void)
{
    std::lock_guard lock(state().mutex);
    const auto &s = state().stats;
    return s.double_closes + s.use_after_close + s.concurrent_use + s.bad_writes + s.unknown_handles;
}

} // extern "C"
