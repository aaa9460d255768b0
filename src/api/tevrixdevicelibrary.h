#ifndef TEVRIX_DEVICE_LIBRARY_H
#define TEVRIX_DEVICE_LIBRARY_H

/*
 * Public C interface of libtevrix_device_library.
 *
 * Plain C99, usable from C++ as it stands. Every enumeration is 32 bits wide
 * and every record is an ordinary C structure laid out by the platform's
 * rules; texts are NUL-terminated UTF-8. Arrays and texts that a record
 * points to belong to the library. Records handed out by a tevrix_create_*
 * function belong to the library until they are given back to the matching
 * tevrix_free_* function (or the library is unloaded).
 *
 * Enumerators keep their numbers for good: a value is never removed or
 * given a new meaning.
 */

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(TEVRIX_BUILDING_LIBRARY)
#    define TEVRIX_EXPORT __declspec(dllexport)
#  else
#    define TEVRIX_EXPORT __declspec(dllimport)
#  endif
#else
#  define TEVRIX_EXPORT __attribute__((visibility("default")))
#endif

/* Version of the interface, as tevrix_library_version reports it. The
 * packed form compares as a plain integer: TEVRIX_VERSION >=
 * TEVRIX_MAKE_VERSION(2026, 9, 0). */
#define TEVRIX_VERSION_MAJOR 2026
#define TEVRIX_VERSION_MINOR 9
#define TEVRIX_VERSION_PATCH 1
#define TEVRIX_MAKE_VERSION(major, minor, patch) ((major) * 10000 + (minor) * 100 + (patch))
#define TEVRIX_VERSION \
    TEVRIX_MAKE_VERSION(TEVRIX_VERSION_MAJOR, TEVRIX_VERSION_MINOR, TEVRIX_VERSION_PATCH)

/* C++ sees every enumeration with a fixed 32-bit base, so any number a C or
 * ctypes caller stores in an enumeration field is a valid value to read
 * (C already gives these enumerations unsigned int). */
#ifdef __cplusplus
#  define TEVRIX_ENUM_BASE : uint32_t
#else
#  define TEVRIX_ENUM_BASE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ---------------------------------------------------- */

/* Result of every exported operation that reports an outcome. The values
 * from 0x8001 are also the protocol error codes tevrix_get_device_error
 * hands out. */
typedef enum tevrix_error_code TEVRIX_ENUM_BASE {
    TEVRIX_ERROR_NONE = 0,
    TEVRIX_ERROR_GENERIC = 1,
    TEVRIX_ERROR_NOT_CONNECTED = 2,
    TEVRIX_ERROR_INVALID_ARGUMENT = 3,
    TEVRIX_ERROR_OUT_OF_MEMORY = 4,
    TEVRIX_ERROR_NOT_SUPPORTED = 5,
    TEVRIX_ERROR_COMMUNICATION_FAILED = 6,
    TEVRIX_ERROR_REQUEST_FAILED = 7,
    TEVRIX_ERROR_DEVICE_NOT_FOUND = 0x101,
    TEVRIX_ERROR_DEVICE_API_TOO_NEW = 0x103,
    TEVRIX_ERROR_DEVICE_ALREADY_OPEN = 0x104,
    TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE = 0x201,
    TEVRIX_ERROR_UPDATE_INVALID_PACKAGE = 0x202,
    TEVRIX_ERROR_UPDATE_FAILED = 0x203,
    TEVRIX_ERROR_UPDATE_DEVICE_AMBIGUOUS = 0x204,
    TEVRIX_ERROR_DEVICE_REPORTED = 0x8001,
    TEVRIX_ERROR_NOT_INITIALIZED = 0x8002,
    TEVRIX_ERROR_SLOT_UNDEFINED = 0x8003,
    TEVRIX_ERROR_REQUEST_ABANDONED = 0x8004,
    TEVRIX_ERROR_CHECKSUM_MISMATCH = 0x8006,
    TEVRIX_ERROR_REBOOT_FAILED = 0x8009,
    TEVRIX_ERROR_INIT_API_TOO_NEW = 0x800B
} tevrix_error_code;

/* ---- Device values --------------------------------------------------- */

/* Kind of reader. TEVRIX_DEVICE_TYPE_OVRA_SHARED is the USB identity that the
 * two absorbance readers share; opening resolves it to one of them. */
typedef enum tevrix_device_types TEVRIX_ENUM_BASE {
    TEVRIX_DEVICE_TYPE_UNKNOWN = 0,
    TEVRIX_DEVICE_TYPE_OVRA96 = 1,
    TEVRIX_DEVICE_TYPE_OVRASOLO = 2,
    TEVRIX_DEVICE_TYPE_DORV96 = 3,
    TEVRIX_DEVICE_TYPE_OVRA_SHARED = 4,
    TEVRIX_DEVICE_TYPE_DORV384 = 5,
    TEVRIX_DEVICE_TYPE_SIVO96 = 6
} tevrix_device_types;

typedef enum tevrix_device_state TEVRIX_ENUM_BASE {
    TEVRIX_DEVICE_STATE_UNKNOWN = 0,
    TEVRIX_DEVICE_STATE_OK = 1,
    TEVRIX_DEVICE_STATE_BOOTLOADER = 2,
    TEVRIX_DEVICE_STATE_ERROR = 3
} tevrix_device_state;

typedef enum tevrix_device_slot_state TEVRIX_ENUM_BASE {
    TEVRIX_DEVICE_SLOT_STATE_UNKNOWN = 0,
    TEVRIX_DEVICE_SLOT_STATE_EMPTY = 1,
    TEVRIX_DEVICE_SLOT_STATE_OCCUPIED = 2,
    TEVRIX_DEVICE_SLOT_STATE_UNDEFINED = 3
} tevrix_device_slot_state;

typedef enum tevrix_device_readout_orientation TEVRIX_ENUM_BASE {
    TEVRIX_DEVICE_READOUT_ORIENTATION_UNKNOWN = 0,
    TEVRIX_DEVICE_READOUT_ORIENTATION_UP = 1,
    TEVRIX_DEVICE_READOUT_ORIENTATION_DOWN = 2
} tevrix_device_readout_orientation;

/* Integration time of luminescence and fluorescence measurements. Any value
 * other than 0, 2 and 3 means 2 s. */
typedef enum tevrix_integration_time TEVRIX_ENUM_BASE {
    TEVRIX_INTEGRATION_TIME_100_MS = 0,
    TEVRIX_INTEGRATION_TIME_2_S = 1,
    TEVRIX_INTEGRATION_TIME_20_S = 2,
    TEVRIX_INTEGRATION_TIME_CUSTOM = 3
} tevrix_integration_time;

/* ---- Records --------------------------------------------------------- */

/* One attached reader, as listed by tevrix_available_devices. */
typedef struct tevrix_device_t {
    tevrix_device_types type;
    const char *serial_number;
    uint16_t vendor_id;
    uint16_t product_id;
} tevrix_device_t;

/* Identity texts of an open reader; only records from
 * tevrix_create_device_information are accepted. The texts are empty until
 * read. */
typedef struct tevrix_device_info_t {
    const char *serial_number;
    const char *ref_number;
    const char *firmware_version;
    tevrix_device_types type;
} tevrix_device_info_t;

typedef struct tevrix_ovra96_single_measurement_config_t {
    uint16_t signal_wavelength;    /* nm */
    uint16_t reference_wavelength; /* nm; 0: none */
    bool trigger_flag;
} tevrix_ovra96_single_measurement_config_t;

typedef struct tevrix_ovra96_single_measurement_result_t {
    float values[96];
} tevrix_ovra96_single_measurement_result_t;

/* Wavelengths are measured in this order; entries of 0 are skipped. */
typedef struct tevrix_ovra96_multiple_measurement_config_t {
    uint16_t *wavelengths; /* nm */
    uint32_t count;
    bool trigger_flag;
} tevrix_ovra96_multiple_measurement_config_t;

/* One row of 96 values per measured wavelength, in configuration order.
 * Only records from tevrix_create_ovra96_multiple_measurement_result are
 * accepted. */
typedef struct tevrix_ovra96_multiple_measurement_result_t {
    float (*values)[96];
    uint32_t count;
} tevrix_ovra96_multiple_measurement_result_t;

/* Only records from tevrix_create_ovra96_wavelengths are accepted. */
typedef struct tevrix_ovra96_wavelengths_t {
    uint16_t *wavelengths; /* nm */
    uint32_t count;
} tevrix_ovra96_wavelengths_t;

/* One absorbance module, as the reader reports it. */
typedef struct tevrix_ovra96_module_data_t {
    uint8_t slot_index;
    const char *ref_number;
    const char *serial_number;
    const char *production_date;
    uint8_t mask_supported_positions;
    uint16_t wavelength; /* nm */
    uint16_t fwhm;       /* tenths of a nm */
    uint8_t ampacity;    /* units of 10 mA */
    uint32_t num_setup_attempts;
    uint8_t calibrated_slot_index;
    uint32_t module_state;
} tevrix_ovra96_module_data_t;

/* Only records from tevrix_create_ovra96_modules are accepted. */
typedef struct tevrix_ovra96_modules_t {
    tevrix_ovra96_module_data_t *modules;
    uint32_t count;
} tevrix_ovra96_modules_t;

typedef struct tevrix_dorv96_measurement_config_t {
    tevrix_integration_time integration_time;
    bool wells[96];
    uint32_t custom_integration_time_ms; /* read with TEVRIX_INTEGRATION_TIME_CUSTOM only */
} tevrix_dorv96_measurement_config_t;

typedef struct tevrix_dorv96_measurement_result_t {
    float values[96];
} tevrix_dorv96_measurement_result_t;

typedef struct tevrix_dorv384_measurement_config_t {
    tevrix_integration_time integration_time;
    bool wells[384];
    uint32_t custom_integration_time_ms; /* read with TEVRIX_INTEGRATION_TIME_CUSTOM only */
} tevrix_dorv384_measurement_config_t;

typedef struct tevrix_dorv384_measurement_result_t {
    float values[384];
    bool result_flag;
} tevrix_dorv384_measurement_result_t;

typedef struct tevrix_sivo96_measurement_config_t {
    uint8_t filter_set_index;
    tevrix_integration_time integration_time;
    bool wells[96]; /* at least one must be selected */
    uint32_t custom_integration_time_ms; /* read with TEVRIX_INTEGRATION_TIME_CUSTOM only */
} tevrix_sivo96_measurement_config_t;

typedef struct tevrix_sivo96_measurement_result_t {
    float values[96];
} tevrix_sivo96_measurement_result_t;

typedef struct tevrix_sivo96_filter_set_t {
    uint8_t index;
    uint16_t excitation_nm[2];
    uint16_t measurement_nm[2];
} tevrix_sivo96_filter_set_t;

/* Only records from tevrix_create_sivo96_filter_sets are accepted. */
typedef struct tevrix_sivo96_filter_sets_t {
    tevrix_sivo96_filter_set_t *filter_sets;
    uint32_t count;
} tevrix_sivo96_filter_sets_t;

/* ---- Library, enumeration and connection ----------------------------- */

/* Writes TEVRIX_VERSION_MAJOR/MINOR/PATCH; writes nothing if any pointer is null. */
TEVRIX_EXPORT void tevrix_library_version(int *major, int *minor, int *patch);
TEVRIX_EXPORT void tevrix_enable_logging(bool enable);
TEVRIX_EXPORT int tevrix_available_devices_count(void);
/* The array stays valid until the next call or tevrix_free_available_devices. */
TEVRIX_EXPORT void tevrix_available_devices(tevrix_device_t **devices, int *count);
TEVRIX_EXPORT void tevrix_free_available_devices(void);
/* Blocks until the reader is connected and initialised; handle 0 on failure. */
TEVRIX_EXPORT tevrix_error_code tevrix_open_device(const tevrix_device_t *device, uint32_t *handle);
TEVRIX_EXPORT void tevrix_free_device(uint32_t handle);
TEVRIX_EXPORT bool tevrix_device_open(uint32_t handle);
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_error(uint32_t handle, uint32_t *error);

/* ---- Capability queries ---------------------------------------------- */

TEVRIX_EXPORT bool tevrix_dorv96_measurement_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_dorv384_measurement_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_sivo96_measurement_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_sivo96_available_filter_sets_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_ovra96_measurement_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_ovra96_modules_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_ovra96_available_wavelengths_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_ovrasolo_measurement_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_ovrasolo_available_wavelength_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_ovrasolo_is_initialized_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_device_readout_orientation_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_device_slot_status_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_device_temperature_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_device_humidity_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_device_uptime_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_device_update_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_device_parts_aligned_supported(uint32_t handle);

/* ---- Device operations (block until the reader has answered) ---------- */

TEVRIX_EXPORT tevrix_error_code tevrix_get_device_status(uint32_t handle, tevrix_device_state *state);
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_information(uint32_t handle, tevrix_device_info_t *info);
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_temperature(uint32_t handle, float *temperature);
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_humidity(uint32_t handle, float *humidity);
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_readout_orientation(
    uint32_t handle, tevrix_device_readout_orientation *orientation);
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_slot_status(uint32_t handle, tevrix_device_slot_state *slot);
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_uptime(uint32_t handle, uint32_t *uptime);
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_parts_aligned(uint32_t handle, bool *aligned);
TEVRIX_EXPORT tevrix_error_code tevrix_ovrasolo_is_initialized(uint32_t handle, bool *initialized);
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_get_available_wavelengths(uint32_t handle,
                                                                        tevrix_ovra96_wavelengths_t *wavelengths);
TEVRIX_EXPORT tevrix_error_code tevrix_ovrasolo_get_available_wavelength(uint32_t handle, uint16_t *wavelength);
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_initialize_single_measurement(
    uint32_t handle, const tevrix_ovra96_single_measurement_config_t *config);
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_initialize_multiple_measurement(
    uint32_t handle, const tevrix_ovra96_multiple_measurement_config_t *config);
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_single_measure(uint32_t handle,
                                                             const tevrix_ovra96_single_measurement_config_t *config,
                                                             tevrix_ovra96_single_measurement_result_t *result);
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_multiple_measure(
    uint32_t handle, const tevrix_ovra96_multiple_measurement_config_t *config,
    tevrix_ovra96_multiple_measurement_result_t *result);
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_get_modules(uint32_t handle, tevrix_ovra96_modules_t *modules);
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_setup_modules(uint32_t handle);
TEVRIX_EXPORT tevrix_error_code tevrix_ovrasolo_initialize_measurement(uint32_t handle, uint16_t wavelength);
TEVRIX_EXPORT tevrix_error_code tevrix_ovrasolo_measure(uint32_t handle, uint16_t wavelength, float *value);
TEVRIX_EXPORT tevrix_error_code tevrix_dorv96_measure(uint32_t handle, const tevrix_dorv96_measurement_config_t *config,
                                                      tevrix_dorv96_measurement_result_t *result);
TEVRIX_EXPORT tevrix_error_code tevrix_dorv384_measure(uint32_t handle,
                                                       const tevrix_dorv384_measurement_config_t *config,
                                                       tevrix_dorv384_measurement_result_t *result);
TEVRIX_EXPORT tevrix_error_code tevrix_sivo96_get_available_filter_sets(uint32_t handle,
                                                                        tevrix_sivo96_filter_sets_t *filter_sets);
TEVRIX_EXPORT tevrix_error_code tevrix_sivo96_measure(uint32_t handle, const tevrix_sivo96_measurement_config_t *config,
                                                      tevrix_sivo96_measurement_result_t *result);
/* package_path: NUL-terminated path of the update package (null:
 * TEVRIX_ERROR_GENERIC). Blocks for the whole update, reboots included. */
TEVRIX_EXPORT tevrix_error_code tevrix_update_device(uint32_t handle, const char *package_path);
TEVRIX_EXPORT tevrix_error_code tevrix_factory_reset_and_update_device(uint32_t handle, const char *package_path);

/* ---- Records owned by the library --------------------------------------
 * Each create function writes a fresh, zero-filled record through its
 * argument (a null argument answers TEVRIX_ERROR_INVALID_ARGUMENT); the
 * matching free function gives it back. Freeing a null pointer, a record
 * twice, or a record of another type has no effect. */

TEVRIX_EXPORT tevrix_error_code tevrix_create_device_status(tevrix_device_state **status);
TEVRIX_EXPORT void tevrix_free_device_status(tevrix_device_state *status);
TEVRIX_EXPORT tevrix_error_code tevrix_create_device_slot_status(tevrix_device_slot_state **slot_status);
TEVRIX_EXPORT void tevrix_free_device_slot_status(tevrix_device_slot_state *slot_status);
TEVRIX_EXPORT tevrix_error_code tevrix_create_device_readout_orientation(
    tevrix_device_readout_orientation **orientation);
TEVRIX_EXPORT void tevrix_free_device_readout_orientation(tevrix_device_readout_orientation *orientation);
TEVRIX_EXPORT tevrix_error_code tevrix_create_ovra96_wavelengths(tevrix_ovra96_wavelengths_t **wavelengths);
TEVRIX_EXPORT void tevrix_free_ovra96_wavelengths(tevrix_ovra96_wavelengths_t *wavelengths);
TEVRIX_EXPORT tevrix_error_code tevrix_create_ovra96_single_measurement_config(
    tevrix_ovra96_single_measurement_config_t **config);
TEVRIX_EXPORT void tevrix_free_ovra96_single_measurement_config(tevrix_ovra96_single_measurement_config_t *config);
/* The record holds count wavelengths of 0 for the caller to fill. */
TEVRIX_EXPORT tevrix_error_code tevrix_create_ovra96_multiple_measurement_config(
    tevrix_ovra96_multiple_measurement_config_t **config, uint32_t count);
TEVRIX_EXPORT void tevrix_free_ovra96_multiple_measurement_config(tevrix_ovra96_multiple_measurement_config_t *config);
TEVRIX_EXPORT tevrix_error_code tevrix_create_ovra96_single_measurement_result(
    tevrix_ovra96_single_measurement_result_t **result);
TEVRIX_EXPORT void tevrix_free_ovra96_single_measurement_result(tevrix_ovra96_single_measurement_result_t *result);
TEVRIX_EXPORT tevrix_error_code tevrix_create_ovra96_multiple_measurement_result(
    tevrix_ovra96_multiple_measurement_result_t **result);
TEVRIX_EXPORT void tevrix_free_ovra96_multiple_measurement_result(tevrix_ovra96_multiple_measurement_result_t *result);
TEVRIX_EXPORT tevrix_error_code tevrix_create_ovra96_modules(tevrix_ovra96_modules_t **modules);
TEVRIX_EXPORT void tevrix_free_ovra96_modules(tevrix_ovra96_modules_t *modules);
TEVRIX_EXPORT tevrix_error_code tevrix_create_dorv96_measurement_config(tevrix_dorv96_measurement_config_t **config);
TEVRIX_EXPORT void tevrix_free_dorv96_measurement_config(tevrix_dorv96_measurement_config_t *config);
TEVRIX_EXPORT tevrix_error_code tevrix_create_dorv96_measurement_result(tevrix_dorv96_measurement_result_t **result);
TEVRIX_EXPORT void tevrix_free_dorv96_measurement_result(tevrix_dorv96_measurement_result_t *result);
TEVRIX_EXPORT tevrix_error_code tevrix_create_dorv384_measurement_config(tevrix_dorv384_measurement_config_t **config);
TEVRIX_EXPORT void tevrix_free_dorv384_measurement_config(tevrix_dorv384_measurement_config_t *config);
TEVRIX_EXPORT tevrix_error_code tevrix_create_dorv384_measurement_result(tevrix_dorv384_measurement_result_t **result);
TEVRIX_EXPORT void tevrix_free_dorv384_measurement_result(tevrix_dorv384_measurement_result_t *result);
TEVRIX_EXPORT tevrix_error_code tevrix_create_sivo96_filter_sets(tevrix_sivo96_filter_sets_t **filter_sets);
TEVRIX_EXPORT void tevrix_free_sivo96_filter_sets(tevrix_sivo96_filter_sets_t *filter_sets);
TEVRIX_EXPORT tevrix_error_code tevrix_create_sivo96_measurement_config(tevrix_sivo96_measurement_config_t **config);
TEVRIX_EXPORT void tevrix_free_sivo96_measurement_config(tevrix_sivo96_measurement_config_t *config);
TEVRIX_EXPORT tevrix_error_code tevrix_create_sivo96_measurement_result(tevrix_sivo96_measurement_result_t **result);
TEVRIX_EXPORT void tevrix_free_sivo96_measurement_result(tevrix_sivo96_measurement_result_t *result);
TEVRIX_EXPORT tevrix_error_code tevrix_create_device_information(tevrix_device_info_t **info);
TEVRIX_EXPORT void tevrix_free_device_information(tevrix_device_info_t *info);

#ifdef __cplusplus
}
#endif

#undef TEVRIX_ENUM_BASE

#endif /* TEVRIX_DEVICE_LIBRARY_H */
