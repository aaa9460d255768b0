#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bootloaderfirmware.h"
#include "callbackrecorder.h"
#include "enginerig.h"
#include "flashslotfirmware.h"
#include "hid/report/protocolhandler.h"
#include "logcapture.h"
#include "virtualdatafields.h"
#include "virtualreboot.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::devices::tevrix::hid::report::request;
using ReturnCode = Report::ReturnCode;

struct FirmwareRigOptions {
    uint32_t api = 1;
    // Data field 7 as the device answers it; none: stop-and-wait.
    std::optional<uint32_t> queueDepth;
    // Reports the device leaves out of its list.
    std::vector<uint16_t> unlisted;

    static FirmwareRigOptions queued(uint32_t api, uint32_t depth)
    {
        FirmwareRigOptions options;
        options.api = api;
        options.queueDepth = depth;
        return options;
    }

    FirmwareRigOptions without(std::vector<uint16_t> ids) const
    {
        FirmwareRigOptions options = *this;
        options.unlisted = std::move(ids);
        return options;
    }
};

// A handler started against a reader that plays a bootloader, flash slots and
// the reboot report at once (their transfers never overlap in a test), plus a
// plain 0x300 request whose replies a ReplyTaker finishes, to see whether the
// queue lets a request through.
class FirmwareRig {
public:
    explicit FirmwareRig(FirmwareRigOptions options = {})
        : fields(rig.reader()), bootloader(rig.reader(), fields), slots(rig.reader(), fields), reboot(rig.reader())
    {
        auto ids = VirtualBootloader::reportIds();
        for (const uint16_t id : VirtualFlashSlots::reportIds()) {
            ids.push_back(id);
        }
        ids.push_back(REPORT_ID_API_VERSION);
        ids.push_back(REPORT_ID_STATUS);
        std::erase_if(ids, [&](uint16_t id) {
            return std::find(options.unlisted.begin(), options.unlisted.end(), id) != options.unlisted.end();
        });
        rig.reader().setSupportedReports(ids);
        rig.reader().setApiVersion(options.api);
        if (options.queueDepth) {
            fields.setNumber(7, *options.queueDepth);
        }
        rig.reader().setHandler(REPORT_ID_STATUS, [](VirtualReader &r, const hid_report_t &q) {
            r.sendReply(q, makeReport(REPORT_ID_STATUS));
        });
        ReplyTaker::registerFor(rig.handler(), {REPORT_ID_STATUS});
        rig.handler().registerErrorCallback([this](int code, const std::string &text) {
            errors.emplace_back(code, text);
            events.push_back("error " + std::to_string(code));
        });
    }

    void start()
    {
        ASSERT_EQ(rig.initialize(), 0);
        rig.pump();
        rig.reader().clearReceived();
    }

    template <typename Command>
    Command &command()
    {
        return *rig.handler().requestHandler().registerReport<Command>(rig.handler());
    }

    bool runUntilCalled(const CallbackRecorder &recorder, std::size_t calls = 1)
    {
        return rig.pumpUntil([&] { return recorder.size() >= calls; });
    }

    // Runs until nothing awaits or is due any more; later callbacks would show.
    void settle()
    {
        rig.pumpUntil([&] { return !rig.handler().nextReportTimeout() && !rig.reader().nextDue(); });
    }

    // A result callback that also notes its call in `events`.
    OptionalResultCallback noting(CallbackRecorder &recorder)
    {
        return ResultCallback([this, inner = recorder.callback()](ReturnCode code, const std::any &data, unsigned id) {
            events.push_back("result " + std::to_string(static_cast<int>(code)));
            (*inner)(code, data, id);
        });
    }

    // Whether the queue lets a second request out while one awaits: a 0x300
    // whose answer the reader holds back, then another.
    bool passesSecondRequest()
    {
        rig.reader().delayAnswers(REPORT_ID_STATUS, std::chrono::hours(1), 1);
        const std::size_t before = rig.reader().count(REPORT_ID_STATUS);
        rig.handler().sendReport(makeReport(REPORT_ID_STATUS), {REPORT_ID_STATUS}, std::nullopt);
        rig.pump();
        rig.handler().sendReport(makeReport(REPORT_ID_STATUS), {REPORT_ID_STATUS}, std::nullopt);
        rig.pump();
        return rig.reader().count(REPORT_ID_STATUS) == before + 2;
    }

    // The next request id the handler will draw, drawn by a request that is
    // refused at once (the device lists no 0xFFF0).
    unsigned nextRequestId()
    {
        const unsigned id = rig.handler().sendReport(makeReport(0xFFF0), {}, std::nullopt);
        rig.pump();
        return id;
    }

    LogCapture log;
    EngineRig rig;
    VirtualDataFields fields;
    VirtualBootloader bootloader;
    VirtualFlashSlots slots;
    VirtualReboot reboot;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::string> events;
};

// Image bytes that differ from block to block.
inline std::vector<char> image(std::size_t size)
{
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 31 + 7);
    }
    return bytes;
}

// The bulk-data reports the reader received, with their offset field.
inline std::vector<uint32_t> blockOffsets(const VirtualReader &reader)
{
    std::vector<uint32_t> offsets;
    for (const auto &block : reader.received(REPORT_ID_BULK_DATA)) {
        offsets.push_back(readLe<uint32_t>(block, 2));
    }
    return offsets;
}

} // namespace tvx::test
