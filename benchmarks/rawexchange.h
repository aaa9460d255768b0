/*
 * One request/acknowledgement/reply exchange as a minimal host program would
 * do it with hidapi alone: what the library's calls are measured against.
 */
#ifndef TVX_RAWEXCHANGE_H
#define TVX_RAWEXCHANGE_H

#include <hidapi.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes a request of the report id with an empty payload and the host's
   request number, reads until the reader acknowledges it, then until its
   reply (same report id) is in. 0 on success, -1 when a call fails or no
   answer comes within a second. */
int tvx_raw_exchange(hid_device *device, uint16_t report_id, uint8_t request_no);

/* A main-image transfer as a minimal host program would do it against a
   reader in its bootloader: the start request (0x110) and its answers, then
   `blocks` bulk-data reports (0x30) of 48 bytes, at most `window` of them
   awaiting their acknowledgement at a time (1: stop-and-wait). 0 on
   success, -1 when a call fails or an answer does not come. */
int tvx_raw_main_image(hid_device *device, uint32_t blocks, uint32_t window);

#ifdef __cplusplus
}
#endif

#endif
