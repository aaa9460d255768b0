#ifndef TEVRIX_DEVICE_LIBRARY_H
#define TEVRIX_DEVICE_LIBRARY_H

/*
 * Public C interface of libtevrix_device_library: Tevrix microplate readers
 * (96-well and single-sample absorbance, 96- and 384-well luminescence,
 * 96-well fluorescence) over USB HID.
 *
 * Language
 *   C99 or later, and C++11 or later as it stands. Every enumeration is 32
 *   bits wide and every record an ordinary C structure laid out by the
 *   platform's rules; texts are NUL-terminated UTF-8. A bool field holds 0
 *   or 1: callers that fill records byte by byte (ctypes, C#) store nothing
 *   else there. Enumerators keep their numbers for good: a value is never
 *   removed or given a new meaning.
 *
 * Order of use
 *   1. tevrix_available_devices lists the attached readers;
 *      tevrix_open_device opens one of them and hands out a handle.
 *   2. The *_supported queries tell what the open reader offers. Choose what
 *      to call by them, not by the kind: a reader may lack a report its kind
 *      usually has, and the 384-well reader opens without a kind of its own.
 *   3. Values, measurements and updates through the handle. Three kinds of
 *      measurement need preparation, in this order:
 *        96-well absorbance: tevrix_ovra96_get_available_wavelengths, then
 *          tevrix_ovra96_initialize_single_measurement (or
 *          tevrix_ovra96_initialize_multiple_measurement), then
 *          tevrix_ovra96_single_measure (or tevrix_ovra96_multiple_measure).
 *          Until the wavelengths are read every initialisation answers
 *          TEVRIX_ERROR_INVALID_ARGUMENT, also for a wavelength the reader
 *          offers; until an initialisation succeeds every measurement
 *          answers TEVRIX_ERROR_NOT_INITIALIZED.
 *        single-sample absorbance: tevrix_ovrasolo_get_available_wavelength,
 *          then tevrix_ovrasolo_initialize_measurement (which answers
 *          TEVRIX_ERROR_INVALID_ARGUMENT until the wavelength is read), then
 *          tevrix_ovrasolo_measure.
 *        fluorescence: tevrix_sivo96_get_available_filter_sets, then
 *          tevrix_sivo96_measure (TEVRIX_ERROR_INVALID_ARGUMENT until the
 *          filter sets are read).
 *      What a preparation leaves (the wavelengths offered and calibrated,
 *      the filter sets) belongs to the open device and serves every thread
 *      that uses its handle; a new handle starts without it.
 *   4. tevrix_free_device closes the reader.
 *
 * Result codes
 *   Functions that return tevrix_error_code answer TEVRIX_ERROR_NONE (0) on
 *   success. Unless a function says otherwise the checks run in this order,
 *   the first that fails answering before anything is sent to the reader:
 *     3 TEVRIX_ERROR_INVALID_ARGUMENT: the handle names no open device (0,
 *       never issued, or freed), whatever the other arguments;
 *     5 TEVRIX_ERROR_NOT_SUPPORTED: the reader does not offer the call (its
 *       *_supported query answers false);
 *     3 again: a null pointer, a record that must come from its create
 *       function and does not (or was freed), a value the reader does not
 *       offer or the preparation does not allow;
 *     2 TEVRIX_ERROR_NOT_CONNECTED: the device has lost its reader.
 *   Answers of the reader's own:
 *     5 the reader refused the request as unsupported;
 *     6 TEVRIX_ERROR_COMMUNICATION_FAILED: the reader did not answer in time
 *       (see Blocking);
 *     7 TEVRIX_ERROR_REQUEST_FAILED: the reader refused the request or did
 *       not complete it, or it was cancelled because the reader went away;
 *     1 TEVRIX_ERROR_GENERIC: anything else (an answer the library cannot
 *       use, an internal failure).
 *
 * Blocking
 *   Every function returns when its work is done; none has a time limit of
 *   its own. Each request to a reader waits at most 5 s for the reader's
 *   acknowledgement and then, for its answer, the data limit of its kind
 *   (5 s where a function names none); a request not answered in time is
 *   sent again, up to 5 times. So a reader that stops answering holds a call
 *   about 30 s (6 x 5 s) at most: once a request to it has gone unanswered
 *   that long, the device lets the reader go, every call still waiting on
 *   it answers TEVRIX_ERROR_COMMUNICATION_FAILED, every later call on the
 *   handle answers TEVRIX_ERROR_NOT_CONNECTED, and the *_supported queries
 *   go on answering what the reader offered. A
 *   reader that acknowledges but never answers holds one request up to six
 *   times (5 s + its data limit). A reader working on a request may ask for
 *   more time; the limit then restarts with the time it asks for. The data
 *   limits of measurements, updates and opening are given at their
 *   functions. Refusals of the checks above answer at once.
 *
 * Threads
 *   Every function may be called from any thread, and calls may run at once:
 *   - on different devices, independently;
 *   - on one device, from several threads: value reads run side by side;
 *     measurements and calibrations run one at a time, a later one waiting
 *     until the earlier has its answer; an update excludes a second update
 *     of the same device (which answers TEVRIX_ERROR_UPDATE_FAILED), and
 *     other calls beside an update may fail while the reader restarts,
 *     also while its restart waits for its turn (see tevrix_update_device):
 *     they answer TEVRIX_ERROR_NOT_CONNECTED at once (a measurement waiting
 *     behind another as soon as the restart begins, sending nothing), or
 *     TEVRIX_ERROR_REQUEST_FAILED when the restart cut their request short
 *     (a call whose request had not yet gone out as the restart began
 *     answers so at once, with nothing sent); from the moment a restart
 *     begins until its request has gone out, or the restart ended without
 *     it, nothing of a call goes to the reader. An update never cuts short
 *     a measurement or calibration in flight, nor holds up the calls beside
 *     one (see tevrix_update_device). The one call that holds up the others
 *     on its handle, by design: a 96-well absorbance plate measurement on a
 *     reader of protocol version 1 or 2 (see Absorbance);
 *   - tevrix_free_device while another thread uses the handle: the running
 *     call ends with the reader's answer, the device closes when it
 *     returns, and later calls with the handle answer 3;
 *   - opening, freeing and enumerating beside all of the above; record
 *     creates and frees from any thread.
 *   What the caller keeps apart: a record or output passed to a call is not
 *   read, changed or passed to another call until that call has returned.
 *   The preparation of a device is shared: a calibration on one thread
 *   changes what a measurement on another finds. Process-wide, one for all
 *   threads: the enumeration list (see Lifetimes) and the logging switch.
 *
 * Lifetimes and ownership
 *   - Records from a tevrix_create_* function belong to the library until
 *     they are given to the matching tevrix_free_* function. The texts and
 *     arrays inside a record stay valid until the next call that fills the
 *     same record, or its free: copy what is to be kept.
 *   - A pointer once freed is never passed again. Freeing a null pointer, a
 *     pointer twice or a record of another type has no effect, but only
 *     until the library hands the same address out again.
 *   - A record freed while a call that writes it is running, once that call
 *     has begun using it (a call takes up its records first, before any
 *     request to the reader), leaves the registry at once: that call writes
 *     nothing into it and answers 3, and its memory is released when the
 *     call ends. Freeing a record on one thread while another is still
 *     passing it to a call is the caller's race, as with any memory: the
 *     call may then write the freed record, or a new record made at the
 *     same address.
 *   - Value outputs, configurations and the fixed-size results may also be
 *     the caller's own memory; records that carry pointers (device
 *     information, wavelength list, modules, filter sets, multiple result)
 *     must come from their create function, any other pointer answers 3.
 *   - The array of tevrix_available_devices and the serial numbers it points
 *     to stay valid until the next tevrix_available_devices, on any thread,
 *     or tevrix_free_available_devices.
 *   - Unloading the library (or the end of the process) frees every record
 *     and closes every device still held: the readers still connected hear
 *     the heartbeat switched off, then every reader is let go. Calls still
 *     waiting on a reader on other threads are answered first (as for a lost
 *     reader); calls that begin once the unload has begun return at once and
 *     do nothing, those on a device answering TEVRIX_ERROR_NOT_CONNECTED, the
 *     others as they do on failure (false, 0, TEVRIX_ERROR_GENERIC, nothing
 *     written). No restart of a reader begins once the unload has begun,
 *     also none that waited for its turn (see tevrix_update_device): an
 *     update answers TEVRIX_ERROR_UPDATE_FAILED, and an open under way
 *     answers TEVRIX_ERROR_GENERIC without restarting a reader it found in
 *     its bootloader. The unload takes up to 2 s in all for the readers to
 *     be let go, their devices closed and the calls to return before it frees
 *     anything (log lines still waiting for standard output get what is
 *     left of it, see Logging); past that it gives up and frees nothing,
 *     also when a reader's connection is stuck in the operating system: the
 *     end of the process goes on, and a program that
 *     unloads the library goes on with the library's code kept loaded for the
 *     threads still running in it. Once what held them returns, those
 *     threads let their readers go, close their devices and end. The library
 *     is two shared objects: the one
 *     programs load, which holds no state and goes when it is unloaded, and
 *     its core (libtevrix_device_library_core), which it loads with it and
 *     which then stays until the process ends. Loaded again after such an
 *     unload, the library gets that core as it was left: every call answers
 *     at once, as one that begins once the unload has begun
 *     (tevrix_library_version still writes the version). After an unload that
 *     did not give up, both objects are gone, and loading the library again
 *     starts afresh. A program should not unload the library while its
 *     threads may still call into it: a call still running then returns
 *     through code that is unmapped under it.
 *   - A child of fork has none of the library's threads, and locks they
 *     held may stay held in its copy: once the parent has made a call other
 *     than tevrix_library_version and tevrix_available_devices_count, and
 *     when another of its threads was inside any call but
 *     tevrix_library_version as it forked, every call in the child answers
 *     at once, as one that begins once the unload has begun, and the child's
 *     end touches nothing the library holds (it closes nothing and waits for
 *     nothing; the parent's devices and records are the parent's).
 *   - Several copies of the library in one process (a plugin that brings
 *     its own, loaded from another directory) share one core, and one
 *     process object: the library ends when the last copy is unloaded. A
 *     library never runs with a core of another version: on Linux loading it
 *     then fails, the dynamic loader naming the core and the version it
 *     needs (another install's core found first on LD_LIBRARY_PATH, say).
 *
 * Logging
 *   Off by default; tevrix_enable_logging switches it for the whole process,
 *   from any thread. While on, every line the library logs, of every level,
 *   goes to standard output (see below for when):
 *     YYYY-MM-DD HH:MM:SS CATEGORY: MESSAGE
 *   in local time to the second (the time of day as the C locale writes it),
 *   CATEGORY "tvx.devices.tevrix.hiddevice", or
 *   "tvx.devices.tevrix.hiddevice.devicelog" for text that comes from the
 *   reader. The switch takes effect with the first call other than
 *   tevrix_library_version and tevrix_available_devices_count; before it,
 *   the few lines those two can log (a failing USB initialisation) are
 *   printed.
 *   What is promised, where the C library is glibc:
 *     - The library never waits on the program's use of stdout: no call
 *       waits for stdout's lock, however long the program holds it
 *       (flockfile), nor for an output that is full or slow (but see the
 *       limits on long lines).
 *     - It writes only under stdout's own lock, taken only when it is free
 *       or held by the calling thread itself, so a line of the library's
 *       never lands inside a stdio call of the program's. It leaves the
 *       program's lines in stdout's buffer, its own put behind the whole
 *       lines there; only where its line finds no room there does it write
 *       those whole lines out itself, in front of its line, and take them
 *       out of the buffer. Each line of the program's comes out once.
 *     - While it holds stdout's lock, the library waits for no lock and for
 *       nothing of the program's: a fork, an fflush(NULL) or a fork handler
 *       of the program's that takes stdout's lock never waits on it for
 *       long (but see the limits on long lines).
 *     - The library's lines are whole, in the order they were logged, each
 *       after every whole line the program had printed before it. A line
 *       the program has begun and not yet ended stays whole (but see the
 *       limits on lines printed in pieces): the library's lines come in
 *       front of it where stdout's buffer holds it from its start (a line
 *       buffered stdout, as a terminal's, while the line is shorter than
 *       the buffer, or a line end buffered before it); where a fully
 *       buffered stdout holds only that line, whose start may have gone
 *       out with the block stdio wrote last, they wait until the program
 *       has ended the line or emptied its buffer, and come after it.
 *     - A line that cannot take its place at once (the lock held, the output
 *       full, the program's line open, the process stopped) waits in the
 *       library, behind the lines waiting before it, and comes out as soon
 *       as stdout lets it: with the next line, at the end of the next call,
 *       or by a thread of the library's. Up to 1 MiB of lines wait; lines
 *       past that are dropped, and "N log lines were dropped while standard
 *       output took none" is printed in their place once lines come out
 *       again.
 *   The limits:
 *     - Lines still waiting when the library is unloaded or the process
 *       ends get the unload's bound (about 2 s), then are dropped, and how
 *       many is printed where stdout takes that line at once; a line the
 *       program has left open does not hold them back then. After an
 *       unload that gave up (see Lifetimes) nothing more is printed: the
 *       lines still waiting are dropped without a count. A crash (abort, a
 *       fatal signal) loses the lines put into the program's buffer with
 *       the program's own.
 *     - A program that leaves a line open in a fully buffered stdout (a
 *       prompt without its line end) keeps the library's lines waiting
 *       until it ends the line, up to the 1 MiB bound.
 *     - A line buffered stdout writes a begun line longer than its buffer
 *       (a terminal's holds 1024 bytes) in blocks before the line ends: a
 *       line of the library's can then come out inside that line.
 *     - A piece of a line that overflows a fully buffered stdout's buffer
 *       (a stream not yet written has no room) goes out behind what the
 *       buffer held, in whole buffers, and only what is left over stays
 *       buffered; a buffer under 128 bytes keeps nothing of it. Where
 *       nothing is left over, nothing shows the line begun, and a line of
 *       the library's can come out inside it. A line printed in one stdio
 *       call stays whole, as does one that a line buffered stdout holds in
 *       its buffer.
 *     - An unbuffered stdout (_IONBF) writes each piece of a line at once,
 *       so nothing shows a line begun: a line the program prints in pieces
 *       around a call comes out cut by that call's lines, also when the
 *       program holds stdout's lock across the call (lines of other
 *       threads' calls wait while it holds the lock). So can a line the
 *       program flushes itself piece by piece (printf("."); fflush(stdout),
 *       as a progress line does) while calls log on other threads: its
 *       buffer is empty between the pieces.
 *     - A stream whose locking the program took over
 *       (__fsetlocking(stdout, FSETLOCKING_BYCALLER)) has a lock that its
 *       stdio calls do not take: the library leaves its buffer alone and
 *       writes each line to its file descriptor, between two of the
 *       program's writes, which can be inside a line of the program's.
 *     - A wide-oriented stdout, and a C library other than glibc (musl,
 *       Windows and macOS among them), which gives no look into stdio's
 *       buffer: each line is written to stdout's file descriptor past that
 *       buffer, and can come out inside a line the program has buffered.
 *       Elsewhere than glibc, a full output holds up the thread that logs,
 *       and the descriptor is the one stdout had when the library was
 *       loaded: a file the program opens on it after closing stdout gets
 *       the lines, and a stdout that had none gets them through stdio, the
 *       thread that logs waiting while the program holds stdout's lock.
 *     - A stdout without a file descriptor (open_memstream, fopencookie)
 *       gets the lines through stdio; one whose locking the program took
 *       over gets none.
 *     - A line longer than 4096 bytes, which a pipe may take only in part,
 *       is written in pieces by the library's thread, holding stdout's lock
 *       until the pipe has taken it; the unload's end of it leaves it cut.
 *       A terminal with little room left may hold up the thread that logs a
 *       line longer than that room (a few kilobytes), holding stdout's lock.
 *
 * Handles
 *   Numbers from 1, each issued once while the library is loaded (a failed
 *   open can use one up): after an unload that did not give up, the library
 *   loaded again starts afresh, at 1 (see Lifetimes); 0 names no device. A
 *   handle stays valid, also after its reader was unplugged, until
 *   tevrix_free_device; a device without its reader answers
 *   TEVRIX_ERROR_NOT_CONNECTED and the reader cannot be opened again until
 *   the handle is freed.
 *
 * Kinds
 *   Enumeration lists each reader under the kind of its USB identity. The
 *   single-sample reader, the 96-well absorbance reader in its bootloader and
 *   the 384-well luminescence reader share one identity and list as
 *   TEVRIX_DEVICE_TYPE_OVRA_SHARED (4). Opening resolves it by the reader's
 *   version text: the 96-well absorbance bootloader gives 1, any other text
 *   2, no text leaves 4, as the 384-well reader does. A reader opened as 4
 *   offers what its list of reports names; the *_supported queries tell.
 *   A program that picks the measurement by capability asks
 *   tevrix_dorv384_measurement_supported before
 *   tevrix_dorv96_measurement_supported: the 384-well reader lists the
 *   96-well luminescence measurement too, so both answer true on it, and
 *   tevrix_dorv96_measure answers 0 there: nothing would tell a program
 *   that asked the 96-well query first that it measured the wrong plate.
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

/* Result of every exported operation that reports an outcome (see Result
 * codes above). The values from 0x8001 are also the protocol error codes
 * tevrix_get_device_error hands out. */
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

/* Kind of reader (see Kinds above). TEVRIX_DEVICE_TYPE_OVRA_SHARED is the
 * USB identity that the single-sample reader shares; no identity carries
 * TEVRIX_DEVICE_TYPE_DORV384. */
typedef enum tevrix_device_types TEVRIX_ENUM_BASE {
    TEVRIX_DEVICE_TYPE_UNKNOWN = 0,
    TEVRIX_DEVICE_TYPE_OVRA96 = 1,
    TEVRIX_DEVICE_TYPE_OVRASOLO = 2,
    TEVRIX_DEVICE_TYPE_DORV96 = 3,
    TEVRIX_DEVICE_TYPE_OVRA_SHARED = 4,
    TEVRIX_DEVICE_TYPE_DORV384 = 5,
    TEVRIX_DEVICE_TYPE_SIVO96 = 6
} tevrix_device_types;

/* Written by tevrix_get_device_status: UNKNOWN, the request failed; OK, the
 * reader runs its application without an error; BOOTLOADER, it runs its
 * bootloader (its system version reads 0); ERROR, its status reply reports
 * an error (tevrix_get_device_error then holds TEVRIX_ERROR_DEVICE_REPORTED). */
typedef enum tevrix_device_state TEVRIX_ENUM_BASE {
    TEVRIX_DEVICE_STATE_UNKNOWN = 0,
    TEVRIX_DEVICE_STATE_OK = 1,
    TEVRIX_DEVICE_STATE_BOOTLOADER = 2,
    TEVRIX_DEVICE_STATE_ERROR = 3
} tevrix_device_state;

/* The plate slot, written by tevrix_get_device_slot_status: UNKNOWN, the
 * request failed; EMPTY and OCCUPIED as the reader reports; UNDEFINED, the
 * reader reports anything else. */
typedef enum tevrix_device_slot_state TEVRIX_ENUM_BASE {
    TEVRIX_DEVICE_SLOT_STATE_UNKNOWN = 0,
    TEVRIX_DEVICE_SLOT_STATE_EMPTY = 1,
    TEVRIX_DEVICE_SLOT_STATE_OCCUPIED = 2,
    TEVRIX_DEVICE_SLOT_STATE_UNDEFINED = 3
} tevrix_device_slot_state;

/* From the reader's z acceleration: UP above 4, DOWN below -4, UNKNOWN from
 * -4 to 4 or when the request failed. */
typedef enum tevrix_device_readout_orientation TEVRIX_ENUM_BASE {
    TEVRIX_DEVICE_READOUT_ORIENTATION_UNKNOWN = 0,
    TEVRIX_DEVICE_READOUT_ORIENTATION_UP = 1,
    TEVRIX_DEVICE_READOUT_ORIENTATION_DOWN = 2
} tevrix_device_readout_orientation;

/* Integration time of luminescence and fluorescence measurements. Any value
 * other than 0, 2 and 3 means 2 s. CUSTOM takes custom_integration_time_ms of
 * the configuration: at least 50 ms, at most 4 294 967 ms for luminescence
 * and 65 535 ms for fluorescence (the measurement answers 3 otherwise). */
typedef enum tevrix_integration_time TEVRIX_ENUM_BASE {
    TEVRIX_INTEGRATION_TIME_100_MS = 0,
    TEVRIX_INTEGRATION_TIME_2_S = 1,
    TEVRIX_INTEGRATION_TIME_20_S = 2,
    TEVRIX_INTEGRATION_TIME_CUSTOM = 3
} tevrix_integration_time;

/* ---- Records ---------------------------------------------------------
 * Wells: index i of a configuration's wells[] and of a result's values[]
 * name the same well, in the reader's order; on a 96-well plate row by row,
 * A1 = 0, A12 = 11, B1 = 12, H12 = 95. values[] always holds the whole plate. */

/* One attached reader, as listed by tevrix_available_devices. Opening finds
 * the reader by type and serial_number. */
typedef struct tevrix_device_t {
    tevrix_device_types type;
    const char *serial_number;
    uint16_t vendor_id;
    uint16_t product_id;
} tevrix_device_t;

/* Identity texts of an open reader; only records from
 * tevrix_create_device_information are accepted. The texts are empty until
 * read. firmware_version is the reader's system version, the 32-bit number
 * as decimal text (0x01020000 reads "16908288"), or the reader's version
 * text when it does not report versions. type is the kind detected when the
 * device was opened. */
typedef struct tevrix_device_info_t {
    const char *serial_number;
    const char *ref_number;
    const char *firmware_version;
    tevrix_device_types type;
} tevrix_device_info_t;

/* trigger_flag: false sends the reader the measurement flags 1, true the
 * flags 2; what they mean is the reader's. */
typedef struct tevrix_ovra96_single_measurement_config_t {
    uint16_t signal_wavelength;    /* nm */
    uint16_t reference_wavelength; /* nm; 0: none */
    bool trigger_flag;
} tevrix_ovra96_single_measurement_config_t;

/* One optical density per well, as the reader reports it. */
typedef struct tevrix_ovra96_single_measurement_result_t {
    float values[96];
} tevrix_ovra96_single_measurement_result_t;

/* Wavelengths are measured in this order; entries of 0 are skipped. Made by
 * its create function (an array of count zeros to fill) or by the caller
 * with an array of its own. */
typedef struct tevrix_ovra96_multiple_measurement_config_t {
    uint16_t *wavelengths; /* nm */
    uint32_t count;
    bool trigger_flag;
} tevrix_ovra96_multiple_measurement_config_t;

/* One row of 96 optical densities per measured wavelength, in configuration
 * order. Only records from tevrix_create_ovra96_multiple_measurement_result
 * are accepted. */
typedef struct tevrix_ovra96_multiple_measurement_result_t {
    float (*values)[96];
    uint32_t count;
} tevrix_ovra96_multiple_measurement_result_t;

/* The wavelengths the reader offers, in its order. Only records from
 * tevrix_create_ovra96_wavelengths are accepted. */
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

/* wells[i] true selects well i; a configuration without a selected well is
 * sent as it is. */
typedef struct tevrix_dorv96_measurement_config_t {
    tevrix_integration_time integration_time;
    bool wells[96];
    uint32_t custom_integration_time_ms; /* read with TEVRIX_INTEGRATION_TIME_CUSTOM only */
} tevrix_dorv96_measurement_config_t;

/* Luminescence per well, as the reader reports it. */
typedef struct tevrix_dorv96_measurement_result_t {
    float values[96];
} tevrix_dorv96_measurement_result_t;

typedef struct tevrix_dorv384_measurement_config_t {
    tevrix_integration_time integration_time;
    bool wells[384];
    uint32_t custom_integration_time_ms; /* read with TEVRIX_INTEGRATION_TIME_CUSTOM only */
} tevrix_dorv384_measurement_config_t;

/* Luminescence per well, as the reader reports it; result_flag is the
 * result flag the reader sets on the last page of its answer. */
typedef struct tevrix_dorv384_measurement_result_t {
    float values[384];
    bool result_flag;
} tevrix_dorv384_measurement_result_t;

/* filter_set_index: the index of one of the sets
 * tevrix_sivo96_get_available_filter_sets read. */
typedef struct tevrix_sivo96_measurement_config_t {
    uint8_t filter_set_index;
    tevrix_integration_time integration_time;
    bool wells[96]; /* at least one must be selected */
    uint32_t custom_integration_time_ms; /* read with TEVRIX_INTEGRATION_TIME_CUSTOM only */
} tevrix_sivo96_measurement_config_t;

/* Fluorescence per well through the configured filter set, as the reader
 * reports it. */
typedef struct tevrix_sivo96_measurement_result_t {
    float values[96];
} tevrix_sivo96_measurement_result_t;

/* Two excitation and two measurement (emission) values in nm, as the reader
 * reports them. */
typedef struct tevrix_sivo96_filter_set_t {
    uint8_t index;
    uint16_t excitation_nm[2];
    uint16_t measurement_nm[2];
} tevrix_sivo96_filter_set_t;

/* The filter sets the reader offers, in its order. Only records from
 * tevrix_create_sivo96_filter_sets are accepted. */
typedef struct tevrix_sivo96_filter_sets_t {
    tevrix_sivo96_filter_set_t *filter_sets;
    uint32_t count;
} tevrix_sivo96_filter_sets_t;

/* ---- Library, enumeration and connection ----------------------------- */

/* Writes TEVRIX_VERSION_MAJOR/MINOR/PATCH; writes nothing if any pointer is
 * null. Needs no other call first. */
TEVRIX_EXPORT void tevrix_library_version(int *major, int *minor, int *patch);
/* Process-wide, from any thread; off by default (see Logging). */
TEVRIX_EXPORT void tevrix_enable_logging(bool enable);
/* Attached readers of every known USB identity, 0 when they cannot be
 * counted. Asks the USB system only; builds no list. */
TEVRIX_EXPORT int tevrix_available_devices_count(void);
/* Enumerates afresh and writes the list's address and length; writes
 * nothing if either pointer is null. With count 0 the address is not read.
 * The array and its texts belong to the library and stay valid until the
 * next tevrix_available_devices, on any thread, or
 * tevrix_free_available_devices. */
TEVRIX_EXPORT void tevrix_available_devices(tevrix_device_t **devices, int *count);
TEVRIX_EXPORT void tevrix_free_available_devices(void);
/* Opens the attached reader of the description's type and serial_number (an
 * element of the enumeration array, or a record of the caller's, read only
 * during the call) and writes its handle, 0 on every failure. Blocks until
 * the reader is connected and initialised: about 30 s at most for a reader
 * that does not answer; a reader found in its bootloader is first restarted
 * in its application, which may take about 25 s more. Readers without a
 * serial number (a 96-well absorbance reader in its bootloader) are told
 * apart by their USB entry: the first one no session holds is opened. Such
 * a reader's restart takes turns with the restarts of this program's other
 * handles into and out of a 96-well absorbance reader's bootloader: it may
 * wait, before it begins, for theirs (see tevrix_update_device for how
 * long).
 *   3      handle or description (or its serial_number) null; nothing is
 *          written through a null handle
 *   0x104  the reader is held: open under another handle, which holds the
 *          reader it was opened with until freed, also when that device
 *          lost it or its update took another, and every reader its
 *          updates took, as long as tevrix_update_device says; still used
 *          by a call on a freed handle, restarting during another handle's
 *          update, or being opened by another thread
 *   0x101  no attached reader of that type and serial number
 *   2      the start-up with the reader failed (no answer, a refusal, or its
 *          restart out of the bootloader failed)
 *   0x103  the reader speaks a newer protocol than this library
 *   6      the USB device could not be opened, or building the device failed
 *   1, 4   anything else; out of memory */
TEVRIX_EXPORT tevrix_error_code tevrix_open_device(const tevrix_device_t *device, uint32_t *handle);
/* Closes the device: the handle is never valid again. Returns once the
 * device's threads have ended (about 50 ms for a connected reader), or at
 * once when a call on another thread still uses the device, which then
 * closes when that call returns; until then the reader stays held and
 * opening it answers 0x104. An unknown handle is ignored. */
TEVRIX_EXPORT void tevrix_free_device(uint32_t handle);
/* True while the device has its reader and no restart of it is under way
 * (from the moment an update's restart begins until the reader is back,
 * also while the restart waits for its turn, see tevrix_update_device);
 * false for an unknown handle. No traffic. */
TEVRIX_EXPORT bool tevrix_device_open(uint32_t handle);
/* The last protocol error of the device, at once and without traffic: 0,
 * TEVRIX_ERROR_DEVICE_REPORTED (the reader's status reports an error, or a
 * measurement answer did not match its request), TEVRIX_ERROR_NOT_INITIALIZED
 * (a start-up after a restart failed), TEVRIX_ERROR_REQUEST_ABANDONED (a
 * request was given up), TEVRIX_ERROR_CHECKSUM_MISMATCH (a firmware
 * transfer), TEVRIX_ERROR_INIT_API_TOO_NEW. Each status reply from the
 * reader sets it anew, to 0 when the reply shows no error (every call that
 * reads the status: device status, slot status, uptime, the initialised
 * state, calibrations); otherwise a value stays until the next error. As the
 * device lets its reader go right after a request was given up, 0x8004 is
 * seldom seen: the function then answers 2.
 *   3  unknown handle, or error null
 *   2  the device has lost its reader (nothing written) */
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_error(uint32_t handle, uint32_t *error);

/* ---- Capability queries ----------------------------------------------
 * True when the open reader offers the call of the same name. False for an
 * unknown handle. They answer at once from what the reader listed when it
 * was opened (again after each restart of an update), also once the device
 * has lost its reader, whether it stopped answering or was not found again
 * after a restart (the call then answers 2), except
 * tevrix_device_parts_aligned_supported. */

/* Also true on the 384-well reader: ask tevrix_dorv384_measurement_supported
 * first (see Kinds). */
TEVRIX_EXPORT bool tevrix_dorv96_measurement_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_dorv384_measurement_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_sivo96_measurement_supported(uint32_t handle);
/* True on every fluorescence reader, also one that does not list the filter
 * set report (tevrix_sivo96_get_available_filter_sets then answers 5). */
TEVRIX_EXPORT bool tevrix_sivo96_available_filter_sets_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_ovra96_measurement_supported(uint32_t handle);
/* Also tells whether tevrix_ovra96_setup_modules is offered. */
TEVRIX_EXPORT bool tevrix_ovra96_modules_supported(uint32_t handle);
/* This query and tevrix_ovrasolo_available_wavelength_supported always
 * agree: one wavelength list serves both absorbance readers. */
TEVRIX_EXPORT bool tevrix_ovra96_available_wavelengths_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_ovrasolo_measurement_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_ovrasolo_available_wavelength_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_ovrasolo_is_initialized_supported(uint32_t handle);
/* Readers opened as TEVRIX_DEVICE_TYPE_DORV96, TEVRIX_DEVICE_TYPE_DORV384 or
 * TEVRIX_DEVICE_TYPE_SIVO96 that list the environment report. The 384-well
 * reader opens as TEVRIX_DEVICE_TYPE_OVRA_SHARED (see Kinds) and answers
 * false. */
TEVRIX_EXPORT bool tevrix_device_readout_orientation_supported(uint32_t handle);
/* Every reader with the status report but one opened as
 * TEVRIX_DEVICE_TYPE_OVRASOLO. */
TEVRIX_EXPORT bool tevrix_device_slot_status_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_device_temperature_supported(uint32_t handle);
/* The same answer as tevrix_device_readout_orientation_supported. */
TEVRIX_EXPORT bool tevrix_device_humidity_supported(uint32_t handle);
TEVRIX_EXPORT bool tevrix_device_uptime_supported(uint32_t handle);
/* True when the reader lists a report of either update way (its bootloader's
 * flashing, its flash slots) or the restart into its bootloader. */
TEVRIX_EXPORT bool tevrix_device_update_supported(uint32_t handle);
/* False at once on every kind but the 96-well absorbance reader. On that
 * reader: true when its parts-aligned field can be read (one request, so
 * about 30 s at most on a reader that stops answering), and true without a
 * request once the device has lost its reader. */
TEVRIX_EXPORT bool tevrix_device_parts_aligned_supported(uint32_t handle);

/* ---- Device values ---------------------------------------------------
 * Each reads the reader with a few requests of the default limits (see
 * Blocking) and answers as listed under Result codes. An output is
 * written only when the call answers 0, unless the function says otherwise. */

/* Writes TEVRIX_DEVICE_STATE_UNKNOWN first, then the state (see
 * tevrix_device_state). Not preceded by a capability check: a reader without
 * the status report answers 5. Sends a status and then a version request. */
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_status(uint32_t handle, tevrix_device_state *state);
/* Reads the three texts at once: serial_number from the reader's label (the
 * word after "SN: ", else the whole label), ref_number from its reference
 * field (else, from the label, what follows "REF:" once the white space after
 * it, line ends included, is skipped, up to the end of that line),
 * firmware_version
 * (see tevrix_device_info_t); then sets type. Answers 0 once every read has
 * ended and at least one succeeded: a text whose read failed keeps its
 * previous value (empty in a fresh record). When none succeeded: 7 (2 when
 * the device lost its reader meanwhile), nothing written. info must come from
 * tevrix_create_device_information (else 3); the texts stay valid until the
 * next call with the same record or its free. */
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_information(uint32_t handle, tevrix_device_info_t *info);
/* Degrees: the reader counts hundredths of a degree. */
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_temperature(uint32_t handle, float *temperature);
/* The reader's humidity value divided by 1000, in the reader's unit.
 * Answers on every reader that offers the temperature, also where
 * tevrix_device_humidity_supported is false. */
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_humidity(uint32_t handle, float *humidity);
/* Written also on a failed request (UNKNOWN). */
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_readout_orientation(
    uint32_t handle, tevrix_device_readout_orientation *orientation);
/* Written also on a failed request (UNKNOWN). */
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_slot_status(uint32_t handle, tevrix_device_slot_state *slot);
/* Seconds since the reader started (the single-sample reader counts
 * milliseconds; the library divides them by 1000 when the reader opened as
 * TEVRIX_DEVICE_TYPE_OVRASOLO). */
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_uptime(uint32_t handle, uint32_t *uptime);
/* Runs tevrix_device_parts_aligned_supported first (5 when false), then
 * reads the flag. A field that holds no flag leaves aligned as it was and
 * still answers 0. */
TEVRIX_EXPORT tevrix_error_code tevrix_get_device_parts_aligned(uint32_t handle, bool *aligned);
/* True when the single-sample reader reports itself initialised without an
 * error. initialized null answers 3 before any request; otherwise the flag is
 * written whatever the code (false with every failure). No capability check:
 * a reader without the status report answers 5. */
TEVRIX_EXPORT tevrix_error_code tevrix_ovrasolo_is_initialized(uint32_t handle, bool *initialized);

/* ---- Measurements ----------------------------------------------------
 * What the library checks of a reader's answer; what it does not check it
 * takes as the reader sends it, and checking that is the caller's.
 *   Checked:
 *   - the final pages of a plate answer come numbered 0, 1, 2, ... in
 *     order (over all filter sets on the fluorescence reader); a page lost
 *     or out of order makes the library ask the reader for its last
 *     measurement again, up to 5 times, and then answer 7;
 *   - 96-well absorbance: the last page names the signal wavelength and the
 *     reference wavelength (or none) that were configured;
 *   - luminescence: the last page names the integration time that was
 *     configured;
 *   - fluorescence: the answer holds pages of the configured filter set
 *     (pages of other filter sets, left out as below, do not count).
 *   A failed check of the last three answers 7, and tevrix_get_device_error
 *   then holds TEVRIX_ERROR_DEVICE_REPORTED.
 *   Taken as sent:
 *   - a plate answer ends with the page its page count names (the page
 *     numbered one below the count; the first page when the count is 0 or
 *     1). Wells that no page filled by then read 0.0, as a reader measuring
 *     only the selected wells may answer; a count beyond one plate fills
 *     further plates, of which only the first is written;
 *   - 96-well absorbance and luminescence pages fill the 12 wells their page
 *     number names, row by row; fluorescence pages of the configured filter
 *     set fill the plate 12 wells at a time in the order they arrive, and
 *     pages of other filter sets are left out;
 *   - the fluorescence answer's integration time is not compared with the
 *     configured one;
 *   - the single-sample reader's reading: the wavelength it names is not
 *     compared with the one asked; readings it marks transient are passed
 *     over and the first final one is written;
 *   - values, as the reader reports them, are not bounded: any float
 *     (negative, NaN, infinite) is written unchanged. */

/* ---- Absorbance ------------------------------------------------------
 * Calibrations and measurements wait up to 110 s for the reader's answer
 * (see Blocking for the retries) and run one at a time per device. While a
 * 96-well reader of protocol version 1 or 2 (older firmware) measures a
 * plate (tevrix_ovra96_single_measure, each wavelength of
 * tevrix_ovra96_multiple_measure), nothing else goes to it: every other call
 * on its handle that asks the reader, value reads too, waits until the plate
 * has its answer, up to 110 s, or up to 6 x (5 s + 110 s) = 690 s when the
 * reader acknowledges and never answers. Readers of protocol version 3 and
 * later answer value reads beside a measurement. */

/* Reads the wavelengths the reader offers into the record (from
 * tevrix_create_ovra96_wavelengths, else 3) and makes them, also an empty
 * list, the device's offered wavelengths: the list both initialisations
 * check against, for every thread. Needed once per handle before the first
 * initialisation, and again to follow a reader whose list changed. */
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_get_available_wavelengths(uint32_t handle,
                                                                        tevrix_ovra96_wavelengths_t *wavelengths);
/* The same read for the single-sample reader: renews the device's offered
 * wavelengths and writes the first of them, or leaves wavelength as it is
 * (still answering 0) when the reader offers none. wavelength null answers 3
 * before the other checks; when its working record cannot be made, 4. */
TEVRIX_EXPORT tevrix_error_code tevrix_ovrasolo_get_available_wavelength(uint32_t handle, uint16_t *wavelength);
/* Reads the slot state, then calibrates the signal wavelength and, when not
 * 0, the reference wavelength. The calibration first drops every wavelength
 * calibrated before; on success exactly these two are calibrated, on a
 * failure none.
 *   3       config null; a wavelength not offered (also before the
 *           wavelengths were read)
 *   0x8003  the reader reports its slot state as undefined
 *   7       after the calibration the reader reports itself not
 *           initialised, or an error
 *   the slot read's code when it fails (5 on a reader without the status
 *   report) */
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_initialize_single_measurement(
    uint32_t handle, const tevrix_ovra96_single_measurement_config_t *config);
/* Calibrates the non-zero wavelengths one after the other, without
 * reference, and adds each that succeeds to those already calibrated; the
 * first failure ends the run and keeps what came before. All entries 0:
 * answers 0 without calibrating. Codes as for the single initialisation; 3
 * also for count 0 or a null wavelengths array. */
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_initialize_multiple_measurement(
    uint32_t handle, const tevrix_ovra96_multiple_measurement_config_t *config);
/* Measures the plate at the signal wavelength against the reference
 * wavelength (0: none) and writes result on success only.
 *   3       config or result null
 *   0x8002  the signal wavelength, or a non-zero reference wavelength, is not
 *           calibrated (TEVRIX_ERROR_NOT_INITIALIZED)
 *   1       the reader completed without data */
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_single_measure(uint32_t handle,
                                                             const tevrix_ovra96_single_measurement_config_t *config,
                                                             tevrix_ovra96_single_measurement_result_t *result);
/* Measures the plate once per non-zero wavelength, in configuration order,
 * without reference; one row per wavelength in result (from
 * tevrix_create_ovra96_multiple_measurement_result, else 3). Empties result
 * first (after the checks up to 0x8002); after a failure it keeps the rows
 * measured before. The rows stay valid until the next call with the same
 * record or its free.
 *   3       config or result null; count not 0 with a null array
 *   0x8002  count 0, or a non-zero wavelength not calibrated
 *   1       the reader completed a wavelength without data */
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_multiple_measure(
    uint32_t handle, const tevrix_ovra96_multiple_measurement_config_t *config,
    tevrix_ovra96_multiple_measurement_result_t *result);
/* Reads the absorbance modules into the record (from
 * tevrix_create_ovra96_modules, else 3). 0x8004 when the reader refuses the
 * request with refusal code 4 (refusal code 1 gives 5, 2 and 3 give 7).
 * Default limits. */
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_get_modules(uint32_t handle, tevrix_ovra96_modules_t *modules);
/* Sends the module read of tevrix_ovra96_get_modules and drops its answer;
 * it does not start a module setup on the reader. Default limits. */
TEVRIX_EXPORT tevrix_error_code tevrix_ovra96_setup_modules(uint32_t handle);
/* Calibrates the single-sample reader at the wavelength: switches the
 * reader's automatic mode on, calibrates, switches it off and reads its
 * status. A calibration the reader refuses leaves its automatic mode on.
 *   3  the wavelength is not among the device's offered wavelengths (also
 *      before tevrix_ovrasolo_get_available_wavelength)
 *   7  after the calibration the reader reports itself not initialised, or
 *      an error */
TEVRIX_EXPORT tevrix_error_code tevrix_ovrasolo_initialize_measurement(uint32_t handle, uint16_t wavelength);
/* Measures one sample at the wavelength (not checked: the reader decides)
 * and writes its optical density, -log10((signal / signal zero) /
 * (reference / reference zero)) from the reader's four readings; 5.0 when
 * signal / signal zero is below 1e-5, NaN when a divisor reads 0. Reads the
 * initialised state first and answers its code when that read fails; a
 * reader that reports itself not initialised is measured all the same.
 *   3  value null */
TEVRIX_EXPORT tevrix_error_code tevrix_ovrasolo_measure(uint32_t handle, uint16_t wavelength, float *value);

/* ---- Luminescence and fluorescence -------------------------------------
 * Measurements run one at a time per device and write result on success
 * only. Each waits for the reader's answer up to 30 s + 480 x the
 * integration time (96 wells) or 30 s + 1920 x the integration time (384
 * wells); see Blocking for the retries.
 *   3  config or result null; a custom integration time out of range (see
 *      tevrix_integration_time)
 *   7  the reader refused the measurement, or its answer failed a check (see
 *      Measurements): its pages stayed out of order; a luminescence answer
 *      names another integration time than configured */

TEVRIX_EXPORT tevrix_error_code tevrix_dorv96_measure(uint32_t handle, const tevrix_dorv96_measurement_config_t *config,
                                                      tevrix_dorv96_measurement_result_t *result);
TEVRIX_EXPORT tevrix_error_code tevrix_dorv384_measure(uint32_t handle,
                                                       const tevrix_dorv384_measurement_config_t *config,
                                                       tevrix_dorv384_measurement_result_t *result);
/* Reads the reader's filter sets into the record (from
 * tevrix_create_sivo96_filter_sets, else 3) and makes their indices the
 * device's filter sets, the list tevrix_sivo96_measure checks against.
 * Waits up to 80 s for the answer. */
TEVRIX_EXPORT tevrix_error_code tevrix_sivo96_get_available_filter_sets(uint32_t handle,
                                                                        tevrix_sivo96_filter_sets_t *filter_sets);
/* Measures the selected wells through one filter set. The answer's
 * integration time is not compared with the configured one.
 *   3  also: filter_set_index not among the device's filter sets (also
 *      before they were read), or no well selected
 *   7  also: no page of the answer belongs to the configured filter set */
TEVRIX_EXPORT tevrix_error_code tevrix_sivo96_measure(uint32_t handle, const tevrix_sivo96_measurement_config_t *config,
                                                      tevrix_sivo96_measurement_result_t *result);

/* ---- Firmware update -------------------------------------------------
 * package_path: NUL-terminated path of an update package (a zip archive).
 * It is opened once, without waiting, when the update begins, and every read
 * of the update goes to what was opened then: whatever is put at the path
 * meanwhile changes nothing. Checks the package against the reader (its
 * reference number, chip, versions) before anything is written, then writes
 * what is newer: through the reader's bootloader, or, on a reader that lists
 * flash slots, into its dormant slot (wireless-module images are written
 * only the first way). Blocks for the whole update, reboots and reconnects
 * included, with no overall limit: minutes for a main image. Each restart of
 * the reader waits up to about 22 s for it to come back; waits for its boot
 * ask its status once a second, up to 30 times; image blocks wait up to 20 s
 * for their answers; success is answered 0.2 s after the check that follows
 * the last restart (see below). A 96-well absorbance reader's restarts into
 * and out of its bootloader take turns with those of this program's other
 * handles (and with the restart of such a reader that an open found in its
 * bootloader): a restart holds the turn from before it asks the reader to
 * restart until its search has found the reader and the reader's start-up
 * is over, or has given up. One
 * that finds the turn held waits before it begins, for each such restart
 * that gets the turn before it, in no set order: about 22 s for each
 * (measured: 21.5 s behind a restart whose reader never came back, 21.7 s
 * behind one whose reader came back at the end of its search, 43 s behind
 * two whose readers never came back), more when a reader found at the end
 * of its search is slow to answer its start-up, and up to about 30 s when
 * a reader does not answer the restart's request at all (see Blocking). So
 * an update beside others waits for theirs. An update never cuts short a
 * measurement or calibration on its handle, nor holds up calls behind one,
 * on any kind of reader and either way. Each of its restarts, and each of
 * its steps that keeps the reader's other requests waiting until its own is
 * answered (the erase of the dormant slot, the opening request of an image
 * transfer), begins once the measurement or calibration in flight has its
 * answer (and its result), however long that takes (up to the measurement's
 * own data limit with the retries of Blocking); value reads go on meanwhile
 * (beside the 96-well plate too, unless it holds the reader, see
 * Absorbance). A measurement called while such a step runs waits until the
 * step's request is answered; the measurements still waiting behind the one
 * in flight when a restart begins answer TEVRIX_ERROR_NOT_CONNECTED then.
 * From the moment a restart begins until the reader is back (found again,
 * and its start-up over), also while it waits for its turn, calls on its
 * handle answer TEVRIX_ERROR_NOT_CONNECTED at once and tevrix_device_open
 * answers false; the restart goes on when the turn comes. A package whose
 * images the reader already runs writes nothing (the bootloader way still
 * restarts the reader twice); a reader found in its bootloader runs no main
 * image, so it gets the first main image the package lists for its chip,
 * whatever version it reports. The update answers 0 only when the
 * reader the handle holds at the end runs the package's images: after the
 * last restart (through the bootloader, once the reader reports its boot
 * done or its 30 status requests are answered without it) the update asks
 * the reader its versions and compares them with those of the images it
 * wrote and, for a part it wrote nothing to, with those the reader ran when
 * the update began; a development build of a version counts as that
 * version, and into a dormant slot only the main image counts (the
 * wireless module is not written that way). Otherwise it answers 0x203,
 * also when that read fails; a reader that did not list its versions when
 * the update began is not asked. A failure leaves the reader where the
 * failed step left it, and nothing is written after it: a
 * reader that stays in its application when restarted into its bootloader
 * gets no image; one that fails in its bootloader stays there
 * (tevrix_get_device_status answers TEVRIX_DEVICE_STATE_BOOTLOADER), and the
 * same update run again from there completes. After each restart the update
 * goes on only with the handle's own reader, of its kind and in the program
 * the step needs: first the one showing the serial number the reader the
 * handle took last showed when taken (at first the one it was opened
 * with), wherever it comes back; else the one showing the serial number it
 * was opened with, unless a reader showing that one was on the bus when the
 * restart began (then another reader); or, when neither is back after about
 * 5 s of searching, the one reader showing another serial number that was
 * not on the bus when the restart began (a reader may show another one after
 * a restart; two such readers answer 0x204). The search begins after the
 * restart's own waits, so those 5 s end about 6.5 s after the reader
 * acknowledged the restart. No other reader on the bus when the restart
 * began is taken, nor is a reader another handle of this program holds, and
 * of two handles searching at once only one takes a reader new to both.
 * Every reader a handle took (the one it was opened with, and each one its
 * searches took, which may be another reader than the one it had: nothing
 * tells) stays that handle's, by its node and by the serial number it
 * showed when taken, across every restart after, at whatever node it comes
 * back, until the handle is freed, also when the reader was unplugged,
 * unless the handle lets them go first, all at once: a search of the
 * handle that ends without a reader (see below), a request given up, or a
 * failed start-up after a restart (the device has then lost its reader).
 * So no other handle writes into a reader this handle may have written
 * into. A reader let go is free for other handles' searches, and for opens
 * unless it is the one the handle was opened with (see 0x104 under
 * tevrix_open_device). A reader of another kind found
 * meanwhile is let go untouched (nothing written to it beyond the start-up's
 * reads) and the search goes on without it, up to its end about 20 s after
 * it began. A 96-well absorbance reader's bootloader shows no serial number.
 * Entering it, the reader is known only as the one such bootloader that
 * was not on the bus when the restart began. Leaving it (the end of an
 * update through it, or the open of a reader found there), the reader is
 * found again in its application, by its serial number or as the one new
 * reader showing one, or, when its bootloader did not restart, as that
 * bootloader where it stayed, as long as every look at the bus (one each
 * 0.2 s) since the restart began found it there; never as a bootloader
 * that a look saw arrive.
 * What the library cannot tell apart, so update readers of one kind from one
 * program at a time (within one program the library has these restarts take
 * turns itself, and none of its readers is taken for another while their
 * restarts run, but for the last item):
 * - Another program's 96-well absorbance reader entering or leaving its
 *   bootloader while this one's restart is under way looks the same: two
 *   new bootloaders answer 0x204, one alone may be taken for this reader.
 * - On Linux a reader's USB node goes to the next device that arrives once
 *   the reader left: a 96-well absorbance bootloader that arrives at the
 *   node this reader's bootloader left, within the 0.2 s between two looks
 *   (another program's, or one plugged in or restarting on its own), is
 *   taken for this reader's bootloader that stayed. The update then goes
 *   on with that reader, and the handle holds it afterwards; an open
 *   answers 0 with it.
 * - A reader whose restart gave up (its update answered 0x203, the reader
 *   away past the search) is one restarting on its own when it comes back
 *   later: another handle's restart may take it as above, or an open of a
 *   96-well absorbance reader found in its bootloader may open it, while
 *   the handle that gave up on it still exists.
 * - Another program's reader of the same kind that restarts just as this
 *   one's restart begins is not on the bus then and counts as new: if this
 *   reader stays away past those 5 s, the search may take the other one.
 * - The kind check after each restart tells readers of different kinds
 *   apart, never two readers of one kind.
 * - On the identity the single-sample reader shares, the kind check cannot
 *   tell a 384-well luminescence reader from a single-sample reader (the
 *   384-well reader shows as either, in its application and its
 *   bootloader).
 * - A reader that comes back from a restart showing another serial number
 *   (a bootloader that shows one of its own) at another node than the one
 *   it left is, to another handle of this program whose restart runs at the
 *   same time and whose reader stays away, the one reader new since that
 *   restart began: that handle's search may take it once it has waited its
 *   5 s. This handle's update then answers 0x203, and the other's goes on
 *   with this reader (writing its own image into it) or answers 0x203 too;
 *   no image is written twice, and no two handles hold the reader at once.
 *   1      package_path null (checked right after the handle)
 *   0x203  another update of this device is running (checked next, before
 *          the two below, also while that update restarts the reader)
 *   5      the reader offers no update (tevrix_device_update_supported)
 *   2      the device has lost its reader
 *   0x201  nothing is at package_path, or it names a FIFO, a socket or a
 *          device (these answered at once); or an image file the package
 *          names is missing, empty or damaged: its data fail the zip's own
 *          checksum, or the package ends within it
 *   0x202  package_path names a directory, no readable manifest, the
 *          reader's reference number is not among the package's, no image
 *          for the reader's chip, an image whose checksum differs from the
 *          one the manifest gives, a chosen image file of more than
 *          64 MiB, 67108864 bytes, images chosen to be written (the main
 *          image and the wireless-module files, counted together) of more
 *          than 256 MiB, 268435456 bytes (the library holds them whole in
 *          memory before it writes), or (the bootloader way only) a
 *          wireless-module file whose region would run past the end of the
 *          32-bit address space
 *   0x203  writing, restarting or reconnecting failed, a request to the
 *          reader failed, the reader does not run its application after
 *          the final restarts (tevrix_get_device_status then answers
 *          TEVRIX_DEVICE_STATE_BOOTLOADER), the reader the handle holds at
 *          the end does not run the package's images (see above), or
 *          another update of this device is running
 *   0x204  after a restart more than one attached reader could be this one;
 *          the library does not guess and writes to none of them */
TEVRIX_EXPORT tevrix_error_code tevrix_update_device(uint32_t handle, const char *package_path);
/* As tevrix_update_device, and the wireless module is reset when the package
 * holds its images: its flash (as far as the package gives its size, 16 MiB
 * when it gives none) is erased and the images are written again even when
 * current. A reader that lists flash slots gets no wireless-module images,
 * so there it does what tevrix_update_device does. */
TEVRIX_EXPORT tevrix_error_code tevrix_factory_reset_and_update_device(uint32_t handle, const char *package_path);

/* ---- Records owned by the library --------------------------------------
 * Each create function writes a fresh, zero-filled record through its
 * argument: 3 when the argument is null, 4 out of memory, 1 anything else,
 * and nothing written then. The matching free function gives it back,
 * with the arrays and texts it points to (see Lifetimes above). Records are
 * not tied to a device. */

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
/* The record holds count wavelengths of 0 for the caller to fill; the array
 * stays valid until the record is freed. */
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
/* Three empty texts (valid pointers) and type 0. */
TEVRIX_EXPORT tevrix_error_code tevrix_create_device_information(tevrix_device_info_t **info);
TEVRIX_EXPORT void tevrix_free_device_information(tevrix_device_info_t *info);

#ifdef __cplusplus
}
#endif

#undef TEVRIX_ENUM_BASE

#endif /* TEVRIX_DEVICE_LIBRARY_H */
