/* Layout of the public C types, checked at compile time by a C and a C++
 * translation unit, so both languages agree with each other and with what
 * callers in other languages (ctypes, C#) declare. The numbers hold on every
 * target the library is built for (64-bit pointers, 4-byte int, 1-byte bool). */
#ifndef TVX_TESTS_HEADER_LAYOUT_H
#define TVX_TESTS_HEADER_LAYOUT_H

#include <stddef.h>

#include "tevrixdevicelibrary.h"

#if defined(__cplusplus)
/* The expression doubles as the message, so a failed check shows the type and the number it was
   compared with. */
#  define TVX_LAYOUT_ASSERT(expr) static_assert(expr, #expr)
#elif __STDC_VERSION__ >= 201112L
#  define TVX_LAYOUT_ASSERT(expr) _Static_assert(expr, #expr)
#else
/* C99 has no static assertion: an array of negative size fails instead. */
#  define TVX_LAYOUT_CAT(a, b) a##b
/* The extra step through TVX_LAYOUT_CAT lets __LINE__ expand to its number before ## joins it;
   pasted directly, every typedef would get the same name. */
#  define TVX_LAYOUT_NAME(line) TVX_LAYOUT_CAT(tvx_layout_assert_, line)
/* The typedef is named after its line, so two checks on one line would clash in C99. */
#  define TVX_LAYOUT_ASSERT(expr) typedef char TVX_LAYOUT_NAME(__LINE__)[(expr) ? 1 : -1]
#endif
#define TVX_SIZE(type, size) TVX_LAYOUT_ASSERT(sizeof(type) == (size))
#define TVX_OFFSET(type, field, offset) TVX_LAYOUT_ASSERT(offsetof(type, field) == (offset))

/* Only named inside sizeof, never defined. */
extern const tevrix_ovra96_multiple_measurement_result_t tvx_layout_rows;

/* The sizes below rest on these two: a target with another pointer or bool size fails here first. */
TVX_SIZE(bool, 1);
TVX_SIZE(void *, 8);
/* A C compiler may choose the size of an enumeration itself, so the four bytes are checked rather
   than assumed. */
TVX_SIZE(tevrix_error_code, 4);
TVX_SIZE(tevrix_device_types, 4);
TVX_SIZE(tevrix_device_state, 4);
TVX_SIZE(tevrix_device_slot_state, 4);
TVX_SIZE(tevrix_device_readout_orientation, 4);
TVX_SIZE(tevrix_integration_time, 4);

/* The 4-byte type is padded to 8 for the pointer, which ends at 16; two 2-byte ids reach 20,
   rounded up to 24 for pointer alignment. */
TVX_SIZE(tevrix_device_t, 24);
TVX_OFFSET(tevrix_device_t, serial_number, 8);
TVX_OFFSET(tevrix_device_t, vendor_id, 16);
TVX_OFFSET(tevrix_device_t, product_id, 18);

TVX_SIZE(tevrix_device_info_t, 32);
TVX_OFFSET(tevrix_device_info_t, ref_number, 8);
TVX_OFFSET(tevrix_device_info_t, firmware_version, 16);
TVX_OFFSET(tevrix_device_info_t, type, 24);

/* The flag byte at 4 ends at 5, and 2-byte alignment rounds the size up to 6. */
TVX_SIZE(tevrix_ovra96_single_measurement_config_t, 6);
TVX_OFFSET(tevrix_ovra96_single_measurement_config_t, reference_wavelength, 2);
TVX_OFFSET(tevrix_ovra96_single_measurement_config_t, trigger_flag, 4);
TVX_SIZE(tevrix_ovra96_single_measurement_result_t, 384);

/* Pointer 8, count 4 and flag 1 make 13, rounded up to 16. */
TVX_SIZE(tevrix_ovra96_multiple_measurement_config_t, 16);
TVX_OFFSET(tevrix_ovra96_multiple_measurement_config_t, count, 8);
TVX_OFFSET(tevrix_ovra96_multiple_measurement_config_t, trigger_flag, 12);
TVX_SIZE(tevrix_ovra96_multiple_measurement_result_t, 16);
/* sizeof does not evaluate its operand, so the undefined object is never read. */
TVX_SIZE(*tvx_layout_rows.values, 384); /* one row: 96 floats */
TVX_OFFSET(tevrix_ovra96_multiple_measurement_result_t, count, 8);
TVX_SIZE(tevrix_ovra96_wavelengths_t, 16);
TVX_OFFSET(tevrix_ovra96_wavelengths_t, count, 8);

TVX_SIZE(tevrix_ovra96_module_data_t, 56);
TVX_OFFSET(tevrix_ovra96_module_data_t, ref_number, 8);
TVX_OFFSET(tevrix_ovra96_module_data_t, serial_number, 16);
TVX_OFFSET(tevrix_ovra96_module_data_t, production_date, 24);
TVX_OFFSET(tevrix_ovra96_module_data_t, mask_supported_positions, 32);
TVX_OFFSET(tevrix_ovra96_module_data_t, wavelength, 34);
TVX_OFFSET(tevrix_ovra96_module_data_t, fwhm, 36);
TVX_OFFSET(tevrix_ovra96_module_data_t, ampacity, 38);
TVX_OFFSET(tevrix_ovra96_module_data_t, num_setup_attempts, 40);
TVX_OFFSET(tevrix_ovra96_module_data_t, calibrated_slot_index, 44);
TVX_OFFSET(tevrix_ovra96_module_data_t, module_state, 48);
TVX_SIZE(tevrix_ovra96_modules_t, 16);
TVX_OFFSET(tevrix_ovra96_modules_t, count, 8);

/* The wells take 100 - 4 = 96 bytes, one for each; the 384-well record has 388 - 4 = 384 in the
   same place. */
TVX_SIZE(tevrix_dorv96_measurement_config_t, 104);
TVX_OFFSET(tevrix_dorv96_measurement_config_t, wells, 4);
TVX_OFFSET(tevrix_dorv96_measurement_config_t, custom_integration_time_ms, 100);
TVX_SIZE(tevrix_dorv96_measurement_result_t, 384);
TVX_SIZE(tevrix_dorv384_measurement_config_t, 392);
TVX_OFFSET(tevrix_dorv384_measurement_config_t, wells, 4);
TVX_OFFSET(tevrix_dorv384_measurement_config_t, custom_integration_time_ms, 388);
/* 384 floats fill 1536 bytes; the flag after them is padded to 4. */
TVX_SIZE(tevrix_dorv384_measurement_result_t, 1540);
TVX_OFFSET(tevrix_dorv384_measurement_result_t, result_flag, 1536);

TVX_SIZE(tevrix_sivo96_measurement_config_t, 108);
TVX_OFFSET(tevrix_sivo96_measurement_config_t, integration_time, 4);
TVX_OFFSET(tevrix_sivo96_measurement_config_t, wells, 8);
TVX_OFFSET(tevrix_sivo96_measurement_config_t, custom_integration_time_ms, 104);
TVX_SIZE(tevrix_sivo96_measurement_result_t, 384);
/* Three 2-byte-aligned parts without padding: 2 for the index, then 4 for each wavelength pair. */
TVX_SIZE(tevrix_sivo96_filter_set_t, 10);
TVX_OFFSET(tevrix_sivo96_filter_set_t, excitation_nm, 2);
TVX_OFFSET(tevrix_sivo96_filter_set_t, measurement_nm, 6);
TVX_SIZE(tevrix_sivo96_filter_sets_t, 16);
TVX_OFFSET(tevrix_sivo96_filter_sets_t, count, 8);

/* Ties these numbers to one header version: changing TEVRIX_VERSION stops the build until this
   line is changed too. */
TVX_LAYOUT_ASSERT(TEVRIX_VERSION == 20260901);

#endif /* TVX_TESTS_HEADER_LAYOUT_H */
