#include "device/hidworker.h"

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "hid/report/guarded.h"
#include "hid/report/logging.h"
#include "hid/report/neverdestroyed.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/report.h"

namespace tevrix::device::library::detail::device {

using namespace std::chrono_literals;
using tvx::devices::tevrix::hid::guarded;
using tvx::devices::tevrix::hid::hid_report_t;
using tvx::devices::tevrix::hid::hidLog;
using tvx::devices::tevrix::hid::kReportSize;
using tvx::devices::tevrix::hid::NeverDestroyed;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteSize = kReportSize + 1;
// Reads do not block while data flows: this long after the last data.
constexpr auto kRecentData = 20ms;
constexpr int kPollMs = 1;

// hidapi keeps process-wide state in its enumeration and open paths (on
// Linux hid_enumerate calls hid_init, which frees the last global error
// text and calls setlocale), and callers enumerate while reconnecting
// transports open. Every enumeration, its release and every open go
// through this one mutex, also those of a reconnect still running while
// the process ends.
std::mutex &hidapiMutex()
{
    static NeverDestroyed<std::mutex> mutex;
    return *mutex;
}

std::string narrow(const wchar_t *text)
{
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(static_cast<unsigned long>(*text) & 0xFFu)));
    }
    return out;
}

// Called with hidapiMutex held. hidapi asks for an explicit initialisation
// when handles may be opened from several threads at once, as callers' opens
// and reconnects do; a failed one is tried again by the next call.
void initializeHidapi()
{
    static bool initialized = false;
    if (initialized) {
        return;
    }
    initialized = hid_init() == 0;
    if (!initialized) {
        hidLog(HidLogLevel::Warning, "Initialising hidapi failed: {}", narrow(hid_error(nullptr)));
    }
}

void appendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// hidapi's wide text is UTF-16 where wchar_t has 16 bits (Windows) and
// UTF-32 elsewhere. Null is the empty text; text that is not valid in its
// encoding (a lone surrogate, a value beyond U+10FFFF) has no UTF-8 form.
std::optional<std::string> toUtf8(const wchar_t *text)
{
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (const wchar_t *p = text; *p != L'\0'; ++p) {
        auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(*p));
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const auto low = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(p[1]));
                if (low < 0xDC00 || low > 0xDFFF) {
                    return std::nullopt;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++p;
            } else if (isSurrogate(cp)) {
                return std::nullopt;
            }
        } else if (cp > 0x10FFFF || isSurrogate(cp)) {
            return std::nullopt;
        }
        appendUtf8(out, cp);
    }
    return out;
}

// One enumeration entry, copied out so that no hidapi list outlives the lock.
struct Entry {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::optional<std::string> serial; // empty optional: no UTF-8 form
    std::string path;

    std::string listedSerial() const { return serial.value_or(std::string()); }
    UsbEntry listed() const { return {vid, pid, listedSerial(), path, !serial.has_value()}; }
};

struct EnumerationRelease {
    void operator()(hid_device_info *list) const noexcept { hid_free_enumeration(list); }
};

// Called with hidapiMutex held.
std::vector<Entry> enumerateLocked(uint16_t vid, uint16_t pid)
{
    std::vector<Entry> entries;
    initializeHidapi();
    const std::unique_ptr<hid_device_info, EnumerationRelease> list(hid_enumerate(vid, pid));
    for (const hid_device_info *info = list.get(); info != nullptr; info = info->next) {
        Entry entry;
        entry.vid = info->vendor_id;
        entry.pid = info->product_id;
        entry.serial = toUtf8(info->serial_number);
        if (info->path != nullptr) {
            entry.path = info->path;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<Entry> enumerate(uint16_t vid, uint16_t pid)
{
    std::lock_guard lock(hidapiMutex());
    return enumerateLocked(vid, pid);
}

struct HidClose {
    void operator()(hid_device *handle) const noexcept { hid_close(handle); }
};
using HidHandle = std::unique_ptr<hid_device, HidClose>;

// By the entry's path: by identity and serial number, hidapi would open the
// first device that shows them, another reader whenever several show no
// serial number. A path is no identity, though: Linux gives a freed hidraw
// node to the next device that arrives, so the node may have changed hands
// since the enumeration. Once it is open (and the device cannot leave it
// unnoticed), the path must still show the entry; otherwise the handle goes.
hid_device *openEntry(const Entry &entry)
{
    std::lock_guard lock(hidapiMutex());
    initializeHidapi();
    HidHandle handle(hid_open_path(entry.path.c_str()));
    if (!handle) {
        return nullptr;
    }
    const auto now = enumerateLocked(entry.vid, entry.pid);
    const bool same = std::any_of(now.begin(), now.end(), [&entry](const Entry &listed) {
        return listed.path == entry.path && listed.serial == entry.serial;
    });
    if (!same) {
        hidLog(HidLogLevel::Warning, "The entry at {} changed before it was opened: not opened.", entry.path);
        return nullptr;
    }
    return handle.release();
}

// Since hidapi 0.15 a failed read reports through hid_read_error.
std::string readErrorText(hid_device *handle)
{
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
    return narrow(hid_read_error(handle));
#else
    return narrow(hid_error(handle));
#endif
}

std::string describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

class HidWorkerPrivate {
public:
    enum class ConnectResult { Connected = 0, NotFound = 1, Ambiguous = 2 };

    struct Opened {
        hid_device *handle = nullptr;
        Entry entry;
        // Several entries could be the reader (new ones without a serial
        // number, or, once the search approximates, ones showing another):
        // none was opened, and none may be.
        bool ambiguous = false;
    };

    HidWorkerPrivate(HidWorker *ownerWorker, ProtocolHandler &handler, ReaderMatch &&readerMatch,
                     std::chrono::milliseconds timeout, const Timings &timingValues,
                     HidWorker::ConnectHooks &&connectHooks)
        : connectTimeout(timeout), protocolHandler(handler), owner(ownerWorker), timings(timingValues),
          match(std::move(readerMatch)), hooks(std::move(connectHooks))
    {
        accumulator.reserve(2 * kReportSize);
    }

    void run(bool reconnect, std::promise<ConnectResult> &promise);
    ConnectResult connect(bool reconnect);
    Opened tryOpeningDevice(bool approximate);
    // The entries of the identity, the match told what they are.
    std::vector<Entry> enumerateWatched(VidPid identity) const;
    // Claims the entry for the session, pauses and opens it; null when
    // another session holds it or the open failed (the entry then given
    // back).
    hid_device *takeAndOpen(const Entry &entry) const;
    void processLoop();
    void disconnect() { handle.reset(); }

    enum class Failure { Read, Write };
    void transportFailed(Failure failure, const std::string &text);
    bool cancelled() const { return hooks.cancelled && hooks.cancelled(); }
    bool heldElsewhere(const UsbEntry &entry) const
    {
        return hooks.heldElsewhere && hooks.heldElsewhere(entry, match.showsThisSessionsSerial(entry));
    }
    // The entries the approximating search may take, of every candidate
    // identity, another session's left out.
    std::vector<Entry> approximateEntries() const;

    // HID I/O thread only: it opens, uses and closes the handle.
    HidHandle handle;
    // Written by the HID I/O thread before it settles the connect; read by
    // others only after the constructor returned.
    Entry openedEntry;
    const std::chrono::milliseconds connectTimeout;
    // atomic: written by the HID I/O thread and the destructor, read anywhere.
    std::atomic<bool> open{false};
    // atomic: written by the owner around a reboot, read by the HID I/O thread.
    std::atomic<bool> ignoreError{false};
    // HID I/O thread only.
    std::array<uint8_t, kReportSize> readBuffer{};
    std::vector<uint8_t> accumulator;
    std::array<uint8_t, kWriteSize> writeBuffer{};
    ProtocolHandler &protocolHandler;
    HidWorker *owner;
    const Timings timings;
    const ReaderMatch match;
    const HidWorker::ConnectHooks hooks;
    // Last, so that it is joined before any field it uses goes.
    std::jthread thread;
};

void HidWorkerPrivate::run(bool reconnect, std::promise<ConnectResult> &promise)
{
    bool settled = false;
    guarded("The HID I/O thread", [&] {
        try {
            const ConnectResult result = connect(reconnect);
            open = result == ConnectResult::Connected;
            settled = true;
            promise.set_value(result);
            if (open) {
                processLoop();
            }
        } catch (...) {
            open = false;
            if (!settled) {
                promise.set_exception(std::current_exception());
            } else {
                // After the connect nobody waits for this thread: ended
                // silently, it would leave queued requests waiting forever.
                transportFailed(Failure::Read, describe(std::current_exception()));
            }
        }
    });
    disconnect();
}

HidWorkerPrivate::ConnectResult HidWorkerPrivate::connect(bool reconnect)
{
    hidLog(HidLogLevel::Info, "Waiting for device...");
    for (const auto &[candidateVid, candidatePid, candidateSerial] : match.candidates()) {
        hidLog(HidLogLevel::Info, "with vid: {} pid: {} serial: {}", candidateVid, candidatePid, candidateSerial);
    }
    const auto start = hooks.began.value_or(Clock::now());
    const auto approximateAt = start + timings.approximatePoint;
    const auto deadline = start + connectTimeout;
    bool approximate = false;
    Opened opened;
    for (;;) {
        if (cancelled()) {
            return ConnectResult::NotFound;
        }
        std::this_thread::sleep_for(timings.connectAttemptPause);
        if (reconnect && !approximate && Clock::now() > approximateAt) {
            if (approximateEntries().size() > 1) {
                hidLog(HidLogLevel::Error, "HidApiWorkerPrivate::connect found too many devices.");
                return ConnectResult::Ambiguous;
            }
            approximate = true;
        }
        opened = tryOpeningDevice(approximate);
        if (opened.ambiguous) {
            hidLog(HidLogLevel::Error, "HidApiWorkerPrivate::connect found too many devices.");
            return ConnectResult::Ambiguous;
        }
        if (opened.handle != nullptr) {
            break;
        }
        if (Clock::now() >= deadline) {
            hidLog(HidLogLevel::Error, "HidApiWorkerPrivate::connect did not find expected device.");
            return ConnectResult::NotFound;
        }
    }
    handle.reset(opened.handle);
    openedEntry = std::move(opened.entry);
    hidLog(HidLogLevel::Info, "Found device vid: {} pid: {} serial: {}", openedEntry.vid, openedEntry.pid,
           openedEntry.listedSerial());
    return ConnectResult::Connected;
}

std::vector<Entry> HidWorkerPrivate::enumerateWatched(VidPid identity) const
{
    std::vector<Entry> entries = enumerate(identity.first, identity.second);
    EntryList listed;
    listed.reserve(entries.size());
    for (const Entry &entry : entries) {
        listed.push_back(entry.listed());
    }
    match.observe(identity, listed);
    return entries;
}

std::vector<Entry> HidWorkerPrivate::approximateEntries() const
{
    std::vector<Entry> possible;
    // Each identity once: a reader listed under two candidates is one reader.
    for (const VidPid &identity : match.identities()) {
        for (auto &entry : enumerateWatched(identity)) {
            const UsbEntry listed = entry.listed();
            if (match.approximate(listed) && !heldElsewhere(listed)) {
                possible.push_back(std::move(entry));
            }
        }
    }
    return possible;
}

hid_device *HidWorkerPrivate::takeAndOpen(const Entry &entry) const
{
    const UsbEntry listed = entry.listed();
    // Chosen and claimed in one step, before the pause: another session's
    // search may have seen the same entry free. Without a claim the callers'
    // heldElsewhere check stands.
    if (hooks.take && !hooks.take(listed, match.showsThisSessionsSerial(listed))) {
        return nullptr;
    }
    std::this_thread::sleep_for(timings.openPause);
    if (hid_device *openedHandle = openEntry(entry)) {
        return openedHandle;
    }
    if (hooks.giveBack) {
        hooks.giveBack(listed);
    }
    return nullptr;
}

HidWorkerPrivate::Opened HidWorkerPrivate::tryOpeningDevice(bool approximate)
{
    // The reader itself first, where an entry shows what it looks for.
    bool sawExact = false;
    for (const Candidate &candidate : match.candidates()) {
        std::vector<Entry> exact;
        for (auto &entry : enumerateWatched({std::get<0>(candidate), std::get<1>(candidate)})) {
            const UsbEntry listed = entry.listed();
            if (match.exact(candidate, listed) && !heldElsewhere(listed)) {
                exact.push_back(std::move(entry));
            }
        }
        if (match.ambiguousWhenSeveral(candidate) && exact.size() > 1) {
            return {nullptr, {}, true};
        }
        if (exact.empty()) {
            continue;
        }
        sawExact = true;
        if (hid_device *openedHandle = takeAndOpen(exact.front())) {
            return {openedHandle, std::move(exact.front()), false};
        }
    }
    // An entry that is only possibly the reader is taken while it is the
    // only one: of two, either could be it. Not beside the reader itself,
    // whose open may have failed this time.
    if (!approximate || sawExact) {
        return {};
    }
    std::vector<Entry> possible = approximateEntries();
    if (possible.size() > 1) {
        return {nullptr, {}, true};
    }
    if (possible.empty()) {
        return {};
    }
    if (hid_device *openedHandle = takeAndOpen(possible.front())) {
        return {openedHandle, std::move(possible.front()), false};
    }
    return {};
}

void HidWorkerPrivate::processLoop()
{
    auto lastData = Clock::now();
    bool recent = false;
    while (open) {
        readBuffer.fill(0);
        int timeout = kPollMs;
        if (recent && Clock::now() - lastData < kRecentData) {
            timeout = 0;
        } else {
            recent = false;
        }
        const int n = hid_read_timeout(handle.get(), readBuffer.data(), readBuffer.size(), timeout);
        if (n < 0) {
            transportFailed(Failure::Read, readErrorText(handle.get()));
            return;
        }
        if (n > 0) {
            const auto count = std::min<std::size_t>(static_cast<std::size_t>(n), readBuffer.size());
            accumulator.insert(accumulator.end(), readBuffer.begin(), readBuffer.begin() + static_cast<std::ptrdiff_t>(count));
            if (accumulator.size() >= kReportSize) {
                hid_report_t report;
                std::memcpy(&report, accumulator.data(), kReportSize);
                accumulator.erase(accumulator.begin(), accumulator.begin() + kReportSize);
                protocolHandler.addToRecieveQueue(std::move(report));
            }
            lastData = Clock::now();
            recent = true;
        }
        if (open && !protocolHandler.sendQueueEmpty()) {
            const hid_report_t report = protocolHandler.takeFromSendQueue();
            writeBuffer[0] = 0;
            std::memcpy(writeBuffer.data() + 1, &report, kReportSize);
            if (hid_write(handle.get(), writeBuffer.data(), writeBuffer.size()) < 0) {
                transportFailed(Failure::Write, narrow(hid_error(handle.get())));
                return;
            }
        }
        if (recent && open) {
            std::this_thread::yield();
        }
    }
}

void HidWorkerPrivate::transportFailed(Failure failure, const std::string &text)
{
    if (failure == Failure::Read) {
        hidLog(HidLogLevel::Error, "Error while reading from USB device: {}", text);
    } else {
        hidLog(HidLogLevel::Error, "Error while writing to USB device: {}", text);
    }
    open = false;
    // While the handle is still open: on Linux its hidraw node passes to no
    // other device before it is closed, so the owner can still tell whether
    // the device left, and tell others, before anything arrives there.
    if (hooks.lost) {
        hooks.lost(openedEntry.listed());
    }
    if (!ignoreError) {
        protocolHandler.abortCommunication(false, std::nullopt);
        return;
    }
    // A reboot is under way, and the device left before all was written: the
    // reboot report itself may still wait behind a report that failed. No
    // acknowledgement timeout runs for a report until it is taken, so each is
    // taken now, as lost on the way: it times out like any report the device
    // never answered, and its retry finds no transport.
    while (!protocolHandler.sendQueueEmpty()) {
        protocolHandler.takeFromSendQueue();
    }
}

HidWorker::HidWorker(ProtocolHandler &handler, ReaderMatch match, bool reconnect, std::chrono::milliseconds timeout,
                     const Timings &timings, ConnectHooks hooks)
    : d(std::make_unique<HidWorkerPrivate>(this, handler, std::move(match), timeout, timings, std::move(hooks)))
{
    using ConnectResult = HidWorkerPrivate::ConnectResult;
    std::promise<ConnectResult> promise;
    auto connected = promise.get_future();
    d->thread = std::jthread(
        [p = d.get(), reconnect, promise = std::move(promise)]() mutable { p->run(reconnect, promise); });
    // A throw below destroys the private part, which joins the thread; it
    // has settled the promise, so it is past its connect.
    switch (connected.get()) {
    case ConnectResult::Connected:
        return;
    case ConnectResult::NotFound:
        throw DeviceNotFound();
    case ConnectResult::Ambiguous:
        throw DeviceAmbiguous();
    }
}

HidWorker::~HidWorker()
{
    d->open = false;
    d.reset();
}

void HidWorker::setIgnoreError(bool ignore) { d->ignoreError = ignore; }
bool HidWorker::isIgnoreError() const { return d->ignoreError; }
bool HidWorker::isOpen() const { return d->open; }
uint16_t HidWorker::vid() const { return d->openedEntry.vid; }
uint16_t HidWorker::pid() const { return d->openedEntry.pid; }
std::string HidWorker::serial() const { return d->openedEntry.listedSerial(); }
UsbEntry HidWorker::entry() const { return d->openedEntry.listed(); }

std::size_t HidWorker::deviceCount(const std::vector<VidPid> &identities)
{
    std::size_t count = 0;
    for (const auto &[vid, pid] : identities) {
        count += enumerate(vid, pid).size();
    }
    return count;
}

CandidateList HidWorker::availableDevices(const std::vector<VidPid> &identities)
{
    CandidateList devices;
    for (const UsbEntry &entry : attachedEntries(identities)) {
        devices.emplace_back(entry.vid, entry.pid, entry.serial);
    }
    return devices;
}

std::vector<UsbEntry> HidWorker::attachedEntries(const std::vector<VidPid> &identities)
{
    std::vector<UsbEntry> entries;
    for (const auto &[vid, pid] : identities) {
        for (const auto &entry : enumerate(vid, pid)) {
            entries.push_back(entry.listed());
        }
    }
    return entries;
}

} // namespace tevrix::device::library::detail::device
