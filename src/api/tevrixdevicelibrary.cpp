#include "tevrixdevicelibrary.h"

#include <cstdint>
#include <future>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "api/api.h"
#include "api/apimemory.h"
#include "device/features/hiddevicevalues.h"
#include "device/features/hidmeasurements.h"
#include "device/features/hidupdate.h"
#include "device/hidserialdevice.h"

using tevrix::device::library::detail::Api;
using tevrix::device::library::detail::ApiMemory;
using tevrix::device::library::detail::LockedStorage;
using tevrix::device::library::detail::device::HidSerialDevice;
using tevrix::device::library::detail::device::OpenMode;
using tevrix::device::library::detail::device::features::HidDeviceValues;
using tevrix::device::library::detail::device::features::HidMeasurements;
using tevrix::device::library::detail::device::features::HidUpdate;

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

// Runs body(call) as one exported call (see Api::Call). A call that begins
// once the library is unloading answers `refused` at once, touching nothing
// the unload may have freed.
template <typename R, typename F>
R inCall(R refused, F &&body)
{
    const Api::Call call;
    if (!call) {
        return refused;
    }
    return body(call);
}

// The same for functions without a result.
template <typename F>
void inCall(F &&body)
{
    const Api::Call call;
    if (call) {
        body(call);
    }
}

// The device behind a handle, or none. Every export that works on a device
// holds what this returns until it returns: a tevrix_free_device on another
// thread then only drops the registry's reference, and the device outlives
// the call. The call is entered first, so the device goes before the call
// counts itself out (see Api::Call).
std::shared_ptr<HidSerialDevice> lookup(const Api::Call &call, uint32_t handle) { return call.api().device(handle); }

// A device's feature object of the given class.
template <typename Feature>
Feature &featureOf(HidSerialDevice &device);
template <>
HidDeviceValues &featureOf(HidSerialDevice &device)
{
    return device.deviceValues();
}
template <>
HidMeasurements &featureOf(HidSerialDevice &device)
{
    return device.measurements();
}
template <>
HidUpdate &featureOf(HidSerialDevice &device)
{
    return device.updateFeature();
}

// A capability query: false for an unknown handle, and for anything thrown
// on the way, as the C caller can tell no other answer from it.
template <typename Query>
bool queryDevice(uint32_t handle, Query &&ask)
{
    return barrier(false, [&] {
        return inCall(false, [&](const Api::Call &call) {
            const auto device = lookup(call, handle);
            return device && ask(*device);
        });
    });
}

template <typename Feature>
bool query(uint32_t handle, bool (Feature::*ask)() const)
{
    return queryDevice(handle, [ask](HidSerialDevice &device) { return (featureOf<Feature>(device).*ask)(); });
}

// A device operation: 3 for an unknown handle, whatever its other arguments;
// otherwise what `operation` answers for the device. Anything thrown on the
// way (a broken promise included) answers 1. Once the library is unloading
// every device has lost its reader, and the call answers so at once, also
// when it was let in just before the unload took its device out of the
// registry.
template <typename Operation>
tevrix_error_code onDevice(uint32_t handle, Operation &&operation)
{
    return barrier(TEVRIX_ERROR_GENERIC, [&] {
        return inCall(TEVRIX_ERROR_NOT_CONNECTED, [&](const Api::Call &call) {
            const auto device = lookup(call, handle);
            if (!device) {
                return Api::unloading() ? TEVRIX_ERROR_NOT_CONNECTED : TEVRIX_ERROR_INVALID_ARGUMENT;
            }
            return operation(*device);
        });
    });
}

// A feature operation, its arguments passed on unchanged, and its future
// waited for without a limit: the features set every answer, and the
// request time limits live below them.
template <typename Feature, typename... Params, typename... Args>
tevrix_error_code operate(uint32_t handle, std::future<tevrix_error_code> (Feature::*operation)(Params...),
                          Args... args)
{
    return onDevice(handle,
                    [&](HidSerialDevice &device) { return (featureOf<Feature>(device).*operation)(args...).get(); });
}

// Installs the package on the device and waits for the whole update. A null
// path is refused here; the feature keeps its own copy of the text.
tevrix_error_code updateDevice(uint32_t handle, const char *packagePath, bool factoryReset)
{
    return onDevice(handle, [&](HidSerialDevice &device) {
        if (packagePath == nullptr) {
            return TEVRIX_ERROR_GENERIC;
        }
        return device.updateFeature().update(packagePath, factoryReset).get();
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
        return inCall(TEVRIX_ERROR_GENERIC, [&](const Api::Call &call) {
            *record = (call.api().memory().*storage)().create(fill...);
            return TEVRIX_ERROR_NONE;
        });
    });
}

template <typename Record>
void freeRecord(Record *record, StorageAccessor<Record> storage)
{
    barrier([&] { inCall([&](const Api::Call &call) { (call.api().memory().*storage)().free(record); }); });
}

// A record the library makes for one call and frees when the call returns,
// whichever way it returns.
template <typename Record>
class TemporaryRecord {
public:
    TemporaryRecord(LockedStorage<Record> storage, Record *record) : m_storage(storage), m_record(record) {}
    ~TemporaryRecord() { m_storage.free(m_record); }
    TemporaryRecord(const TemporaryRecord &) = delete;
    TemporaryRecord &operator=(const TemporaryRecord &) = delete;

private:
    LockedStorage<Record> m_storage;
    Record *m_record;
};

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
    barrier([&] { inCall([&](const Api::Call &call) { call.api().enablelogging(enable); }); });
}

int tevrix_available_devices_count(void)
{
    return barrier(0, [] { return inCall(0, [](const Api::Call &) { return Api::deviceCount(); }); });
}

void tevrix_available_devices(tevrix_device_t **devices, int *count)
{
    if (devices == nullptr || count == nullptr) {
        return;
    }
    barrier([&] {
        inCall([&](const Api::Call &call) {
            const std::span<tevrix_device_t> listed = call.api().availableDevices();
            *devices = listed.data();
            *count = static_cast<int>(listed.size());
        });
    });
}

void tevrix_free_available_devices(void)
{
    barrier([] { inCall([](const Api::Call &call) { call.api().freeAvailableDevices(); }); });
}

tevrix_error_code tevrix_open_device(const tevrix_device_t *device, uint32_t *handle)
{
    if (handle == nullptr) {
        return TEVRIX_ERROR_INVALID_ARGUMENT;
    }
    *handle = 0;
    return barrier(TEVRIX_ERROR_GENERIC, TEVRIX_ERROR_OUT_OF_MEMORY, [&] {
        return inCall(TEVRIX_ERROR_GENERIC, [&](const Api::Call &call) {
            const auto [code, opened] = call.api().openDevice(device, OpenMode::Application);
            *handle = opened;
            return code;
        });
    });
}

void tevrix_free_device(uint32_t handle)
{
    barrier([&] { inCall([&](const Api::Call &call) { call.api().closeDevice(handle); }); });
}

bool tevrix_device_open(uint32_t handle)
{
    return barrier(false, [&] {
        return inCall(false, [&](const Api::Call &call) {
            const auto device = lookup(call, handle);
            return device && device->isOpen();
        });
    });
}

tevrix_error_code tevrix_get_device_error(uint32_t handle, uint32_t *error)
{
    return onDevice(handle, [&](HidSerialDevice &device) { return device.deviceValues().getDeviceError(error); });
}

// ---- Capability queries

bool tevrix_dorv96_measurement_supported(uint32_t handle)
{
    return query(handle, &HidMeasurements::dorv96MeasurementSupported);
}

bool tevrix_dorv384_measurement_supported(uint32_t handle)
{
    return query(handle, &HidMeasurements::dorv384MeasurementSupported);
}

bool tevrix_sivo96_measurement_supported(uint32_t handle)
{
    return query(handle, &HidMeasurements::sivo96MeasurementSupported);
}

bool tevrix_sivo96_available_filter_sets_supported(uint32_t handle)
{
    return query(handle, &HidMeasurements::sivo96AvailableFilterSetsSupported);
}

bool tevrix_ovra96_measurement_supported(uint32_t handle)
{
    return query(handle, &HidMeasurements::ovra96MeasurementSupported);
}

bool tevrix_ovra96_modules_supported(uint32_t handle)
{
    return query(handle, &HidMeasurements::ovra96ModulesSupported);
}

bool tevrix_ovra96_available_wavelengths_supported(uint32_t handle)
{
    return query(handle, &HidMeasurements::absAvailableWavelengthsSupported);
}

bool tevrix_ovrasolo_measurement_supported(uint32_t handle)
{
    return query(handle, &HidMeasurements::ovraSoloMeasurementSupported);
}

// The one wavelength list serves both absorbance readers.
bool tevrix_ovrasolo_available_wavelength_supported(uint32_t handle)
{
    return query(handle, &HidMeasurements::absAvailableWavelengthsSupported);
}

bool tevrix_ovrasolo_is_initialized_supported(uint32_t handle)
{
    return query(handle, &HidDeviceValues::initializedSupported);
}

bool tevrix_device_readout_orientation_supported(uint32_t handle)
{
    return query(handle, &HidDeviceValues::readoutOrientationSupported);
}

bool tevrix_device_slot_status_supported(uint32_t handle)
{
    return query(handle, &HidDeviceValues::slotStatusSupported);
}

bool tevrix_device_temperature_supported(uint32_t handle)
{
    return query(handle, &HidDeviceValues::temperatureSupported);
}

bool tevrix_device_humidity_supported(uint32_t handle)
{
    return query(handle, &HidDeviceValues::humiditySupported);
}

bool tevrix_device_uptime_supported(uint32_t handle)
{
    return query(handle, &HidDeviceValues::uptimeSupported);
}

// May wait for a data-field read from the device.
bool tevrix_device_parts_aligned_supported(uint32_t handle)
{
    return queryDevice(handle,
                       [](HidSerialDevice &device) { return device.deviceValues().partsAlignedSupported().get(); });
}

// ---- Device values

tevrix_error_code tevrix_get_device_status(uint32_t handle, tevrix_device_state *state)
{
    return operate(handle, &HidDeviceValues::getDeviceStatus, state);
}

tevrix_error_code tevrix_get_device_information(uint32_t handle, tevrix_device_info_t *info)
{
    return operate(handle, &HidDeviceValues::getDeviceInfo, info);
}

tevrix_error_code tevrix_get_device_temperature(uint32_t handle, float *temperature)
{
    return operate(handle, &HidDeviceValues::getTemperature, temperature);
}

tevrix_error_code tevrix_get_device_humidity(uint32_t handle, float *humidity)
{
    return operate(handle, &HidDeviceValues::getHumidity, humidity);
}

tevrix_error_code tevrix_get_device_readout_orientation(uint32_t handle, tevrix_device_readout_orientation *orientation)
{
    return operate(handle, &HidDeviceValues::getReadoutOrientation, orientation);
}

tevrix_error_code tevrix_get_device_slot_status(uint32_t handle, tevrix_device_slot_state *slot)
{
    return operate(handle, &HidDeviceValues::getSlotStatus, slot);
}

tevrix_error_code tevrix_get_device_uptime(uint32_t handle, uint32_t *uptime)
{
    return operate(handle, &HidDeviceValues::getUptime, uptime);
}

tevrix_error_code tevrix_get_device_parts_aligned(uint32_t handle, bool *aligned)
{
    return operate(handle, &HidDeviceValues::getPartsAligned, aligned);
}

// The flag is written whatever the code (false with every failure); a null
// flag is refused before any request.
tevrix_error_code tevrix_ovrasolo_is_initialized(uint32_t handle, bool *initialized)
{
    return onDevice(handle, [&](HidSerialDevice &device) {
        if (initialized == nullptr) {
            return TEVRIX_ERROR_INVALID_ARGUMENT;
        }
        const auto [code, flag] = device.deviceValues().getInitialized().get();
        *initialized = flag;
        return code;
    });
}

// ---- Absorbance

tevrix_error_code tevrix_ovra96_get_available_wavelengths(uint32_t handle, tevrix_ovra96_wavelengths_t *wavelengths)
{
    return operate(handle, &HidMeasurements::getAbsAvailableWavelengths, wavelengths);
}

// Reads the list into a record of the call's own, which also renews the
// list the single-sample calibration checks against, and passes on its first
// wavelength. A null output is refused before any request; when the record
// cannot be made, the answer is the creation's code.
tevrix_error_code tevrix_ovrasolo_get_available_wavelength(uint32_t handle, uint16_t *wavelength)
{
    return onDevice(handle, [&](HidSerialDevice &device) {
        if (wavelength == nullptr) {
            return TEVRIX_ERROR_INVALID_ARGUMENT;
        }
        tevrix_ovra96_wavelengths_t *list = nullptr;
        if (const tevrix_error_code made = createRecord(&list, &ApiMemory::ovra96Wavelengths);
            made != TEVRIX_ERROR_NONE) {
            return made;
        }
        auto storage = Api::instance().memory().ovra96Wavelengths();
        const TemporaryRecord release(storage, list);
        const tevrix_error_code code = device.measurements().getAbsAvailableWavelengths(list).get();
        storage.withRecord(list, [&](tevrix_ovra96_wavelengths_t &, const std::vector<uint16_t> &read) {
            if (!read.empty()) {
                *wavelength = read.front();
            }
        });
        return code;
    });
}

tevrix_error_code tevrix_ovra96_initialize_single_measurement(uint32_t handle,
                                                              const tevrix_ovra96_single_measurement_config_t *config)
{
    return operate(handle, &HidMeasurements::ovra96InitializeSingleMeasurement, config);
}

tevrix_error_code tevrix_ovra96_initialize_multiple_measurement(uint32_t handle,
                                                                const tevrix_ovra96_multiple_measurement_config_t *config)
{
    return operate(handle, &HidMeasurements::ovra96InitializeMultipleMeasurement, config);
}

tevrix_error_code tevrix_ovra96_single_measure(uint32_t handle, const tevrix_ovra96_single_measurement_config_t *config,
                                               tevrix_ovra96_single_measurement_result_t *result)
{
    return operate(handle, &HidMeasurements::ovra96SingleMeasure, config, result);
}

tevrix_error_code tevrix_ovra96_multiple_measure(uint32_t handle,
                                                 const tevrix_ovra96_multiple_measurement_config_t *config,
                                                 tevrix_ovra96_multiple_measurement_result_t *result)
{
    return operate(handle, &HidMeasurements::ovra96MultipleMeasure, config, result);
}

tevrix_error_code tevrix_ovra96_get_modules(uint32_t handle, tevrix_ovra96_modules_t *modules)
{
    return operate(handle, &HidMeasurements::ovra96GetModules, modules);
}

tevrix_error_code tevrix_ovra96_setup_modules(uint32_t handle)
{
    return operate(handle, &HidMeasurements::ovra96SetupModules);
}

tevrix_error_code tevrix_ovrasolo_initialize_measurement(uint32_t handle, uint16_t wavelength)
{
    return operate(handle, &HidMeasurements::ovraSoloInitializeMeasurement, wavelength);
}

tevrix_error_code tevrix_ovrasolo_measure(uint32_t handle, uint16_t wavelength, float *value)
{
    return operate(handle, &HidMeasurements::ovraSoloMeasure, wavelength, value);
}

// ---- Luminescence and fluorescence

tevrix_error_code tevrix_dorv96_measure(uint32_t handle, const tevrix_dorv96_measurement_config_t *config,
                                        tevrix_dorv96_measurement_result_t *result)
{
    return operate(handle, &HidMeasurements::dorv96Measure, config, result);
}

tevrix_error_code tevrix_dorv384_measure(uint32_t handle, const tevrix_dorv384_measurement_config_t *config,
                                         tevrix_dorv384_measurement_result_t *result)
{
    return operate(handle, &HidMeasurements::dorv384Measure, config, result);
}

tevrix_error_code tevrix_sivo96_get_available_filter_sets(uint32_t handle, tevrix_sivo96_filter_sets_t *filter_sets)
{
    return operate(handle, &HidMeasurements::getSivo96AvailableFilterSets, filter_sets);
}

tevrix_error_code tevrix_sivo96_measure(uint32_t handle, const tevrix_sivo96_measurement_config_t *config,
                                        tevrix_sivo96_measurement_result_t *result)
{
    return operate(handle, &HidMeasurements::sivo96Measure, config, result);
}

// ---- Firmware update

bool tevrix_device_update_supported(uint32_t handle)
{
    return query(handle, &HidUpdate::updateSupported);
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
