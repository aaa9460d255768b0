#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

class BootloaderEspFlashPrivate;

// Writes images of the wireless module through the device's bootloader and
// clears the module's flash. Report 0x111 announces the flash address and the
// size of the region (the image rounded up to whole KiB); the image follows as
// bulk-data reports of 52 bytes. There is no checksum step: the transfer is
// complete when every block is acknowledged.
//
// Threads: `flash` and `clearFlash` from any thread (the update flow calls
// them on the protocol thread); the blocks are prepared there, everything
// after that, progress and result callbacks included, runs on the protocol
// thread.
class BootloaderEspFlash : public RequestReport {
public:
    static constexpr char INTERFACE[] = "BootloaderEspFlash";

    // (blocks done, blocks in total).
    using ProgressCallback = std::function<void(uint32_t, uint32_t)>;

    explicit BootloaderEspFlash(ProtocolHandler &handler);
    ~BootloaderEspFlash() override;

    // One result: Success once every block is acknowledged, or the first
    // failure's code; Failed with request id 0 when the image cannot be read
    // or its region would not fit the wire.
    void flash(const std::string &path, uint32_t address, OptionalResultCallback &&callback);
    void flash(const std::vector<char> &image, uint32_t address, OptionalResultCallback &&callback);
    // One 0x111 report for the region, no blocks; the result comes with its reply.
    void clearFlash(uint32_t size, uint32_t address, OptionalResultCallback &&callback);

    // The size of the region an image of `size` bytes takes: whole KiB.
    static int flashTargetSize(uint64_t size);
    // The 52-byte blocks of that region.
    static int flashBlockCount(uint64_t size);
    void addFlashProgressChangedCallback(ProgressCallback &&callback);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;

private:
    friend class BootloaderEspFlashPrivate;
    std::unique_ptr<BootloaderEspFlashPrivate> d;
};

} // namespace tvx::devices::tevrix::hid::report::request
