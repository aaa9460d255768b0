#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

class BootloaderFlashPrivate;

// Writes the main firmware image while the device runs its bootloader: the
// image as a firmware blob of 48-byte blocks, announced by report 0x110, sent
// as bulk-data reports and confirmed by the checksum the device reports for
// what it received (report 0x120). A device that lists 0x110 and 0x120 runs
// its bootloader.
//
// Threads: `flash` from any thread (the update flow calls it on the protocol
// thread); it builds the blob there and then runs on the protocol thread,
// where the progress and result callbacks are called.
class BootloaderFlash : public RequestReport {
public:
    static constexpr char INTERFACE[] = "BootloaderFlash";

    // (blocks done, blocks in total).
    using ProgressCallback = std::function<void(uint32_t, uint32_t)>;

    explicit BootloaderFlash(ProtocolHandler &handler);
    ~BootloaderFlash() override;

    // One result: Success with the reported checksum (unsigned int) once every
    // block is acknowledged and the checksum matches; otherwise the first
    // failure's code (Failed for a mismatch, with 0x8006 to the error
    // callback; Failed with request id 0 when the image cannot be read or
    // would not fit the wire).
    void flash(const std::string &path, OptionalResultCallback &&callback);
    void flash(std::vector<char> &&image, OptionalResultCallback &&callback);

    static int getFlashBlockCount(uint64_t size);
    void addFlashProgressChangedCallback(ProgressCallback &&callback);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;

private:
    friend class BootloaderFlashPrivate;
    std::unique_ptr<BootloaderFlashPrivate> d;
};

} // namespace tvx::devices::tevrix::hid::report::request
