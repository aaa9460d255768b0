/*
 * Drives a reader with blocking hidapi calls on the caller's thread. Reports are built in a
 * 64-byte buffer, stamped with their ids and written; readUntil() then discards input until the
 * awaited report turns up. The image transfer opens with one full exchange and then keeps a
 * sliding window of unacknowledged blocks. The first failed call ends either function with -1, and
 * nothing is retried.
 */
#include "rawexchange.h"

#include <string.h>

enum {
    kReportSize = 64,
    kAck = 0x20,
    kBulkData = 0x30,
    kFlashStart = 0x110,
    kBlockBytes = 48,
    kHostRequester = 0x4000,
    kWaitMs = 1000
};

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
        /* A timeout, an error and a short report all fail here. The wait applies to each read, so
           a report that does not match starts it afresh. */
        if (hid_read_timeout(device, in, sizeof in, kWaitMs) != kReportSize) {
            return -1;
        }
        if (readId(in, 0) == id && (acked == 0 || readId(in, 2) == acked)) {
            return 0;
        }
    }
}

static void putLe(unsigned char *report, int offset, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        report[offset + i] = (unsigned char)(value >> (8 * i));
    }
}

/* A 65-byte write: report id 0, then the report. */
static int writeReport(hid_device *device, const unsigned char *report)
{
    unsigned char out[kReportSize + 1];
    out[0] = 0;
    memcpy(out + 1, report, kReportSize);
    return hid_write(device, out, sizeof out) == (int)sizeof out ? 0 : -1;
}

static void stamp(unsigned char *report, uint16_t report_id, uint8_t request_no, uint8_t message_no)
{
    putLe(report, 0, report_id, 2);
    /* Bit 14 marks the host, bits 7 to 13 hold the request number and bits 0 to 6 the message
       number: request 1, message 1 gives 0x4081. */
    putLe(report, 62, (uint32_t)(kHostRequester | ((request_no & 0x7F) << 7) | (message_no & 0x7F)), 2);
}

int tvx_raw_exchange(hid_device *device, uint16_t report_id, uint8_t request_no)
{
    unsigned char report[kReportSize];
    memset(report, 0, sizeof report);
    stamp(report, report_id, request_no, 0);
    if (writeReport(device, report) != 0 || readUntil(device, kAck, report_id) != 0) {
        return -1;
    }
    /* The acknowledgement must come first: a reply arriving before it would already have been
       dropped by the wait above. */
    return readUntil(device, report_id, 0);
}

int tvx_raw_main_image(hid_device *device, uint32_t blocks, uint32_t window)
{
    if (tvx_raw_exchange(device, kFlashStart, 1) != 0) {
        return -1;
    }
    unsigned char report[kReportSize];
    uint32_t sent = 0;
    uint32_t acknowledged = 0;
    while (acknowledged < blocks) {
        /* window must be at least 1, or nothing is sent and the read below waits in vain. sent
           never falls behind acknowledged, so the unsigned difference cannot wrap. */
        while (sent < blocks && sent - acknowledged < window) {
            memset(report, 0, sizeof report);
            /* Message numbers run from 1 to 126 and start over: block 125 gets 126, block 126 gets
               1. The start request used 0. */
            stamp(report, kBulkData, 1, (uint8_t)(1 + sent % 126));
            putLe(report, 2, sent * kBlockBytes, 4);
            putLe(report, 6, blocks * kBlockBytes, 4);
            memset(report + 10, 0x5A, kBlockBytes);
            if (writeReport(device, report) != 0) {
                return -1;
            }
            ++sent;
        }
        /* Acknowledgements are counted, not matched to blocks; each one frees a single place in
           the window. */
        if (readUntil(device, kAck, kBulkData) != 0) {
            return -1;
        }
        ++acknowledged;
    }
    return 0;
}
