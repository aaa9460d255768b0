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

#ifdef __cplusplus
}
#endif

#endif
