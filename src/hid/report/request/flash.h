#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hid/report/request/requestreport.h"

namespace tvx::devices::tevrix::hid::report::request {

class FlashPrivate;

// Writes an image into one flash slot while the application keeps running
// (report 0x90, then the image as firmware-blob blocks), and then checks the
// slot: its own checksum of the slot contents, the blob followed by the
// erased rest of the slot, against the one the device lists for that slot.
//
// Threads: `flash` from any thread (the update flow calls it on the protocol
// thread); the images are prepared there, everything after that, progress and
// result callbacks included, runs on the protocol thread.
class Flash : public RequestReport {
public:
    static constexpr char INTERFACE[] = "Flash";

    struct FlashConfig {
        uint8_t slotIndex = 0;
        // The slot's size: the slot image is padded to it and must not be longer.
        uint32_t totalSize = 0;
        uint32_t offset = 0;
        bool isDangerousToFlash = false;
        bool eraseFirst = false;
    };

    using ProgressCallback = std::function<void(int done, int total)>;

    // The largest slot written: the size of the largest image a package may
    // hold. The slot size is the device's word and is never allocated.
    static constexpr uint32_t kMaxSlotSize = uint32_t{64} << 20;

    explicit Flash(ProtocolHandler &handler);
    ~Flash() override;

    // One result: Success (with the slot list) once every block is
    // acknowledged and the device lists the written slot with the expected
    // checksum, then carrying the list request's id; otherwise the first
    // failure's code. Failed with request id 0, and nothing sent, when the
    // image cannot be read or does not fit the slot.
    void flash(std::vector<char> &&image, const FlashConfig &config, OptionalResultCallback &&callback);
    void flash(const std::string &path, const FlashConfig &config, OptionalResultCallback &&callback);

    void addFlashProgressChangedCallback(ProgressCallback &&callback);
    static int getFlashBlockCount(uint64_t size);

    ProcessingResult processIncomingReply(const hid_report_t &report) override;

private:
    friend class FlashPrivate;
    std::unique_ptr<FlashPrivate> d;
};

} // namespace tvx::devices::tevrix::hid::report::request
