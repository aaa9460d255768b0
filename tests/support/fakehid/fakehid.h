/*
 * Control interface of the hidapi test double.
 *
 * The double is a shared library named libhidapi-hidraw.so.0 that implements
 * the hidapi functions the library calls and plays virtual readers behind
 * them. Programs reach it by linking it ahead of everything else (the test
 * programs) or through LD_LIBRARY_PATH (host programs, ctypes). These
 * functions attach readers, set what they report and script faults; every
 * one takes the double's lock and may be called from any thread.
 *
 * Readers are named by the number tvx_fakehid_attach returns (from 1 on,
 * never reused until tvx_fakehid_reset). Functions taking a reader return
 * false (or 0) for a number that names none. hid_enumerate lists each reader
 * under a path as Linux's hidraw backend names it, /dev/hidrawN: a reader
 * arriving on the bus (attached, back from a restart, plugged in again)
 * takes the lowest N no reader on the bus holds, and keeps it while it stays
 * (one that left keeps N taken until every handle opened on it is closed);
 * hid_open_path opens whichever reader holds the node now.
 *
 * TVX_FAKEHID_READERS="kind:serial,kind:serial" attaches healthy readers
 * when the double is loaded; kind is one of ovra96, ovrasolo, dorv96,
 * dorv384, sivo96. "kind:serial:ab" attaches one whose application runs
 * from one of two flash slots and lists them; "kind:serial:noaccess" one
 * whose node the user may not open (tvx_fakehid_deny_access).
 *
 * Every reader reports the versions of what it runs: once it starts after a
 * main image was written (by its bootloader, or into a flash slot that then
 * runs), the main image's version that the update packages of
 * tvx_make_update_package bring (sys and stm, a release build: stm dev 0),
 * unless tvx_fakehid_set_versions_after_main_image says otherwise; once it
 * starts after wireless-module images were written, the wireless-module
 * version those packages bring (esp dev 0).
 *
 * Every reader answers as one on a lab bench does: room temperature and
 * humidity, an uptime that began one to nine hours before it was attached
 * (and begins again when its firmware restarts), a label that carries its
 * serial number (made of letters, digits and underscores, it reads back
 * whole) and its reference number, the absorbance readers four wavelengths
 * (the 96-well one an optical module for each), the fluorescence reader two
 * filter sets, and plates as a bench assay gives them (the *_value functions
 * below).
 */
#ifndef TVX_FAKEHID_H
#define TVX_FAKEHID_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TVX_FAKEHID_MODE_APPLICATION 0
#define TVX_FAKEHID_MODE_BOOTLOADER 1

/* ---- Readers on the bus ---- */

/* Attaches a reader of the kind in its application; 0 for an unknown kind. */
int tvx_fakehid_attach(const char *kind, const char *serial);
/* The same in the given mode. */
int tvx_fakehid_attach_mode(const char *kind, const char *serial, int mode);
/* The same under a fixed USB identity in every mode. */
int tvx_fakehid_attach_as(const char *kind, const char *serial, uint16_t vid, uint16_t pid);
/* Unplugs the reader: open handles fail, enumeration no longer lists it. */
bool tvx_fakehid_detach(int reader);
/* Detaches every reader and clears every knob, counter and record. */
void tvx_fakehid_reset(void);
/* The serial number hidapi reports, as wide text (NULL: none); the
   firmware's own serial number stays. */
bool tvx_fakehid_set_wide_serial(int reader, const wchar_t *serial);
/* The serial number hidapi reports while the reader runs the mode
   (TVX_FAKEHID_MODE_*; NULL: none), as a reader whose bootloader shows
   another serial number than its application; tvx_fakehid_set_wide_serial
   and a reboot plan's serial number come first. */
bool tvx_fakehid_set_serial_in_mode(int reader, int mode, const char *serial);
/* The numbers of the readers attached (present or away during a reboot),
   in order of attachment; returns how many there are. */
size_t tvx_fakehid_readers(int *readers, size_t capacity);
/* True while the reader is on the bus. */
bool tvx_fakehid_present(int reader);
/* TVX_FAKEHID_MODE_*, or -1. */
int tvx_fakehid_mode(int reader);
/* The identity the reader shows now. */
bool tvx_fakehid_identity(int reader, uint16_t *vid, uint16_t *pid);

/* The reader's application runs from one of two flash slots (the first at
   first) and lists them; its firmware restarts. */
bool tvx_fakehid_set_flash_slots(int reader, bool flash_slots);
/* The index of the application slot the reader runs from, or -1. */
int tvx_fakehid_running_slot(int reader);
/* The size in bytes of one flash slot of a reader with flash slots (each
   is 64 KiB at first); false for a reader without slots or no such slot. */
bool tvx_fakehid_set_slot_size(int reader, uint8_t slot, uint32_t size);

/* ---- Reboots ----
   A reader's firmware reboots on report 0x100 (or any firmware step that
   restarts it): it leaves the bus after leave_after_ms, but not before the
   host has read what it sent until then (at most 2 s later), and returns
   return_after_ms after leaving in its other mode, unless the plan says
   otherwise.
   A reader whose flash slot was prepared for the reboot returns in its
   application, running from that slot. */
typedef enum tvx_fakehid_return {
    TVX_FAKEHID_RETURNS = 0,         /* comes back once */
    TVX_FAKEHID_NEVER_RETURNS = 1,   /* stays away */
    TVX_FAKEHID_RETURNS_TWICE = 2,   /* comes back as two entries of one identity */
    TVX_FAKEHID_RETURNS_WHEN_TOLD = 3 /* comes back once, when tvx_fakehid_return_now says so */
} tvx_fakehid_return;

typedef struct tvx_fakehid_reboot_plan {
    uint32_t leave_after_ms;
    uint32_t return_after_ms;
    tvx_fakehid_return returns;
    /* Both non-zero: the reader returns under this identity. */
    uint16_t vid;
    uint16_t pid;
    /* Not NULL: the reader returns with this serial number. */
    const char *serial;
} tvx_fakehid_reboot_plan;

/* Applies to every later reboot of the reader; a NULL plan restores the
   default (leave after 20 ms, return 100 ms later). */
bool tvx_fakehid_set_reboot_plan(int reader, const tvx_fakehid_reboot_plan *plan);
/* The reader reboots now, as if its firmware restarted. */
bool tvx_fakehid_reboot(int reader);
/* A reader away in a reboot (it left the bus; not one unplugged) comes back
   now, as its plan says, whenever its plan would bring it back; false when
   it is not away in a reboot. */
bool tvx_fakehid_return_now(int reader);
/* How often the reader rebooted. */
uint32_t tvx_fakehid_reboots(int reader);

/* ---- What the readers report ---- */
/* The uptime stays at the value given from now on. */
bool tvx_fakehid_set_status(int reader, uint8_t initialized, uint8_t slot, uint8_t error, uint32_t uptime,
                            uint8_t measuring, uint8_t boot_done);
/* sys, stm, stm dev, esp, esp dev, stm boot. */
bool tvx_fakehid_set_versions(int reader, const uint32_t versions[6]);
/* What the reader reports once it starts after the next main image was
   written, all six versions; NULL: the package's main image (see above). */
bool tvx_fakehid_set_versions_after_main_image(int reader, const uint32_t versions[6]);
/* The wireless module's version once the reader starts after wireless-module
   images were written (the one tvx_make_update_package's packages bring
   unless set). */
bool tvx_fakehid_set_module_version_after_image(int reader, uint32_t version);
bool tvx_fakehid_set_chip_name(int reader, const char *name);
/* Raw environment words as sent: hundredths of a degree (signed),
   thousandths of a percent of humidity (the 16 bits unsigned: a humidity
   above 32.767 % is passed here as its two's-complement int16), the
   acceleration along x, y and z (signed). */
bool tvx_fakehid_set_environment(int reader, const int16_t values[5]);
bool tvx_fakehid_set_wavelengths(int reader, const int16_t *wavelengths, size_t count);
bool tvx_fakehid_add_module(int reader, uint8_t slot, const char *ref_number, const char *serial_number,
                            const char *production_date, uint16_t wavelength, int16_t fwhm, uint8_t ampacity);
/* The reader has no module fitted. */
bool tvx_fakehid_clear_modules(int reader);
bool tvx_fakehid_add_filter_set(int reader, uint8_t index, uint16_t exc0, uint16_t exc1, uint16_t meas0,
                                uint16_t meas1);
bool tvx_fakehid_set_plates(int reader, size_t plates);
/* Data fields of the current mode. */
bool tvx_fakehid_set_field_text(int reader, uint16_t field, const char *text);
bool tvx_fakehid_set_field_number(int reader, uint16_t field, uint32_t value);
bool tvx_fakehid_remove_field(int reader, uint16_t field);
/* The report list and protocol version of the current mode. */
bool tvx_fakehid_set_supported_reports(int reader, const uint16_t *ids, size_t count);
/* The report leaves the list of the current mode. */
bool tvx_fakehid_drop_supported_report(int reader, uint16_t report_id);
bool tvx_fakehid_set_api_version(int reader, uint32_t version);
/* The protocol version of a mode (TVX_FAKEHID_MODE_*), whichever runs now. */
bool tvx_fakehid_set_api_version_in_mode(int reader, int mode, uint32_t version);

/* A data field of the current mode holding a flag. */
bool tvx_fakehid_set_field_flag(int reader, uint16_t field, bool value);

/* ---- Answers, until the firmware restarts ---- */
/* The next `times` requests of the report are refused with the code (1 to 4). */
bool tvx_fakehid_nack(int reader, uint16_t report_id, uint16_t code, int times);
/* The same from the next time the firmware starts in the mode
   (TVX_FAKEHID_MODE_*), until that firmware restarts. */
bool tvx_fakehid_nack_at_next_start(int reader, int mode, uint16_t report_id, uint16_t code, int times);
/* The replies (not the acknowledgement) to the next `times` requests of the
   report are kept back until released: a reader that answers late. */
bool tvx_fakehid_hold_replies(int reader, uint16_t report_id, int times);
/* Sends every reply kept back so far. */
bool tvx_fakehid_release_held_replies(int reader);

typedef struct tvx_fakehid_measurement_faults {
    /* Bit 3 of the measurement pages' flags, the luminescence result flag. */
    bool result_flag;
    /* 96-well absorbance: the first page reports completion without data. */
    bool finished_without_data;
    /* Fluorescence: the filter set every page names in place of the one
       measured; -1 the one measured. */
    int reported_filter_set;
} tvx_fakehid_measurement_faults;

/* Faults of the reader's measurement (the 384-well one on that reader). */
bool tvx_fakehid_set_measurement_faults(int reader, const tvx_fakehid_measurement_faults *faults);
/* The single-sample reader's final reading until its firmware restarts, raw
   counts: signal and reference, then both through air (false for another
   kind). */
bool tvx_fakehid_set_sample_reading(int reader, int32_t sig, int32_t ref, int32_t sig0, int32_t ref0);
/* What a reader measures in a well of a final plate (wells numbered on
   across plates): the optical density at a signal wavelength, the
   luminescence over an integration time in microseconds on a plate of 96 or
   384 wells, the fluorescence under a filter set over an integration time
   in milliseconds. */
float tvx_fakehid_absorbance_value(size_t well, int wavelength);
float tvx_fakehid_luminescence_value(size_t well, size_t wells_per_plate, uint32_t integration_us);
float tvx_fakehid_fluorescence_value(size_t well, uint32_t filter_set, uint32_t integration_ms);

/* ---- Faults ---- */
/* The nth write from now (1: the next) fails; the reader stays. */
bool tvx_fakehid_fail_write(int reader, uint32_t nth);
/* The next read fails; the reader stays. */
bool tvx_fakehid_fail_read(int reader);
/* The next `times` opens of the reader fail. */
bool tvx_fakehid_fail_open(int reader, uint32_t times);
/* The user may not open the reader's node (no udev rule gives it to them,
   or they are not the user at the local seat): enumeration lists it as
   ever, and every open fails as Linux refuses it (Permission denied) until
   access is given back. */
bool tvx_fakehid_deny_access(int reader, bool denied);
/* The next read returns only the first 32 bytes it could: the reports that
   follow arrive split over reads. */
bool tvx_fakehid_short_read(int reader);
/* Stalled: the reader stays attached, takes writes and answers nothing. */
bool tvx_fakehid_stall(int reader, bool stalled);
/* The next write blocks this long before the reader takes it. */
bool tvx_fakehid_block_write(int reader, uint32_t ms);
/* True while a write to the reader is blocked (tvx_fakehid_block_write). */
bool tvx_fakehid_write_blocked(int reader);
/* A write blocked now goes on at once. */
bool tvx_fakehid_unblock_write(int reader);
/* The reader drops off the bus for good when the host writes report
   report_id for the nth time from now: before the reader takes it (the
   write fails) or after (the write succeeds). */
bool tvx_fakehid_unplug_on_report(int reader, uint16_t report_id, uint32_t nth, bool after_taking);
/* The same, counting only the writes of report_id whose byte at byte_offset
   (of the 64-byte report, its id first) is value: a report found by what it
   says rather than by how many of its kind went before. */
bool tvx_fakehid_unplug_on_report_byte(int reader, uint16_t report_id, uint32_t byte_offset, uint8_t value,
                                       uint32_t nth, bool after_taking);
/* True while an unplug armed by either call above still waits for its
   report. */
bool tvx_fakehid_unplug_armed(int reader);
/* A reader that tvx_fakehid_unplug_on_report pulls off the bus comes back
   ms later, as after a power cycle: its firmware restarts in the program it
   ran (in its application when a flash slot was prepared for the next
   start), a reboot it had begun is lost. 0, the default: it stays away. */
bool tvx_fakehid_replug_after(int reader, uint32_t ms);
/* A reader that was unplugged or detached is plugged in again now, its power
   cycled as above. */
bool tvx_fakehid_replug(int reader);
/* One report per 1 ms frame in each direction, as on a full-speed bus. */
bool tvx_fakehid_pace(int reader, bool paced);
/* The reader's firmware keeps no record of the reports the host wrote (it
   keeps every one by default, which grows without end over a long run); the
   double's own traffic list stays as it is. */
bool tvx_fakehid_forget_received(int reader, bool forget);
/* The next `times` calls of hid_init fail. */
void tvx_fakehid_fail_init(uint32_t times);
/* hid_error gives NULL instead of a text, as old hidapi versions did. */
void tvx_fakehid_error_text_null(bool null_text);

/* ---- What the readers hold ---- */
/* The last main image the reader's bootloader took, across restarts: copies
   at most capacity bytes into buffer (may be NULL) and returns its size. */
size_t tvx_fakehid_main_image(int reader, uint8_t *buffer, size_t capacity);

/* ---- Traffic, the newest TVX_FAKEHID_TRAFFIC_KEPT reports per reader ---- */
#define TVX_FAKEHID_TRAFFIC_KEPT 4096

typedef struct tvx_fakehid_packet {
    int64_t at_ns;      /* steady clock */
    uint8_t to_device;  /* 1: written by the host, 0: sent by the reader */
    uint8_t report[64]; /* the report without the USB report id byte */
} tvx_fakehid_packet;

size_t tvx_fakehid_traffic_count(int reader);
bool tvx_fakehid_traffic_at(int reader, size_t index, tvx_fakehid_packet *packet);
/* Reports no longer kept. */
uint64_t tvx_fakehid_traffic_dropped(int reader);
bool tvx_fakehid_clear_traffic(int reader);
/* Reports of the id the host wrote to the reader, among those kept. */
size_t tvx_fakehid_written(int reader, uint16_t report_id);
/* How many enumerations have listed the reader. */
size_t tvx_fakehid_times_listed(int reader);
/* The most handles that were open on the reader at one time. */
size_t tvx_fakehid_handles_at_most(int reader);
/* How many handles were opened on the reader. */
size_t tvx_fakehid_times_opened(int reader);

/* ---- What the double served ---- */
typedef struct tvx_fakehid_stats {
    uint64_t calls; /* every hidapi call served */
    uint64_t inits;
    uint64_t enumerations;
    uint64_t opens;
    uint64_t reads;
    uint64_t writes;
    uint64_t closes;
    uint64_t open_handles;
    /* Misuse: none of these may move. */
    uint64_t double_closes;
    uint64_t use_after_close;
    uint64_t concurrent_use;  /* two threads inside calls on one handle */
    uint64_t bad_writes;      /* not 65 bytes, or byte 0 not report id 0 */
    uint64_t unknown_handles; /* a handle or list the double never gave out */
} tvx_fakehid_stats;

void tvx_fakehid_get_stats(tvx_fakehid_stats *stats);
/* The sum of the misuse counters. */
uint64_t tvx_fakehid_misuse(void);

#ifdef __cplusplus
}
#endif

#endif
