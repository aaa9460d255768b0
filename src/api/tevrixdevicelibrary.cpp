#include "tevrixdevicelibrary.h"

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "api/api.h"
#include "api/apimemory.h"
#include "device/features/hiddevicevalues.h"
#include "device/features/hidupdate.h"
#include "device/hidserialdevice.h"

using tevrix::device::library::detail::Api;
using tevrix::device::library::detail::ApiMemory;
using tevrix::device::library::detail::LockedStorage;
using tevrix::device::library::detail::device::HidSerialDevice;
using tevrix::device::library::detail::device::OpenMode;

namespace {

// The one place that decides what an exception leaving an exported function
// becomes: each function passes the answer it documents for a failure and,
// where it differs, for an allocation failure. Nothing escapes into the
// caller's C code.
template <typename R, typename F>
R barrier(R onError, R onNoMemory, F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return onNoMemory;
    } catch (...) {
        return onError;
    }
}

template <typename R, typename F>
R barrier(R onError, F &&body) noexcept
{
    return barrier(onError, onError, body);
}

// Functions without a result: a failure leaves nothing to report.
template <typename F>
void barrier(F &&body) noexcept
{
    barrier(false, [&] {
        body();
        return true;
    });
}

// The device behind a handle, or none. Every export that works on a device
// holds what this returns until it returns: a tevrix_free_device on another
// thread then only drops the registry's reference, and the device outlives
// the call.
std::shared_ptr<HidSerialDevice> lookup(uint32_t handle) { return Api::instance().device(handle); }

// Installs the package on the device and waits for the whole update. A null
// path is refused here; the feature keeps its own copy of the text.
tevrix_error_code updateDevice(uint32_t handle, const char *packagePath, bool factoryReset)
{
    return barrier(TEVRIX_ERROR_GENERIC, [&] {
        const auto device = lookup(handle);
        if (!device) {
            return TEVRIX_ERROR_INVALID_ARGUMENT;
        }
        if (packagePath == nullptr) {
            return TEVRIX_ERROR_GENERIC;
        }
        return device->updateFeature().update(packagePath, factoryReset).get();
    });
}

template <typename Record>
using StorageAccessor = LockedStorage<Record> (ApiMemory::*)();

// Writes the fresh record only once it exists; a failure writes nothing.
template <typename Record, typename... Fill>
tevrix_error_code createRecord(Record **record, StorageAccessor<Record> storage, Fill &&...fill)
{
    if (record == nullptr) {
        return TEVRIX_ERROR_INVALID_ARGUMENT;
    }
    return barrier(TEVRIX_ERROR_GENERIC, TEVRIX_ERROR_OUT_OF_MEMORY, [&] {
        *record = (Api::instance().memory().*storage)().create(fill...);
        return TEVRIX_ERROR_NONE;
    });
}

template <typename Record>
void freeRecord(Record *record, StorageAccessor<Record> storage)
{
    barrier([&] { (Api::instance().memory().*storage)().free(record); });
}

} // namespace

extern "C" {

// Nothing here can throw, and the process object is not needed.
void tevrix_library_version(int *major, int *minor, int *patch)
{
    if (major == nullptr || minor == nullptr || patch == nullptr) {
        return;
    }
    *major = TEVRIX_VERSION_MAJOR;
    *minor = TEVRIX_VERSION_MINOR;
    *patch = TEVRIX_VERSION_PATCH;
}

void tevrix_enable_logging(bool enable)
{
    barrier([&] { Api::instance().enablelogging(enable); });
}

int tevrix_available_devices_count(void)
{
    return barrier(0, [] { return Api::deviceCount(); });
}

void tevrix_available_devices(tevrix_device_t **devices, int *count)
{
    if (devices == nullptr || count == nullptr) {
        return;
    }
    barrier([&] {
        const std::span<tevrix_device_t> listed = Api::instance().availableDevices();
        *devices = listed.data();
        *count = static_cast<int>(listed.size());
    });
}

void tevrix_free_available_devices(void)
{
    barrier([] { Api::instance().freeAvailableDevices(); });
}

tevrix_error_code tevrix_open_device(const tevrix_device_t *device, uint32_t *handle)
{
    if (handle == nullptr) {
        return TEVRIX_ERROR_INVALID_ARGUMENT;
    }
    return barrier(TEVRIX_ERROR_GENERIC, TEVRIX_ERROR_OUT_OF_MEMORY, [&] {
        const auto [code, opened] = Api::instance().openDevice(device, OpenMode::Application);
        *handle = opened;
        return code;
    });
}

void tevrix_free_device(uint32_t handle)
{
    barrier([&] { Api::instance().closeDevice(handle); });
}

bool tevrix_device_open(uint32_t handle)
{
    return barrier(false, [&] {
        const auto device = lookup(handle);
        return device && device->isOpen();
    });
}

tevrix_error_code tevrix_get_device_error(uint32_t handle, uint32_t *error)
{
    return barrier(TEVRIX_ERROR_GENERIC, [&] {
        const auto device = lookup(handle);
        if (!device) {
            return TEVRIX_ERROR_INVALID_ARGUMENT;
        }
        return device->deviceValues().getDeviceError(error);
    });
}

bool tevrix_device_update_supported(uint32_t handle)
{
    return barrier(false, [&] {
        const auto device = lookup(handle);
        return device && device->updateFeature().updateSupported();
    });
}

tevrix_error_code tevrix_update_device(uint32_t handle, const char *package_path)
{
    return updateDevice(handle, package_path, false);
}

tevrix_error_code tevrix_factory_reset_and_update_device(uint32_t handle, const char *package_path)
{
    return updateDevice(handle, package_path, true);
}

// Every record kind but one: create and free as the registry makes them.
// Inside extern "C", a definition whose signature differs from the header's
// declaration is a compile error.
#define TVX_DEFINE_RECORD_FREE(name, Type, accessor)                                                                  \
    void tevrix_free_##name(Type *record) { freeRecord(record, &ApiMemory::accessor); }
#define TVX_DEFINE_RECORD_EXPORTS(name, Type, accessor)                                                               \
    tevrix_error_code tevrix_create_##name(Type **record) { return createRecord(record, &ApiMemory::accessor); }      \
    TVX_DEFINE_RECORD_FREE(name, Type, accessor)
TVX_RECORD_KINDS(TVX_DEFINE_RECORD_EXPORTS, TVX_DEFINE_RECORD_FREE)
#undef TVX_DEFINE_RECORD_EXPORTS
#undef TVX_DEFINE_RECORD_FREE

// The record holds count zero wavelengths for the caller to fill.
tevrix_error_code tevrix_create_ovra96_multiple_measurement_config(tevrix_ovra96_multiple_measurement_config_t **config,
                                                                   uint32_t count)
{
    return createRecord(config, &ApiMemory::ovra96MultipleMeasurementConfig,
                        [count](tevrix_ovra96_multiple_measurement_config_t &, std::vector<uint16_t> &wavelengths) {
                            wavelengths.assign(count, 0);
                        });
}

} // extern "C"
