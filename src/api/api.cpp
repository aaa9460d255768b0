#include "api/api.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "hid/report/logging.h"

namespace tevrix::device::library::detail {

class ApiPrivate {
public:
    // Saves the current sink and puts the forwarder in its place.
    explicit ApiPrivate(Api *api);
    // Empties the process in the unload order (see there).
    ~ApiPrivate();
    ApiPrivate(const ApiPrivate &) = delete;
    ApiPrivate &operator=(const ApiPrivate &) = delete;

    // The forwarder's body: runs on whichever thread logs.
    void forward(HidLogLevel level, const std::string &category, std::string message) const;

    Api *const owner;

    // atomic: written by callers, read by every thread that logs.
    std::atomic<bool> loggingEnabled{false};
    // Set by the constructor; nothing changes it until the destructor puts it
    // back into the sink.
    HidLoggerFunction savedSink;

    // Guards the open bookkeeping below, and the device registry and the
    // enumeration list that join it. Held only to look up, reserve, insert or
    // erase: never while a device is built or destroyed, which would hold
    // every other caller up for a whole open or close.
    std::mutex registryMutex;
    // The handle the next open attempt takes; never reused.
    uint32_t nextHandle = 1;
    // (vendor id, product id, serial number) of each description being opened
    // right now, so that two callers opening one reader at once cannot both
    // build a device on it.
    std::set<std::tuple<uint16_t, uint16_t, std::string>> opening;
    // Device registry (handle -> std::shared_ptr<HidSerialDevice>), the
    // enumeration list and its tevrix_device_t records: added here, under
    // registryMutex, with the device object.

    // Optional only so that the destructor can free the records at their
    // place in the unload order.
    std::optional<ApiMemory> memory;
};

ApiPrivate::ApiPrivate(Api *api) : owner(api), savedSink(hid_logger_function), memory(std::in_place)
{
    hid_logger_function = [this](HidLogLevel level, const std::string &category, std::string message) {
        forward(level, category, std::move(message));
    };
}

ApiPrivate::~ApiPrivate()
{
    // 1. The devices first: their completion callbacks write into records and
    //    they log while they close.
    //    [Device registry: move the map out under registryMutex, then let it
    //    go outside the lock; each device whose last reference it held is
    //    destroyed and its threads joined.]

    // 2. The records still held (and, with it, the enumeration list).
    memory.reset();

    // 3. The saved sink back last: lines logged while the devices closed still
    //    obeyed the switch, and from here on no line reaches this object.
    hid_logger_function = std::move(savedSink);
}

void ApiPrivate::forward(HidLogLevel level, const std::string &category, std::string message) const
{
    // Each line acts on the value it reads; nothing else is published through
    // the flag, so no ordering is needed.
    if (loggingEnabled.load(std::memory_order_relaxed) && savedSink) {
        savedSink(level, category, std::move(message));
    }
}

Api &Api::instance()
{
    // Built by the first call, whichever thread makes it; destroyed at unload.
    static Api api;
    return api;
}

Api::Api() : d(std::make_unique<ApiPrivate>(this)) {}

Api::~Api() = default;

ApiMemory &Api::memory() noexcept { return *d->memory; }

void Api::enablelogging(bool enabled) noexcept { d->loggingEnabled.store(enabled, std::memory_order_relaxed); }

} // namespace tevrix::device::library::detail
