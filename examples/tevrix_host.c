/*
 * A host program that drives Tevrix readers through the library's C
 * interface, as a lab application does.
 *
 *   tevrix_host                    lists the attached readers; opens each,
 *                                  prints its identity and status, runs one
 *                                  measurement of its kind and prints the
 *                                  plate as a grid
 *   tevrix_host --update PACKAGE   installs the update package on every
 *                                  attached reader that takes updates and
 *                                  prints its firmware version before and
 *                                  after (in the form update packages name
 *                                  their firmware), or after a failed update
 *                                  the state the reader was left in
 *
 * Every call's result is checked; a failed call is reported with its code
 * and the reader's last protocol error, and the program goes on with the
 * next reader. The exit status is 0 only when readers were found and every
 * call succeeded. Output lines stay within 100 columns.
 */

#if defined(__linux__)
/* dl_iterate_phdr and realpath, which strict C99 leaves out; defined before
   any header, which is when the C library reads it. */
#define _GNU_SOURCE
#endif

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__linux__) && defined(__GLIBC__)
#include <link.h>
#define TVX_HOST_FINDS_LIBRARY 1
#endif

#include "tevrixdevicelibrary.h"

#define LINE_WIDTH 100

static const char *error_name(tevrix_error_code code)
{
    switch (code) {
    case TEVRIX_ERROR_NONE: return "none";
    case TEVRIX_ERROR_GENERIC: return "generic error";
    case TEVRIX_ERROR_NOT_CONNECTED: return "not connected";
    case TEVRIX_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case TEVRIX_ERROR_OUT_OF_MEMORY: return "out of memory";
    case TEVRIX_ERROR_NOT_SUPPORTED: return "not supported";
    case TEVRIX_ERROR_COMMUNICATION_FAILED: return "communication failed";
    case TEVRIX_ERROR_REQUEST_FAILED: return "request failed";
    case TEVRIX_ERROR_DEVICE_NOT_FOUND: return "device not found";
    case TEVRIX_ERROR_DEVICE_API_TOO_NEW: return "device protocol too new";
    case TEVRIX_ERROR_DEVICE_ALREADY_OPEN: return "device already open";
    case TEVRIX_ERROR_UPDATE_CANNOT_OPEN_FILE: return "cannot open the update package";
    case TEVRIX_ERROR_UPDATE_INVALID_PACKAGE:
        return "the package is for another kind of reader, or damaged";
    case TEVRIX_ERROR_UPDATE_FAILED: return "the reader did not take the update";
    case TEVRIX_ERROR_UPDATE_DEVICE_AMBIGUOUS: return "two readers came back as this one during the update";
    case TEVRIX_ERROR_DEVICE_REPORTED: return "the device reported an error";
    case TEVRIX_ERROR_NOT_INITIALIZED: return "not initialised";
    case TEVRIX_ERROR_SLOT_UNDEFINED: return "slot undefined";
    case TEVRIX_ERROR_REQUEST_ABANDONED: return "request abandoned";
    case TEVRIX_ERROR_CHECKSUM_MISMATCH: return "checksum mismatch";
    case TEVRIX_ERROR_REBOOT_FAILED: return "reboot failed";
    case TEVRIX_ERROR_INIT_API_TOO_NEW: return "device protocol too new";
    }
    return "unknown error";
}

static const char *type_name(tevrix_device_types type)
{
    switch (type) {
    case TEVRIX_DEVICE_TYPE_OVRA96: return "96-well absorbance reader";
    case TEVRIX_DEVICE_TYPE_OVRASOLO: return "single-sample absorbance reader";
    case TEVRIX_DEVICE_TYPE_DORV96: return "96-well luminescence reader";
    case TEVRIX_DEVICE_TYPE_OVRA_SHARED: return "reader on the shared identity";
    case TEVRIX_DEVICE_TYPE_DORV384: return "384-well luminescence reader";
    case TEVRIX_DEVICE_TYPE_SIVO96: return "96-well fluorescence reader";
    case TEVRIX_DEVICE_TYPE_UNKNOWN: break;
    }
    return "unknown reader";
}

/* A reader opened on the shared identity keeps that kind; what it offers
   tells what it is. */
static const char *opened_name(uint32_t handle, tevrix_device_types type)
{
    if (type == TEVRIX_DEVICE_TYPE_OVRA_SHARED && tevrix_dorv384_measurement_supported(handle)) {
        return type_name(TEVRIX_DEVICE_TYPE_DORV384);
    }
    return type_name(type);
}

static const char *state_name(tevrix_device_state state)
{
    switch (state) {
    case TEVRIX_DEVICE_STATE_OK: return "ok";
    case TEVRIX_DEVICE_STATE_BOOTLOADER: return "in its bootloader";
    case TEVRIX_DEVICE_STATE_ERROR: return "error";
    case TEVRIX_DEVICE_STATE_UNKNOWN: break;
    }
    return "unknown";
}

/* Prints a failed call with the reader's last protocol error; true when the
 * call succeeded. */
static bool succeeded(uint32_t handle, const char *call, tevrix_error_code code)
{
    uint32_t protocol_error = 0;
    if (code == TEVRIX_ERROR_NONE) {
        return true;
    }
    fprintf(stderr, "  %s failed: %s (0x%X)", call, error_name(code), (unsigned)code);
    if (handle != 0 && tevrix_get_device_error(handle, &protocol_error) == TEVRIX_ERROR_NONE && protocol_error != 0) {
        fprintf(stderr, "; protocol error 0x%X", (unsigned)protocol_error);
    }
    fputc('\n', stderr);
    return false;
}

/* The firmware version as update packages name it (a number in
 * hexadecimal), or the reader's version text. */
static void print_firmware(const char *label, const char *version)
{
    char *end = NULL;
    unsigned long value = strtoul(version, &end, 10);
    if (version[0] >= '0' && version[0] <= '9' && end != NULL && *end == '\0') {
        printf("  %s 0x%08lX\n", label, value);
    } else {
        printf("  %s %s\n", label, version[0] != '\0' ? version : "(none)");
    }
}

/* Hours, minutes and seconds. */
static void print_uptime(uint32_t seconds)
{
    const unsigned long hours = (unsigned long)(seconds / 3600U);
    const unsigned long minutes = (unsigned long)(seconds / 60U % 60U);
    printf("  uptime: ");
    if (hours > 0) {
        printf("%lu h %lu min ", hours, minutes);
    } else if (minutes > 0) {
        printf("%lu min ", minutes);
    }
    printf("%lu s\n", (unsigned long)(seconds % 60U));
}

/* The characters a value takes with the decimals given. */
static int printed_width(double value, int decimals)
{
    char text[64];
    return snprintf(text, sizeof text, "%.*f", decimals, value);
}

/* A plate in reading order (row A first: A1, A2, ...) within LINE_WIDTH
 * columns: the unit in the corner, each value in the width a column has,
 * with fewer decimals, or in thousands or millions of the unit, where the
 * values would not fit otherwise (so a 384-well plate reads in a compact
 * form). */
static void print_plate(const float *values, int rows, int columns, const char *unit)
{
    static const char *const multiples[] = {"", "k", "M", "G"};
    const int wells = rows * columns;
    /* Row letter and its indent, then a blank and a value per column. */
    const int lead = columns > 12 ? 4 : 5;
    const int width = (LINE_WIDTH - lead) / columns - 1;
    double largest = 0.0;
    double scale = 1.0;
    int multiple = 0;
    int decimals;
    int well;
    int row;
    int column;
    char corner[16];
    for (well = 0; well < wells; ++well) {
        const double magnitude = values[well] < 0.0F ? -(double)values[well] : (double)values[well];
        if (magnitude > largest) {
            largest = magnitude;
        }
    }
    decimals = largest < 10.0 ? 3 : largest < 100.0 ? 2 : largest < 1000.0 ? 1 : 0;
    for (;;) {
        bool fits = true;
        for (well = 0; well < wells && fits; ++well) {
            fits = printed_width((double)values[well] / scale, decimals) <= width;
        }
        if (fits || (decimals == 0 && multiple == 3)) {
            break;
        }
        if (decimals > 0) {
            --decimals;
        } else {
            scale *= 1000.0;
            ++multiple;
        }
    }
    if (multiple > 0) {
        printf("  values in %s of %s\n", multiple == 1 ? "thousands" : multiple == 2 ? "millions" : "billions", unit);
    }
    snprintf(corner, sizeof corner, "%s%s", multiples[multiple], unit);
    printf("%*s", lead, corner);
    for (column = 0; column < columns; ++column) {
        printf(" %*d", width, column + 1);
    }
    putchar('\n');
    for (row = 0; row < rows; ++row) {
        printf("%*c", lead, 'A' + row);
        for (column = 0; column < columns; ++column) {
            const double shown = (double)values[row * columns + column] / scale;
            /* A count too small for the multiple is not none. */
            if (multiple > 0 && decimals == 0 && shown > 0.0 && shown < 0.5) {
                printf(" %*s", width, "<1");
            } else {
                printf(" %*.*f", width, decimals, shown);
            }
        }
        putchar('\n');
    }
}

/* The optical modules of a 96-well absorbance reader, one per wavelength it
 * offers. An entry without wavelength and serial number is none fitted. */
static bool print_modules(uint32_t handle)
{
    tevrix_ovra96_modules_t *modules = NULL;
    bool ok = false;
    bool any = false;
    uint32_t i;
    if (!succeeded(handle, "tevrix_create_ovra96_modules", tevrix_create_ovra96_modules(&modules)) ||
        !succeeded(handle, "tevrix_ovra96_get_modules", tevrix_ovra96_get_modules(handle, modules))) {
        goto done;
    }
    printf("  optical modules:");
    for (i = 0; i < modules->count; ++i) {
        const tevrix_ovra96_module_data_t *module = &modules->modules[i];
        if (module->wavelength == 0 && module->serial_number[0] == '\0') {
            continue;
        }
        printf("%s %u nm in slot %u", any ? "," : "", (unsigned)module->wavelength, (unsigned)module->slot_index);
        any = true;
    }
    printf("%s\n", any ? "" : " none fitted");
    ok = true;
done:
    tevrix_free_ovra96_modules(modules);
    return ok;
}

static bool measure_ovra96(uint32_t handle)
{
    bool ok = false;
    tevrix_ovra96_wavelengths_t *wavelengths = NULL;
    /* Configurations and fixed-size results may live in the caller's memory. */
    tevrix_ovra96_single_measurement_config_t config;
    tevrix_ovra96_single_measurement_result_t result;

    if (!succeeded(handle, "tevrix_create_ovra96_wavelengths", tevrix_create_ovra96_wavelengths(&wavelengths)) ||
        !succeeded(handle, "tevrix_ovra96_get_available_wavelengths",
                   tevrix_ovra96_get_available_wavelengths(handle, wavelengths))) {
        goto done;
    }
    if (wavelengths->count == 0) {
        fprintf(stderr, "  the reader offers no wavelength\n");
        goto done;
    }
    memset(&config, 0, sizeof config);
    config.signal_wavelength = wavelengths->wavelengths[0];
    config.reference_wavelength = wavelengths->count > 1 ? wavelengths->wavelengths[wavelengths->count - 1] : 0;
    config.trigger_flag = false;
    if (!succeeded(handle, "tevrix_ovra96_initialize_single_measurement",
                   tevrix_ovra96_initialize_single_measurement(handle, &config)) ||
        !succeeded(handle, "tevrix_ovra96_single_measure", tevrix_ovra96_single_measure(handle, &config, &result))) {
        goto done;
    }
    if (config.reference_wavelength != 0) {
        printf("  96-well absorbance, optical density at %u nm (reference %u nm):\n",
               (unsigned)config.signal_wavelength, (unsigned)config.reference_wavelength);
    } else {
        printf("  96-well absorbance, optical density at %u nm:\n", (unsigned)config.signal_wavelength);
    }
    print_plate(result.values, 8, 12, "OD");
    ok = true;
done:
    tevrix_free_ovra96_wavelengths(wavelengths);
    return ok;
}

static bool measure_ovrasolo(uint32_t handle)
{
    uint16_t wavelength = 0;
    float value = 0.0F;
    if (!succeeded(handle, "tevrix_ovrasolo_get_available_wavelength",
                   tevrix_ovrasolo_get_available_wavelength(handle, &wavelength))) {
        return false;
    }
    if (wavelength == 0) {
        fprintf(stderr, "  the reader offers no wavelength\n");
        return false;
    }
    if (!succeeded(handle, "tevrix_ovrasolo_initialize_measurement",
                   tevrix_ovrasolo_initialize_measurement(handle, wavelength)) ||
        !succeeded(handle, "tevrix_ovrasolo_measure", tevrix_ovrasolo_measure(handle, wavelength, &value))) {
        return false;
    }
    printf("  single-sample absorbance, optical density at %u nm: %.4f\n", (unsigned)wavelength, (double)value);
    return true;
}

static bool measure_dorv96(uint32_t handle)
{
    tevrix_dorv96_measurement_config_t config;
    tevrix_dorv96_measurement_result_t result;
    int well;
    memset(&config, 0, sizeof config);
    config.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
    for (well = 0; well < 96; ++well) {
        config.wells[well] = true;
    }
    if (!succeeded(handle, "tevrix_dorv96_measure", tevrix_dorv96_measure(handle, &config, &result))) {
        return false;
    }
    printf("  96-well luminescence, 100 ms integration, relative light units:\n");
    print_plate(result.values, 8, 12, "RLU");
    return true;
}

static bool measure_dorv384(uint32_t handle)
{
    tevrix_dorv384_measurement_config_t *config = NULL;
    tevrix_dorv384_measurement_result_t *result = NULL;
    bool ok = false;
    int well;
    /* Library records, to keep the 384-well records off the stack. */
    if (!succeeded(handle, "tevrix_create_dorv384_measurement_config", tevrix_create_dorv384_measurement_config(&config)) ||
        !succeeded(handle, "tevrix_create_dorv384_measurement_result", tevrix_create_dorv384_measurement_result(&result))) {
        goto done;
    }
    config->integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
    for (well = 0; well < 384; ++well) {
        config->wells[well] = true;
    }
    if (!succeeded(handle, "tevrix_dorv384_measure", tevrix_dorv384_measure(handle, config, result))) {
        goto done;
    }
    printf("  384-well luminescence, 100 ms integration, relative light units:\n");
    print_plate(result->values, 16, 24, "RLU");
    /* The flag the reader sets in its last page of the measurement. */
    printf("  result flag %s\n", result->result_flag ? "set: the reader flagged this plate (its manual tells why)"
                                                      : "clear: the reader raised no flag on this plate");
    ok = true;
done:
    tevrix_free_dorv384_measurement_result(result);
    tevrix_free_dorv384_measurement_config(config);
    return ok;
}

static bool measure_sivo96(uint32_t handle)
{
    tevrix_sivo96_filter_sets_t *filter_sets = NULL;
    tevrix_sivo96_measurement_config_t config;
    tevrix_sivo96_measurement_result_t result;
    const tevrix_sivo96_filter_set_t *set;
    bool ok = false;
    int well;
    if (!succeeded(handle, "tevrix_create_sivo96_filter_sets", tevrix_create_sivo96_filter_sets(&filter_sets)) ||
        !succeeded(handle, "tevrix_sivo96_get_available_filter_sets",
                   tevrix_sivo96_get_available_filter_sets(handle, filter_sets))) {
        goto done;
    }
    if (filter_sets->count == 0) {
        fprintf(stderr, "  the reader offers no filter set\n");
        goto done;
    }
    set = &filter_sets->filter_sets[0];
    memset(&config, 0, sizeof config);
    config.filter_set_index = set->index;
    config.integration_time = TEVRIX_INTEGRATION_TIME_100_MS;
    for (well = 0; well < 96; ++well) {
        config.wells[well] = true;
    }
    if (!succeeded(handle, "tevrix_sivo96_measure", tevrix_sivo96_measure(handle, &config, &result))) {
        goto done;
    }
    printf("  96-well fluorescence, filter set %u (excitation %u and %u nm, emission %u and %u nm),\n",
           (unsigned)set->index, (unsigned)set->excitation_nm[0], (unsigned)set->excitation_nm[1],
           (unsigned)set->measurement_nm[0], (unsigned)set->measurement_nm[1]);
    printf("  100 ms integration, relative fluorescence units:\n");
    print_plate(result.values, 8, 12, "RFU");
    ok = true;
done:
    tevrix_free_sivo96_filter_sets(filter_sets);
    return ok;
}

/* Status and the values the reader offers. */
static bool print_status(uint32_t handle)
{
    tevrix_device_state state = TEVRIX_DEVICE_STATE_UNKNOWN;
    float temperature = 0.0F;
    float humidity = 0.0F;
    uint32_t uptime = 0;
    bool ok = succeeded(handle, "tevrix_get_device_status", tevrix_get_device_status(handle, &state));
    if (ok) {
        printf("  status: %s\n", state_name(state));
    }
    if (tevrix_device_temperature_supported(handle)) {
        if (succeeded(handle, "tevrix_get_device_temperature", tevrix_get_device_temperature(handle, &temperature))) {
            printf("  temperature: %.2f degC\n", (double)temperature);
        } else {
            ok = false;
        }
    }
    if (tevrix_device_humidity_supported(handle)) {
        if (succeeded(handle, "tevrix_get_device_humidity", tevrix_get_device_humidity(handle, &humidity))) {
            printf("  humidity: %.1f %%\n", (double)humidity);
        } else {
            ok = false;
        }
    }
    if (tevrix_device_uptime_supported(handle)) {
        if (succeeded(handle, "tevrix_get_device_uptime", tevrix_get_device_uptime(handle, &uptime))) {
            print_uptime(uptime);
        } else {
            ok = false;
        }
    }
    if (tevrix_ovra96_modules_supported(handle)) {
        ok = print_modules(handle) && ok;
    }
    return ok;
}

/* Reads the identity into info (a record from tevrix_create_device_information). */
static bool read_identity(uint32_t handle, tevrix_device_info_t *info)
{
    return succeeded(handle, "tevrix_get_device_information", tevrix_get_device_information(handle, info));
}

/* Asks what the reader can measure rather than going by its kind: a reader
 * on the USB identity the absorbance readers share may be one that
 * measures luminescence. The 384-well reader measures 96 wells too. */
static bool measure(uint32_t handle)
{
    if (tevrix_dorv384_measurement_supported(handle)) {
        return measure_dorv384(handle);
    }
    if (tevrix_dorv96_measurement_supported(handle)) {
        return measure_dorv96(handle);
    }
    if (tevrix_sivo96_measurement_supported(handle)) {
        return measure_sivo96(handle);
    }
    if (tevrix_ovra96_measurement_supported(handle)) {
        return measure_ovra96(handle);
    }
    if (tevrix_ovrasolo_measurement_supported(handle)) {
        return measure_ovrasolo(handle);
    }
    fprintf(stderr, "  the reader offers no measurement\n");
    return false;
}

#ifdef TVX_HOST_FINDS_LIBRARY
/* A copy of the text given; NULL when out of memory. */
static char *copy_text(const char *text)
{
    const size_t size = strlen(text) + 1;
    char *copy = malloc(size);
    if (copy != NULL) {
        memcpy(copy, text, size);
    }
    return copy;
}

/* Takes the path the dynamic linker loaded the library from. Asked of the
   loaded objects rather than of a function's address, which in a program
   built without position independence is a stub in the program itself. */
static int take_library_path(struct dl_phdr_info *info, size_t size, void *path)
{
    static const char name[] = "libtevrix_device_library.so";
    const char *slash = strrchr(info->dlpi_name, '/');
    const char *file = slash != NULL ? slash + 1 : info->dlpi_name;
    (void)size;
    if (strncmp(file, name, sizeof name - 1) != 0) {
        return 0;
    }
    *(char **)path = copy_text(info->dlpi_name);
    return 1;
}

/* The directory the library was loaded from, absolute; NULL when unknown. */
static char *library_directory(void)
{
    char *path = NULL;
    char *slash;
    char *directory;
    dl_iterate_phdr(take_library_path, &path);
    if (path == NULL) {
        return NULL;
    }
    slash = strrchr(path, '/');
    if (slash == NULL) {
        directory = realpath(".", NULL);
    } else {
        *slash = '\0';
        directory = realpath(slash == path ? "/" : path, NULL);
    }
    free(path);
    return directory;
}

/* Whether `cmake --install` put the README under this prefix ("" is the
   root). */
static bool readme_installed(const char *prefix, const char *folder)
{
    static const char file[] = "/README.md";
    const size_t size = strlen(prefix) + 1 + strlen(folder) + sizeof file;
    char *path = malloc(size);
    FILE *readme = NULL;
    if (path != NULL) {
        snprintf(path, size, "%s/%s%s", prefix, folder, file);
        readme = fopen(path, "r");
        free(path);
    }
    if (readme == NULL) {
        return false;
    }
    fclose(readme);
    return true;
}

/* Tells where the README installed with the library this program loaded
   is; false when the library's directory is unknown. The prefix is looked
   for above the library's directory rather than computed from it: the
   library directory is lib, lib64 or lib/<multiarch> below the prefix
   (GNUInstallDirs), so a few levels cover every layout, and a run from a
   build tree, where nothing was installed, finds none. */
static bool print_readme_folder(void)
{
    static const char folder[] = "share/doc/tevrix_device_library";
    enum { LEVELS_ABOVE = 3 };
    char *directory = library_directory();
    char *prefix = directory != NULL ? copy_text(directory) : NULL;
    int level;
    if (prefix == NULL) {
        free(directory);
        return false;
    }
    if (strcmp(prefix, "/") == 0) {
        prefix[0] = '\0';
    }
    for (level = 0; level <= LEVELS_ABOVE; ++level) {
        char *slash;
        if (readme_installed(prefix, folder)) {
            fprintf(stderr, "  installed with the library in %s/%s\n", prefix, folder);
            free(prefix);
            free(directory);
            return true;
        }
        slash = strrchr(prefix, '/');
        if (slash == NULL) {
            break;
        }
        *slash = '\0';
    }
    fprintf(stderr,
            "  which `cmake --install` puts in %s under the library's prefix;\n"
            "  none is there for the library this program loaded, from %s\n"
            "  (run from a build tree, it is the README.md at the top of the source tree)\n",
            folder, directory);
    free(prefix);
    free(directory);
    return true;
}
#endif

/* Opens one listed reader; false, with what the failure may mean, when that
   fails. */
static bool open_listed(const tevrix_device_t *device, uint32_t *handle)
{
    const tevrix_error_code code = tevrix_open_device(device, handle);
    if (succeeded(0, "tevrix_open_device", code)) {
        return true;
    }
#ifdef __linux__
    /* Linux lists a reader whose node the user may not open, and the open
       then fails as for a reader that is not there. */
    if (code == TEVRIX_ERROR_COMMUNICATION_FAILED) {
        bool told = false;
        fprintf(stderr, "  the reader is listed but could not be opened: if you may not open its /dev/hidraw node,\n"
                        "  see \"Access to the readers on Linux\" in README.md,\n");
#ifdef TVX_HOST_FINDS_LIBRARY
        told = print_readme_folder();
#endif
        if (!told) {
            fprintf(stderr, "  installed with the library in share/doc/tevrix_device_library under its prefix\n"
                            "  (/usr, /usr/local, ...)\n");
        }
    }
#endif
    return false;
}

/* Opens one listed reader and either measures or updates it. */
static bool drive(const tevrix_device_t *device, const char *package)
{
    uint32_t handle = 0;
    tevrix_device_info_t *info = NULL;
    bool ok = false;

    printf("%s %s (USB %04X:%04X)\n", type_name(device->type), device->serial_number, (unsigned)device->vendor_id,
           (unsigned)device->product_id);
    if (!open_listed(device, &handle) ||
        !succeeded(handle, "tevrix_create_device_information", tevrix_create_device_information(&info)) ||
        !read_identity(handle, info)) {
        goto done;
    }
    printf("  %s, serial number %s, reference %s\n", opened_name(handle, info->type), info->serial_number,
           info->ref_number);
    print_firmware("firmware version", info->firmware_version);

    if (package == NULL) {
        ok = print_status(handle);
        ok = measure(handle) && ok;
        goto done;
    }
    if (!tevrix_device_update_supported(handle)) {
        printf("  takes no firmware update\n");
        ok = true;
        goto done;
    }
    printf("  updating from %s ...\n", package);
    if (!succeeded(handle, "tevrix_update_device", tevrix_update_device(handle, package))) {
        /* Where the failed update left the reader. */
        if (read_identity(handle, info)) {
            print_firmware("after the failed update, firmware version", info->firmware_version);
        }
        print_status(handle);
        goto done;
    }
    if (!read_identity(handle, info)) {
        goto done;
    }
    print_firmware("updated to firmware version", info->firmware_version);
    ok = print_status(handle);
done:
    tevrix_free_device_information(info);
    if (handle != 0) {
        tevrix_free_device(handle);
    }
    return ok;
}

int main(int argc, char **argv)
{
    const char *package = NULL;
    tevrix_device_t *devices = NULL;
    int count = 0;
    int failed = 0;
    int i;
    int major = 0;
    int minor = 0;
    int patch = 0;

    if (argc == 3 && strcmp(argv[1], "--update") == 0) {
        package = argv[2];
    } else if (argc != 1) {
        fprintf(stderr, "usage: %s [--update PACKAGE]\n", argv[0]);
        return 2;
    }
    /* Errors go to stderr: keep them in place among the lines of stdout. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    tevrix_library_version(&major, &minor, &patch);
    printf("libtevrix_device_library %d.%d.%d\n", major, minor, patch);

    tevrix_available_devices(&devices, &count);
    if (devices == NULL || count == 0) {
        printf("No reader attached.\n");
        tevrix_free_available_devices();
        return 1;
    }
    printf("%d reader%s attached\n\n", count, count == 1 ? "" : "s");
    for (i = 0; i < count; ++i) {
        if (!drive(&devices[i], package)) {
            ++failed;
        }
        putchar('\n');
    }
    tevrix_free_available_devices();
    if (failed != 0) {
        printf("%d of %d readers failed.\n", failed, count);
        return 1;
    }
    printf("%d reader%s %s.\n", count, count == 1 ? "" : "s", package == NULL ? "measured" : "done");
    return 0;
}
