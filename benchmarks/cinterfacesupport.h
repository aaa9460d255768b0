#pragma once

// Readers of the hidapi double opened through the library that ships, for
// the benchmarks and the idle-cost tool that see only the C interface.

#include <hidapi.h>

#include <cstdint>
#include <string>

#include "fakehid.h"
#include "tevrixdevicelibrary.h"

namespace tvx::bench {

// Attaches a reader of the kind under the serial number (paced like a
// full-speed link or answering at once) and opens it through the library;
// handle 0 when it does not open. The reader's firmware forgets what it
// was sent, so a long run does not grow the double.
inline uint32_t openThroughLibrary(const char *kind, const std::string &serial, bool paced, int *readerOut = nullptr)
{
    const int reader = tvx_fakehid_attach(kind, serial.c_str());
    tvx_fakehid_pace(reader, paced);
    tvx_fakehid_forget_received(reader, true);
    if (readerOut != nullptr) {
        *readerOut = reader;
    }
    tevrix_device_t *devices = nullptr;
    int count = 0;
    tevrix_available_devices(&devices, &count);
    uint32_t handle = 0;
    for (int i = 0; i < count; ++i) {
        if (serial == devices[i].serial_number && tevrix_open_device(&devices[i], &handle) != TEVRIX_ERROR_NONE) {
            handle = 0;
        }
    }
    tevrix_free_available_devices();
    return handle;
}

// The same reader kind opened with hidapi alone, as a minimal host program
// would; nullptr when it does not open.
inline hid_device *openThroughHidapi(const char *kind, const std::wstring &serial, bool paced)
{
    const std::string narrow(serial.begin(), serial.end());
    const int reader = tvx_fakehid_attach(kind, narrow.c_str());
    tvx_fakehid_pace(reader, paced);
    tvx_fakehid_forget_received(reader, true);
    uint16_t vid = 0;
    uint16_t pid = 0;
    tvx_fakehid_identity(reader, &vid, &pid);
    return hid_open(vid, pid, serial.c_str());
}

// "prefix" and the number, built without operator+ (GCC 12 warns falsely
// on the inlined copy at -O3).
inline std::string numbered(const char *prefix, int number)
{
    std::string text(prefix);
    text.append(std::to_string(number));
    return text;
}

} // namespace tvx::bench
