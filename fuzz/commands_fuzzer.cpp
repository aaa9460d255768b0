// Feeds arbitrary device reports to every device command's reply parser, with
// a request awaiting every reply id the commands take, so that paged lists
// (the flash slot list among them), file tables and file contents are
// assembled from hostile input.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/logging.h"
#include "hid/report/protocolhandler.h"
#include "hid/report/request/absmoduledata.h"
#include "hid/report/request/abswavelength.h"
#include "hid/report/request/bootloaderespflash.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/bootloaderreboot.h"
#include "hid/report/request/environment.h"
#include "hid/report/request/espstatus.h"
#include "hid/report/request/files.h"
#include "hid/report/request/flash.h"
#include "hid/report/request/flashlocation.h"
#include "hid/report/request/flufilterset.h"
#include "hid/report/request/ledbareffects.h"
#include "hid/report/request/ovra96status.h"
#include "hid/report/request/progress.h"
#include "hid/report/request/versions.h"
#include "reportrecords.h"
#include "reusedengine.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using namespace tvx::devices::tevrix::hid::report::request;
using namespace tvx::fuzz;

namespace {

// The command classes, kept from one input to the next as the engine is.
// Most decode each reply on its own and keep nothing of it; those that
// gather a list or a file over several replies keep some of it through
// their reset (pages nobody asked for, the reads that ended), so each of
// these is built anew after an input that gave it a reply.
class Commands {
public:
    explicit Commands(ProtocolHandler &handler)
    {
        add<Ovra96Status>(handler);
        add<Versions>(handler);
        add<Environment>(handler);
        add<Progress>(handler);
        add<EspStatus>(handler);
        add<AbsWavelength>(handler);
        add<AbsModuleData>(handler, true);
        add<FluFilterSet>(handler, true);
        add<LedBarEffects>(handler);
        add<Files>(handler, true);
        add<BootloaderReboot>(handler);
        add<BootloaderFlash>(handler);
        add<BootloaderEspFlash>(handler);
        add<Flash>(handler);
        add<FlashLocations>(handler, true);
    }

    // Offers the reply to each command in turn until one takes it.
    void offer(const hid_report_t &report)
    {
        for (Command &command : m_commands) {
            if (command.object->processIncomingReply(report).status != ProcessingStatus::Unhandled) {
                command.fed = true;
                return;
            }
        }
    }

    // After each input.
    void renew()
    {
        for (Command &command : m_commands) {
            if (command.gathers && command.fed) {
                command.object = command.make();
            }
            command.fed = false;
        }
    }

private:
    struct Command {
        std::function<std::shared_ptr<RequestReport>()> make;
        bool gathers = false;
        std::shared_ptr<RequestReport> object;
        bool fed = false;
    };

    template <typename C>
    void add(ProtocolHandler &handler, bool gathers = false)
    {
        Command command;
        command.make = [&handler] { return std::make_shared<C>(handler); };
        command.gathers = gathers;
        command.object = command.make();
        m_commands.push_back(std::move(command));
    }

    std::vector<Command> m_commands;
};

std::unique_ptr<ReusedEngine> engine;
std::unique_ptr<Commands> commands;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hid_logger_function = nullptr; // the fuzzer's own output only
    engine = std::make_unique<ReusedEngine>([](ProtocolHandler &handler) { commands = std::make_unique<Commands>(handler); },
                                            [] { commands.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    AwaitingReplyQueue::ReportQueueItem awaiting;
    awaiting.report = makeReport(REPORT_ID_FILE_READ);
    awaiting.expectedReplyIds.assign(kCommandReplyIds.begin(), kCommandReplyIds.end());
    engine->handler().awaitingReplyQueue().append(std::move(awaiting));

    forEachRecord(std::span(data, size), [&](uint8_t selector, hid_report_t report) {
        report.id = kCommandReplyIds[selector % kCommandReplyIds.size()];
        commands->offer(report);
    });
    if (!engine->clear()) {
        engine->rebuild();
    }
    commands->renew();
    return 0;
}
