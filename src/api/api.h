#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "api/apimemory.h"
#include "api/tevrixdevicelibrary.h"
#include "device/hidserialdevice.h"
#include "hid/report/logging.h"
#include "hid/report/neverdestroyed.h"

namespace tevrix::device::library::detail {

namespace device {
class HidSerialDevice;
class RebootTurns;
enum class OpenMode : int;
} // namespace device

class ApiPrivate;

// The one object of the process behind the exported C functions: it owns the
// device registry (handle -> open device), the record registry, the list of
// the last enumeration and the logging switch, and puts a forwarder into the
// process-wide logging sink that passes lines on only while logging is
// enabled.
//
// Threads: callers' threads reach every operation, any number at once; one
// mutex guards the device registry, the handle counter, the reservations of
// the opens under way, the bus claims of the sessions and the enumeration
// list, and it is never held while a device is built or destroyed. A
// reconnecting device's HID I/O thread asks it which USB entries other
// devices hold; the reboots of devices take their turns from it, each
// waiting for its turn on a thread of its own. Every thread that logs
// (callers' and every device's) runs the forwarder. The first instance() builds it,
// whichever thread comes first. It is emptied at unload, which may come
// while other threads are still inside exported calls: from then on no call
// is let in; the teardown marks every device it built closing, also one an
// open is still building (no restart begins or goes on; an open under way
// answers as refused), switches the heartbeat off on every device still
// connected, lets every live device's reader go (whatever waits for one
// answers), destroys the devices that let go (on a thread of its own), and
// waits until that is done and no call is inside the library; only then it
// frees the records and puts the saved sink back. All of it keeps to one
// bound. Past it the teardown gives up and frees nothing more, so that a
// device thread stuck in a blocking call (or, where the C library shows
// no stdio buffer, in a line to a slow output), or a call still running,
// keeps reaching what it uses, and the program's exit goes on; a program
// that unloaded the library goes on with the library's code still loaded
// for those threads (see end()). The object itself is never destroyed, so
// that such a call still finds it.
class Api {
public:
    static Api &instance();

    // One exported call inside the library, from its first use of the
    // process object until it returns. A call is let in only until the
    // unload begins: one that begins later is refused (false) and must
    // return at once without touching the process object. The unload waits,
    // for a bounded time, for the calls let in. A call places the library's
    // log lines that wait for stdout, and the last call out wakes an unload
    // waiting for it, before it counts itself out. Counting out is the last
    // thing a call does with the process object, but its return still runs
    // a few instructions of the library's code: an exit, which leaves the
    // code in place, is safe against calls still returning, while unloading
    // the library under calls still running is the program's error.
    class Call {
    public:
        Call() noexcept;
        ~Call();
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

        explicit operator bool() const noexcept { return m_entered; }
        // For a call let in only; builds the process object at its first use.
        Api &api() const;

    private:
        const bool m_entered;
    };

    // True once the unload has begun. It begins before the unload takes the
    // devices out of the registry: a call let in earlier whose handle then
    // finds no device sees true.
    static bool unloading() noexcept;

    // A library that programs load takes the core at its load (hold) and
    // gives it back at its end (letGo); the last one's letGo is the
    // library's end. letGo answers as end() does for the last, and true for
    // any other: the core stays for those that still hold it.
    static void hold() noexcept;
    static bool letGo() noexcept;

    // The library's end in this process: the program unloads it, or the
    // process ends. The first end unloads the process object; every later
    // one answers what the first did. True when nothing of the library runs
    // any more, so its code may go: the teardown completed, or there was no
    // process object. False when the teardown gave up: threads it left
    // behind still run the library's code, which must stay. In a process
    // that did not build the object (a child of fork has a copy, but none of
    // its threads, and locks they held stay held in it) the end touches
    // nothing: true.
    static bool end() noexcept;

    // Never runs for the process object, which instance() keeps for good.
    ~Api();
    Api(const Api &) = delete;
    Api &operator=(const Api &) = delete;

    // Attached HID entries of every known USB identity. Needs no process
    // object, and builds none (its caller still counts itself in as a Call).
    static int deviceCount();
    // Enumerates afresh and keeps the result, with one record per reader,
    // until the next call or freeAvailableDevices(); the span points at
    // those records (and they at the kept serial numbers).
    std::span<tevrix_device_t> availableDevices();
    void freeAvailableDevices();

    ApiMemory &memory() noexcept;
    // The process's turns of the reboots that bring a reader back without a
    // serial number; every device takes its turns here.
    device::RebootTurns &rebootTurns() noexcept;
    void enablelogging(bool enabled) noexcept;

    // Opens the attached reader of the description's kind and serial number
    // and registers it under a new handle: (0, handle), or a code with
    // handle 0. Of several such readers (none shows a serial number) the
    // first that no session holds; 0x104 when every one is held. Blocks for
    // the whole open. Failures of the open itself are logged and answered as
    // codes; an enumeration that throws passes on.
    std::pair<tevrix_error_code, uint32_t> openDevice(const tevrix_device_t *description, device::OpenMode mode);
    // Lets the handle go; the device ends when its last holder lets go (here,
    // unless an exported function still holds it), and keeps its reader from
    // other opens until then. An unknown handle is ignored.
    void closeDevice(uint32_t handle);
    // The device registered under the handle, or none. The reference keeps
    // it alive after a closeDevice on another thread.
    std::shared_ptr<device::HidSerialDevice> device(uint32_t handle) const;
    // What a device opened under `handle` is given to ask when it
    // connects: true for a USB entry that the bus claim of another session
    // still alive holds (registered, freed but still in a call, or being
    // opened) or that another open under way has reserved; when it is not
    // and the query names a claim, that claim reserves it in the same step.
    // Handle 0 asks for a device outside the registry. Valid while the
    // process object lives.
    device::HidSerialDevice::HeldElsewhere heldElsewhereFor(uint32_t handle);
    // All a device opened under `handle` is given of the other sessions:
    // heldElsewhereFor, and the way to tell them its reader left an entry.
    device::HidSerialDevice::SharedBus sharedBusFor(uint32_t handle);

private:
    friend class tvx::devices::tevrix::hid::NeverDestroyed<Api>;

    Api();
    // The object itself, built at the first use.
    static Api &lasting();
    // The unload, once: refuses every later call, then empties the process
    // object unless the teardown gave up. True when it was emptied.
    bool unload() noexcept;

    std::once_flag m_unloadOnce;
    std::unique_ptr<ApiPrivate> d;
};

} // namespace tevrix::device::library::detail
