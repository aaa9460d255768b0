/*
 * Turns one list of function rows into a table type that two separately linked libraries agree on.
 * A program's call enters the forwarding definition, which fetches the table through
 * tvx_core_functions and calls the member of the same name, and so lands in the core's definition.
 * The rows here and those of TVX_RECORD_KINDS are expanded three times: into the members below,
 * into the core's initialisers and into the forwarding definitions. A new plain function therefore
 * needs its declaration, its definition in the core and one row. The hold member is called before
 * any letGo from the same library.
 */
#pragma once

// The exported functions as the library that programs load passes them on to
// the core library, which holds the code (src/CMakeLists.txt tells why there
// are two). Included by both; the core builds the table below from its own
// definitions, the library defines each exported function as a call through
// it.

#include "api/apimemory.h"
#include "api/tevrixdevicelibrary.h"

#if defined(_WIN32)
#  if defined(TVX_BUILDING_CORE)
// The definition of tvx_core_functions carries no attribute of its own and takes this one from the
// declaration at the end of this header. The core's build must therefore define TVX_BUILDING_CORE,
// and the file with the definition must include this header; otherwise the core would see its own
// function declared as an import.
#    define TVX_CORE_EXPORT __declspec(dllexport)
#  else
// The import form matters for more than the call. holdCore in the forwarding library takes the
// address of tvx_core_functions to find the module it lies in. With dllimport that address is the
// function's real one inside the core; without it, it can be that of a jump stub in the importing
// library, and the extra reference would then be taken on the wrong module.
#    define TVX_CORE_EXPORT __declspec(dllimport)
#  endif
#else
// Keeps the symbol visible to other libraries even when the core is compiled with hidden
// visibility as the default. The forwarding library needs it to link against the core. Definition
// and use take the same attribute here, so TVX_BUILDING_CORE makes no difference on this branch.
#  define TVX_CORE_EXPORT __attribute__((visibility("default")))
#endif

// Every exported function but the record ones (TVX_RECORD_KINDS has those),
// one row each, in the header's order:
//     X(name, (parameters), (arguments))
// Inside extern "C", a definition whose signature differs from the header's
// declaration is a compile error.
#define TVX_C_FUNCTIONS(X)                                                                                            \
    X(tevrix_library_version, (int *major, int *minor, int *patch), (major, minor, patch))                            \
    X(tevrix_enable_logging, (bool enable), (enable))                                                                 \
    X(tevrix_available_devices_count, (void), ())                                                                     \
    X(tevrix_available_devices, (tevrix_device_t **devices, int *count), (devices, count))                            \
    X(tevrix_free_available_devices, (void), ())                                                                      \
    X(tevrix_open_device, (const tevrix_device_t *device, uint32_t *handle), (device, handle))                        \
    X(tevrix_free_device, (uint32_t handle), (handle))                                                                \
    X(tevrix_device_open, (uint32_t handle), (handle))                                                                \
    X(tevrix_get_device_error, (uint32_t handle, uint32_t *error), (handle, error))                                   \
    X(tevrix_dorv96_measurement_supported, (uint32_t handle), (handle))                                               \
    X(tevrix_dorv384_measurement_supported, (uint32_t handle), (handle))                                              \
    X(tevrix_sivo96_measurement_supported, (uint32_t handle), (handle))                                               \
    X(tevrix_sivo96_available_filter_sets_supported, (uint32_t handle), (handle))                                     \
    X(tevrix_ovra96_measurement_supported, (uint32_t handle), (handle))                                               \
    X(tevrix_ovra96_modules_supported, (uint32_t handle), (handle))                                                   \
    X(tevrix_ovra96_available_wavelengths_supported, (uint32_t handle), (handle))                                     \
    X(tevrix_ovrasolo_measurement_supported, (uint32_t handle), (handle))                                             \
    X(tevrix_ovrasolo_available_wavelength_supported, (uint32_t handle), (handle))                                    \
    X(tevrix_ovrasolo_is_initialized_supported, (uint32_t handle), (handle))                                          \
    X(tevrix_device_readout_orientation_supported, (uint32_t handle), (handle))                                       \
    X(tevrix_device_slot_status_supported, (uint32_t handle), (handle))                                               \
    X(tevrix_device_temperature_supported, (uint32_t handle), (handle))                                               \
    X(tevrix_device_humidity_supported, (uint32_t handle), (handle))                                                  \
    X(tevrix_device_uptime_supported, (uint32_t handle), (handle))                                                    \
    X(tevrix_device_update_supported, (uint32_t handle), (handle))                                                    \
    X(tevrix_device_parts_aligned_supported, (uint32_t handle), (handle))                                             \
    X(tevrix_get_device_status, (uint32_t handle, tevrix_device_state *state), (handle, state))                       \
    X(tevrix_get_device_information, (uint32_t handle, tevrix_device_info_t *info), (handle, info))                   \
    X(tevrix_get_device_temperature, (uint32_t handle, float *temperature), (handle, temperature))                    \
    X(tevrix_get_device_humidity, (uint32_t handle, float *humidity), (handle, humidity))                             \
    X(tevrix_get_device_readout_orientation, (uint32_t handle, tevrix_device_readout_orientation *orientation),       \
      (handle, orientation))                                                                                          \
    X(tevrix_get_device_slot_status, (uint32_t handle, tevrix_device_slot_state *slot), (handle, slot))               \
    X(tevrix_get_device_uptime, (uint32_t handle, uint32_t *uptime), (handle, uptime))                                \
    X(tevrix_get_device_parts_aligned, (uint32_t handle, bool *aligned), (handle, aligned))                           \
    X(tevrix_ovrasolo_is_initialized, (uint32_t handle, bool *initialized), (handle, initialized))                    \
    X(tevrix_ovra96_get_available_wavelengths, (uint32_t handle, tevrix_ovra96_wavelengths_t *wavelengths),           \
      (handle, wavelengths))                                                                                          \
    X(tevrix_ovrasolo_get_available_wavelength, (uint32_t handle, uint16_t *wavelength), (handle, wavelength))        \
    X(tevrix_ovra96_initialize_single_measurement,                                                                    \
      (uint32_t handle, const tevrix_ovra96_single_measurement_config_t *config), (handle, config))                   \
    X(tevrix_ovra96_initialize_multiple_measurement,                                                                  \
      (uint32_t handle, const tevrix_ovra96_multiple_measurement_config_t *config), (handle, config))                 \
    X(tevrix_ovra96_single_measure, (uint32_t handle,                                                                 \
      const tevrix_ovra96_single_measurement_config_t *config,                                                        \
      tevrix_ovra96_single_measurement_result_t *result), (handle, config, result))                                   \
    X(tevrix_ovra96_multiple_measure, (uint32_t handle,                                                               \
      const tevrix_ovra96_multiple_measurement_config_t *config,                                                      \
      tevrix_ovra96_multiple_measurement_result_t *result), (handle, config, result))                                 \
    X(tevrix_ovra96_get_modules, (uint32_t handle, tevrix_ovra96_modules_t *modules), (handle, modules))              \
    X(tevrix_ovra96_setup_modules, (uint32_t handle), (handle))                                                       \
    X(tevrix_ovrasolo_initialize_measurement, (uint32_t handle, uint16_t wavelength), (handle, wavelength))           \
    X(tevrix_ovrasolo_measure, (uint32_t handle, uint16_t wavelength, float *value), (handle, wavelength, value))     \
    X(tevrix_dorv96_measure, (uint32_t handle,                                                                        \
      const tevrix_dorv96_measurement_config_t *config,                                                               \
      tevrix_dorv96_measurement_result_t *result), (handle, config, result))                                          \
    X(tevrix_dorv384_measure, (uint32_t handle,                                                                       \
      const tevrix_dorv384_measurement_config_t *config,                                                              \
      tevrix_dorv384_measurement_result_t *result), (handle, config, result))                                         \
    X(tevrix_sivo96_get_available_filter_sets, (uint32_t handle, tevrix_sivo96_filter_sets_t *filter_sets),           \
      (handle, filter_sets))                                                                                          \
    X(tevrix_sivo96_measure, (uint32_t handle,                                                                        \
      const tevrix_sivo96_measurement_config_t *config,                                                               \
      tevrix_sivo96_measurement_result_t *result), (handle, config, result))                                          \
    X(tevrix_update_device, (uint32_t handle, const char *package_path), (handle, package_path))                      \
    X(tevrix_factory_reset_and_update_device, (uint32_t handle, const char *package_path), (handle, package_path))

namespace tevrix::device::library::detail {

// Constant, built when the core is loaded; every member is set.
struct CoreFunctions {
// The member's type comes from the public header's declaration, not from the row, so the
// parameters and arguments columns go unused here; they serve the forwarding definitions. The row
// for tevrix_free_device, for example, becomes a member of type void (*)(uint32_t) that is also
// called tevrix_free_device. The leading :: is needed because member and function share a name: it
// makes decltype look at the global function and not at the member being declared.
#define TVX_CORE_MEMBER(name, parameters, arguments) decltype(&::name) name;
    // Row order becomes memory layout, and the two libraries share nothing but that layout, so
    // both must be built from the same rows. With 8-byte pointers tevrix_library_version sits at
    // offset 0 and tevrix_enable_logging at 8. A row inserted between them moves the latter to 16,
    // and a library built with the old rows would still call whatever is at 8. Rebuild both after
    // adding, removing or moving a row.
    TVX_C_FUNCTIONS(TVX_CORE_MEMBER)
#undef TVX_CORE_MEMBER
#define TVX_CORE_RECORD_MEMBERS(name, Type, accessor)                                                                 \
    decltype(&::tevrix_create_##name) tevrix_create_##name;                                                          \
    decltype(&::tevrix_free_##name) tevrix_free_##name;
    TVX_RECORD_KINDS(TVX_CORE_RECORD_MEMBERS, TVX_CORE_RECORD_MEMBERS)
#undef TVX_CORE_RECORD_MEMBERS
    // Api::hold and Api::letGo: a library that programs load holds the core
    // from its load to its end (the program unloads it, or the process
    // ends). Several copies of the library, loaded from different
    // directories, share one core. letGo is true when the core's code may go
    // as far as that library is concerned.
    void (*hold)() noexcept;
    // CoreHold calls hold in its constructor and this in its destructor, once each per loaded copy
    // of the library. On true it gives back the extra module reference that holdCore took; on
    // false it keeps that reference, so the core's code stays mapped for threads that still run in
    // it. The call is made even when holdCore got no reference, because the core's count must
    // still go down. Both members are plain function pointers and noexcept is part of their type,
    // so Api::hold and Api::letGo have to be static and noexcept to fit.
    bool (*letGo)() noexcept;
};

} // namespace tevrix::device::library::detail

// The one function the core exports.
extern "C" TVX_CORE_EXPORT const tevrix::device::library::detail::CoreFunctions *tvx_core_functions();
