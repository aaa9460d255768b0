/* Calls every function the public header declares, with arguments of the
 * declared types, so that a C99 and a C++ compiler (warnings as errors) both
 * accept each declaration as a caller uses it. Only compiled, never run: the
 * arguments are placeholders. */
#include "tevrixdevicelibrary.h"

/* Declared before it is defined so that a compiler asked to warn about missing prototypes stays
   quiet. The function is not static, as an unused static one would draw a warning too. */
void tvx_call_every_function(void);

void tvx_call_every_function(void)
{
    const uint32_t handle = 1u;
    int major = 0, minor = 0, patch = 0, count = 0;
    /* value serves wherever a call writes a plain 32-bit number; opened is its address under
       another name, for the handle that opening a device returns. */
    uint32_t value = 0u, *opened = &value;
    uint16_t wavelength = 0u;
    float number = 0.0f;
    bool flag = false;
    tevrix_error_code code = TEVRIX_ERROR_NONE;

    /* Filled by position: type, serial number, vendor id, product id. Reordering the fields of the
       struct would break this line or silently change what it sets. */
    tevrix_device_t device = {TEVRIX_DEVICE_TYPE_UNKNOWN, "serial", 0u, 0u};
    /* Each record also gets a pointer variable, here and below, because some functions take the
       record's address and others the address of a pointer to it. The second kind needs a pointer
       that can be assigned to, which &device is not. */
    tevrix_device_t *devices = &device;
    tevrix_device_state state = TEVRIX_DEVICE_STATE_UNKNOWN, *states = &state;
    tevrix_device_slot_state slot = TEVRIX_DEVICE_SLOT_STATE_UNKNOWN, *slots = &slot;
    tevrix_device_readout_orientation orientation = TEVRIX_DEVICE_READOUT_ORIENTATION_UNKNOWN,
                                      *orientations = &orientation;
    /* The records are static so that they start out zeroed without an initializer. C99 has no
       empty braces, and a partial initializer can draw a warning, so this form suits both
       languages. */
    static tevrix_device_info_t info;
    tevrix_device_info_t *infos = &info;
    static tevrix_ovra96_wavelengths_t wavelengths;
    tevrix_ovra96_wavelengths_t *wavelengthLists = &wavelengths;
    static tevrix_ovra96_single_measurement_config_t singleConfig;
    tevrix_ovra96_single_measurement_config_t *singleConfigs = &singleConfig;
    static tevrix_ovra96_multiple_measurement_config_t multipleConfig;
    tevrix_ovra96_multiple_measurement_config_t *multipleConfigs = &multipleConfig;
    static tevrix_ovra96_single_measurement_result_t singleResult;
    tevrix_ovra96_single_measurement_result_t *singleResults = &singleResult;
    static tevrix_ovra96_multiple_measurement_result_t multipleResult;
    tevrix_ovra96_multiple_measurement_result_t *multipleResults = &multipleResult;
    static tevrix_ovra96_modules_t modules;
    tevrix_ovra96_modules_t *moduleLists = &modules;
    static tevrix_dorv96_measurement_config_t dorv96Config;
    tevrix_dorv96_measurement_config_t *dorv96Configs = &dorv96Config;
    static tevrix_dorv96_measurement_result_t dorv96Result;
    tevrix_dorv96_measurement_result_t *dorv96Results = &dorv96Result;
    static tevrix_dorv384_measurement_config_t dorv384Config;
    tevrix_dorv384_measurement_config_t *dorv384Configs = &dorv384Config;
    static tevrix_dorv384_measurement_result_t dorv384Result;
    tevrix_dorv384_measurement_result_t *dorv384Results = &dorv384Result;
    static tevrix_sivo96_filter_sets_t filterSets;
    tevrix_sivo96_filter_sets_t *filterSetLists = &filterSets;
    static tevrix_sivo96_measurement_config_t sivo96Config;
    tevrix_sivo96_measurement_config_t *sivo96Configs = &sivo96Config;
    static tevrix_sivo96_measurement_result_t sivo96Result;
    tevrix_sivo96_measurement_result_t *sivo96Results = &sivo96Result;

    /* Library, enumeration and connection */
    tevrix_library_version(&major, &minor, &patch);
    tevrix_enable_logging(true);
    count = tevrix_available_devices_count();
    /* The library hands back its own array here, so the call takes the address of the pointer and
       of the count; the matching free takes no arguments. */
    tevrix_available_devices(&devices, &count);
    tevrix_free_available_devices();
    /* The device is passed by pointer and the handle comes back through the second argument; the
       later calls take a handle by value. */
    code = tevrix_open_device(devices, opened);
    tevrix_free_device(handle);
    flag = tevrix_device_open(handle);
    /* Two results in one call: the returned code tells how the query itself went, and the device's
       own error lands in value as a bare number. */
    code = tevrix_get_device_error(handle, &value);

    /* Capability queries */
    flag = tevrix_dorv96_measurement_supported(handle);
    flag = tevrix_dorv384_measurement_supported(handle);
    flag = tevrix_sivo96_measurement_supported(handle);
    flag = tevrix_sivo96_available_filter_sets_supported(handle);
    flag = tevrix_ovra96_measurement_supported(handle);
    flag = tevrix_ovra96_modules_supported(handle);
    flag = tevrix_ovra96_available_wavelengths_supported(handle);
    flag = tevrix_ovrasolo_measurement_supported(handle);
    flag = tevrix_ovrasolo_available_wavelength_supported(handle);
    flag = tevrix_ovrasolo_is_initialized_supported(handle);
    flag = tevrix_device_readout_orientation_supported(handle);
    flag = tevrix_device_slot_status_supported(handle);
    flag = tevrix_device_temperature_supported(handle);
    flag = tevrix_device_humidity_supported(handle);
    flag = tevrix_device_uptime_supported(handle);
    flag = tevrix_device_update_supported(handle);
    flag = tevrix_device_parts_aligned_supported(handle);

    /* Device operations */
    code = tevrix_get_device_status(handle, states);
    code = tevrix_get_device_information(handle, infos);
    code = tevrix_get_device_temperature(handle, &number);
    code = tevrix_get_device_humidity(handle, &number);
    code = tevrix_get_device_readout_orientation(handle, orientations);
    code = tevrix_get_device_slot_status(handle, slots);
    code = tevrix_get_device_uptime(handle, &value);
    /* The answer comes back through the pointer and the return value is the error code, unlike the
       capability queries above, which return their bool directly. */
    code = tevrix_get_device_parts_aligned(handle, &flag);
    code = tevrix_ovrasolo_is_initialized(handle, &flag);
    code = tevrix_ovra96_get_available_wavelengths(handle, wavelengthLists);
    /* One wavelength goes into a plain uint16_t, where the ovra96 call above fills a list record
       with a count. */
    code = tevrix_ovrasolo_get_available_wavelength(handle, &wavelength);
    code = tevrix_ovra96_initialize_single_measurement(handle, singleConfigs);
    code = tevrix_ovra96_initialize_multiple_measurement(handle, multipleConfigs);
    /* Configuration first, result second, the order the other measure calls with two records
       share. */
    code = tevrix_ovra96_single_measure(handle, singleConfigs, singleResults);
    code = tevrix_ovra96_multiple_measure(handle, multipleConfigs, multipleResults);
    code = tevrix_ovra96_get_modules(handle, moduleLists);
    code = tevrix_ovra96_setup_modules(handle);
    /* The ovrasolo calls have no configuration record: the wavelength goes in by value, and the
       measurement below writes a single float. */
    code = tevrix_ovrasolo_initialize_measurement(handle, wavelength);
    code = tevrix_ovrasolo_measure(handle, wavelength, &number);
    code = tevrix_dorv96_measure(handle, dorv96Configs, dorv96Results);
    code = tevrix_dorv384_measure(handle, dorv384Configs, dorv384Results);
    code = tevrix_sivo96_get_available_filter_sets(handle, filterSetLists);
    code = tevrix_sivo96_measure(handle, sivo96Configs, sivo96Results);
    /* In C++ a string literal converts only to a pointer to const char, so this call stops
       compiling if the path parameter loses its const. */
    code = tevrix_update_device(handle, "package.zip");
    code = tevrix_factory_reset_and_update_device(handle, "package.zip");

    /* Records owned by the library */
    code = tevrix_create_device_status(&states);
    tevrix_free_device_status(states);
    code = tevrix_create_device_slot_status(&slots);
    tevrix_free_device_slot_status(slots);
    code = tevrix_create_device_readout_orientation(&orientations);
    tevrix_free_device_readout_orientation(orientations);
    code = tevrix_create_ovra96_wavelengths(&wavelengthLists);
    tevrix_free_ovra96_wavelengths(wavelengthLists);
    code = tevrix_create_ovra96_single_measurement_config(&singleConfigs);
    tevrix_free_ovra96_single_measurement_config(singleConfigs);
    /* The one create call here that takes a size: 3u asks for three wavelengths, since this
       configuration points at an array whose length has to be known when it is made. */
    code = tevrix_create_ovra96_multiple_measurement_config(&multipleConfigs, 3u);
    tevrix_free_ovra96_multiple_measurement_config(multipleConfigs);
    code = tevrix_create_ovra96_single_measurement_result(&singleResults);
    tevrix_free_ovra96_single_measurement_result(singleResults);
    code = tevrix_create_ovra96_multiple_measurement_result(&multipleResults);
    tevrix_free_ovra96_multiple_measurement_result(multipleResults);
    code = tevrix_create_ovra96_modules(&moduleLists);
    tevrix_free_ovra96_modules(moduleLists);
    code = tevrix_create_dorv96_measurement_config(&dorv96Configs);
    tevrix_free_dorv96_measurement_config(dorv96Configs);
    code = tevrix_create_dorv96_measurement_result(&dorv96Results);
    tevrix_free_dorv96_measurement_result(dorv96Results);
    code = tevrix_create_dorv384_measurement_config(&dorv384Configs);
    tevrix_free_dorv384_measurement_config(dorv384Configs);
    code = tevrix_create_dorv384_measurement_result(&dorv384Results);
    tevrix_free_dorv384_measurement_result(dorv384Results);
    code = tevrix_create_sivo96_filter_sets(&filterSetLists);
    tevrix_free_sivo96_filter_sets(filterSetLists);
    code = tevrix_create_sivo96_measurement_config(&sivo96Configs);
    tevrix_free_sivo96_measurement_config(sivo96Configs);
    code = tevrix_create_sivo96_measurement_result(&sivo96Results);
    tevrix_free_sivo96_measurement_result(sivo96Results);
    code = tevrix_create_device_information(&infos);
    tevrix_free_device_information(infos);

    (void)code;
    (void)flag;
}
