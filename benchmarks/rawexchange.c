#include "rawexchange.h"

#include <string.h>

enum { kReportSize = 64, kAck = 0x20, kHostRequester = 0x4000, kWaitMs = 1000 };

static uint16_t readId(const unsigned char *report, int offset)
{
    return (uint16_t)(report[offset] | (report[offset + 1] << 8));
}

/* Reads reports until one of the id arrives whose bytes 2-3 are `acked`
   (any when acked is 0). */
static int readUntil(hid_device *device, uint16_t id, uint16_t acked)
{
    unsigned char in[kReportSize];
    for (;;) {
        if (hid_read_timeout(device, in, sizeof in, kWaitMs) != kReportSize) {
            return -1;
        }
        if (readId(in, 0) == id && (acked == 0 || readId(in, 2) == acked)) {
            return 0;
        }
    }
}

int tvx_raw_exchange(hid_device *device, uint16_t report_id, uint8_t request_no)
{
    unsigned char out[kReportSize + 1];
    memset(out, 0, sizeof out);
    const uint16_t info = (uint16_t)(kHostRequester | ((request_no & 0x7F) << 7));
    out[1] = (unsigned char)(report_id & 0xFF);
    out[2] = (unsigned char)(report_id >> 8);
    out[1 + 62] = (unsigned char)(info & 0xFF);
    out[1 + 63] = (unsigned char)(info >> 8);
    if (hid_write(device, out, sizeof out) != (int)sizeof out) {
        return -1;
    }
    if (readUntil(device, kAck, report_id) != 0) {
        return -1;
    }
    return readUntil(device, report_id, 0);
}
