#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <string>

#include "api/tevrixdevicelibrary.h"
#include "device/timings.h"
#include "hid/feature/fwupdate.h"

namespace tvx::devices::tevrix::hid::report {
class ProtocolHandler;
}

namespace tevrix::device::library::detail::device {
class HidSerialDevice;
}

namespace tevrix::device::library::detail::device::features {

// The update feature of one device object: it owns the device's firmware
// update, gives it the defaults of the device's kind, tells whether the
// device can take an update at all and runs one update at a time as a task on
// the device's task worker, answering with a tevrix_error_code.
//
// Threads: setDeviceType runs on the protocol thread (inside every
// initialisation); updateSupported and update on callers' threads; the
// update itself starts on the task worker and reports on the protocol thread
// or on the task worker. Lives as long as its device object, which destroys
// it only after the device's threads have stopped.
class HidUpdate {
public:
    using FwUpdate = tvx::devices::tevrix::hid::feature::FwUpdate;

    HidUpdate(HidSerialDevice &device, tvx::devices::tevrix::hid::report::ProtocolHandler &handler,
              const Timings &timings = {});
    HidUpdate(const HidUpdate &) = delete;
    HidUpdate &operator=(const HidUpdate &) = delete;

    // Gives the update the default reference number and main-chip name of the
    // kind (for the fluorescence reader, of its product id); kinds without
    // defaults leave the update's values as they are.
    void setDeviceType(tevrix_device_types kind, uint16_t productId);

    // The device lists the bootloader's main-image transfer, the flash-slot
    // write or the reboot report.
    bool updateSupported() const;

    // Installs the package. Refused at once, in this order, with 0x203 while
    // another update of the device runs, 5 when the device supports no
    // update, 2 when its transport is not open; otherwise the future is ready
    // once the update has ended, reboots included, and answers 0x203 when
    // the device closed before that.
    std::future<tevrix_error_code> update(const std::string &packagePath, bool factoryReset);

    // What an update's outcome means to a caller of the C interface.
    static tevrix_error_code errorCode(FwUpdate::Error error);

    FwUpdate &fwUpdate() { return m_update; }
    HidSerialDevice &device() const { return m_device; }

private:
    HidSerialDevice &m_device;
    FwUpdate m_update;
    // atomic: set by the caller whose update is accepted, cleared on the
    // thread that reports its outcome, before the caller's future is ready.
    std::atomic<bool> m_updating{false};
};

} // namespace tevrix::device::library::detail::device::features
