// Writes the seed corpus of the fuzzers, one directory per fuzzer under the
// directory given: generated packages, manifests and packed images, and for
// the targets that take device reports the exchanges of virtual readers.
// Those are recorded, not written by hand: the library's own classes send
// the requests a target has waiting through an engine, the readers'
// firmware answers them, and what the reader sends is kept as the target
// reads it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devicemessages.h"
#include "enginerig.h"
#include "hid/report/awaitingreplyqueue.h"
#include "hid/report/logging.h"
#include "hid/report/request/absmoduledata.h"
#include "hid/report/request/abswavelength.h"
#include "hid/report/request/bootloaderespflash.h"
#include "hid/report/request/bootloaderflash.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/environment.h"
#include "hid/report/request/espstatus.h"
#include "hid/report/request/files.h"
#include "hid/report/request/flash.h"
#include "hid/report/request/flashlocation.h"
#include "hid/report/request/flufilterset.h"
#include "hid/report/request/ovra96status.h"
#include "hid/report/request/progress.h"
#include "hid/report/request/versions.h"
#include "inputreports.h"
#include "measurementfirmware.h"
#include "measuringreaders.h"
#include "reportrecords.h"
#include "serviceexchange.h"
#include "updatefixtures.h"
#include "virtualdevice.h"

using namespace tvx::test;
namespace hid = tvx::devices::tevrix::hid;
namespace request = tvx::devices::tevrix::hid::report::request;
using tvx::fuzz::InputReports;
using tvx::fuzz::MeasuringReaders;
using Model = tvx::fuzz::MeasuringReaders::Model;

namespace {

void writeSeeds(const std::filesystem::path &dir, const std::vector<Bytes> &seeds)
{
    std::filesystem::create_directories(dir);
    for (std::size_t index = 0; index < seeds.size(); ++index) {
        writeFile(dir / fmt::format("seed-{}", index), seeds[index]);
    }
}

void appendLe(Bytes &out, std::uint32_t value, int bytes)
{
    for (int index = 0; index < bytes; ++index) {
        out.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
    }
}

// The uncompressed parts of a packed image, in the layout the retarget
// fuzzer compresses and wraps itself.
Bytes packedImageParts(const ImageLayout &layout, std::uint32_t baseA, std::uint32_t baseB)
{
    Bytes parts;
    appendLe(parts, baseA, 4);
    appendLe(parts, baseB, 4);
    appendLe(parts, crc32Of(linkImage(layout, baseB)), 4);
    appendLe(parts, static_cast<std::uint32_t>(layout.sites.size()), 2);
    appendLe(parts, layout.size, 2);
    const Bytes image = linkImage(layout, baseA);
    const Bytes table = siteTable(layout.sites);
    parts.insert(parts.end(), image.begin(), image.end());
    parts.insert(parts.end(), table.begin(), table.end());
    return parts;
}

std::vector<Bytes> packedImages()
{
    const ImageLayout small{64, {{0, 0, 4}, {8, 1, 60}}, 2};
    const ImageLayout mixed{512, {{0, 0, 0}, {4, 1, 0}, {200, 0, 511}, {300, 1, 511}, {508, 0, 100}}, 3};
    return {packImage(small, 0x08020000, 0x08120000).serialize(),
            packImage(mixed, 0x08120000, 0x08020000).serialize(),
            packImage(mixed, 0x08020000, 0x08020000).serialize(),
            packImage({4, {{0, 0, 0}}, 4}, 0x1000, 0x2000).serialize(),
            packedImageParts(small, 0x08020000, 0x08120000),
            packedImageParts(mixed, 0xFFFFF000, 0x7FFFF000)};
}

std::vector<Bytes> packages(const std::filesystem::path &scratch)
{
    std::vector<ZipEntry> stored = examplePackageEntries();
    for (auto &entry : stored) {
        entry.stored = true;
    }
    const std::vector<std::vector<ZipEntry>> packageEntries = {
        examplePackageEntries(),
        stored,
        {{"manifest.json", bytesOf(R"({"images": [{"type": "STM", "file": {"file": "fw/\u00fc.bin"}}]})"), true},
         {"fw/\xC3\xBC.bin", bytesOf("image"), true}},
    };
    std::vector<Bytes> seeds;
    for (const auto &entries : packageEntries) {
        const auto path = scratch / "package.zip";
        writeZip(path, entries);
        seeds.push_back(readFile(path));
    }
    std::filesystem::remove(scratch / "package.zip");
    return seeds;
}

// ---- device exchanges -------------------------------------------------------

// An engine wired to a virtual reader, keeping every report the reader sends
// in the order the host receives it.
class Exchange {
public:
    Exchange(VirtualReader &reader, RigOptions options) : m_reader(reader), m_rig(reader, options)
    {
        m_reader.setSink([this](const hid_report_t &report) {
            m_sent.push_back(report);
            m_rig.handler().addToRecieveQueue(hid_report_t(report));
        });
    }
    ~Exchange() { m_reader.setSink({}); }
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    hid::report::ProtocolHandler &handler() { return m_rig.handler(); }

    // Runs the requests queued so far to their end: the readers answer at
    // once, so an exchange still awaiting answers has gone wrong.
    const std::vector<hid_report_t> &run(const char *what)
    {
        m_rig.pump();
        if (!handler().awaitingReplyQueue().empty()) {
            std::fprintf(stderr, "seed exchange '%s' did not finish\n", what);
            std::exit(1);
        }
        return m_sent;
    }

private:
    VirtualReader &m_reader;
    EngineRig m_rig;
    std::vector<hid_report_t> m_sent;
};

RigOptions uninitialized(bool dataFields)
{
    RigOptions options;
    options.allowUninitializedCommunication = true;
    options.registerDataFields = dataFields;
    return options;
}

void appendReport(Bytes &out, const hid_report_t &report)
{
    const auto bytes = hid::reportBytes(report);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The records of the reports whose ids the table holds (acknowledgements and
// other reports the target does not read are left out).
template <std::size_t N>
Bytes records(const std::vector<hid_report_t> &sent, const std::array<uint16_t, N> &table, Bytes out = {})
{
    for (const auto &report : sent) {
        if (const auto selector = tvx::fuzz::selectorOf(table, report.id)) {
            out.push_back(static_cast<char>(*selector));
            appendReport(out, report);
        }
    }
    return out;
}

// The services target reads the reports as they come.
Bytes serviceExchange(VirtualDevice &dev, const char *what)
{
    // The procedure list of a reader that has some.
    dev.reader().setHandler(hid::REPORT_ID_SUPPORTED_RPCS, [](VirtualReader &r, const hid_report_t &q) {
        const std::vector<std::string> names{"self_test", "park_carrier", "reset_counters"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            r.sendReply(q, device::rpcEntry(static_cast<uint16_t>(i), static_cast<uint16_t>(names.size()), names[i]));
        }
    });
    Exchange exchange(dev.reader(), uninitialized(false));
    auto inputs = exchange.handler().requestHandler().registerReport<InputReports>(exchange.handler());
    Bytes out;
    {
        tvx::fuzz::ServiceExchange requests(exchange.handler(), *inputs);
        requests.request();
        for (const auto &report : exchange.run(what)) {
            appendReport(out, report);
        }
        requests.close();
    }
    return out;
}

std::vector<Bytes> serviceExchanges()
{
    std::vector<Bytes> seeds;
    {
        VirtualDevice dev(ReaderKind::Ovra96, "OV96-000417");
        seeds.push_back(serviceExchange(dev, "ovra96 services"));
    }
    {
        // A reader of API version 3, which matches every answer by its
        // request number and takes several requests at once; its label is
        // longer than one reply and continues in bulk chunks; its report
        // list takes two pages.
        VirtualDevice dev(ReaderKind::Sivo96, "SV96-002281", DeviceMode::Application, true);
        dev.setApiVersion(3);
        dev.setFieldText(request::DATA_FIELD_LABEL,
                            dev.label() + " / Cell biology lab 2, bench 4 / calibrated 2024-03-11 by K. Brandt");
        auto reports = dev.supportedReports();
        reports.insert(reports.end(), {hid::REPORT_ID_SUPPORTED_RPCS, hid::REPORT_ID_RPC_EXECUTE,
                                       hid::REPORT_ID_DIAGNOSTICS, hid::REPORT_ID_EXTEND_TIMEOUT, hid::REPORT_ID_MODE});
        dev.setSupportedReports(reports);
        // Once the fields are listed, the device sends its log text, a
        // diagnostics message and a changed field of its own.
        const auto enumerate = dev.reader().handler(hid::REPORT_ID_DATA_FIELDS);
        dev.reader().setHandler(hid::REPORT_ID_DATA_FIELDS, [enumerate](VirtualReader &r, const hid_report_t &q) {
            enumerate(r, q);
            r.afterAnswer([&r] {
                for (const auto &chunk : device::logChunks("filter wheel homed after 412 steps; lamp at 98 %, 41.5 C")) {
                    r.sendDeviceReport(chunk);
                }
                for (const auto &piece : device::diagnosticsPieces(
                         4, "temperature of the detector above 40 C for 120 s; measurements may drift", 0x8000)) {
                    r.sendDeviceReport(piece);
                }
                r.sendDeviceReport(device::dataFieldsNotification({{request::DATA_FIELD_UPDATE_COUNTER, 3}}));
            });
        });
        seeds.push_back(serviceExchange(dev, "sivo96 services"));
    }
    {
        // A bootloader without a label refuses the read; the reader answers
        // before it acknowledges and acknowledges twice.
        VirtualDevice dev(ReaderKind::Dorv96, "DV96-000093", DeviceMode::Bootloader);
        dev.removeField(request::DATA_FIELD_LABEL);
        dev.reader().replyBeforeAck(hid::REPORT_ID_DATA_FIELDS);
        dev.reader().duplicateAcks(hid::REPORT_ID_SUPPORTED_RPCS);
        seeds.push_back(serviceExchange(dev, "dorv96 bootloader services"));
    }
    return seeds;
}

// The command classes as a reader of the kind has them registered.
template <typename... Command>
void registerCommands(hid::report::ProtocolHandler &handler)
{
    (handler.requestHandler().registerReport<Command>(handler), ...);
}

Bytes commandExchange(VirtualDevice &dev, const char *what, const std::function<void(Exchange &)> &requests)
{
    Exchange exchange(dev.reader(), uninitialized(true));
    registerCommands<request::Ovra96Status, request::Versions, request::Environment, request::Progress,
                     request::EspStatus, request::AbsWavelength, request::AbsModuleData, request::FluFilterSet,
                     request::Files, request::FlashLocations, request::Flash, request::BootloaderFlash,
                     request::BootloaderEspFlash>(exchange.handler());
    requests(exchange);
    return records(exchange.run(what), tvx::fuzz::kCommandReplyIds);
}

template <typename Command>
Command &command(Exchange &exchange)
{
    return exchange.handler().requestHandler().report<Command>();
}

std::vector<char> image(std::size_t size)
{
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    }
    return bytes;
}

std::vector<Bytes> commandExchanges()
{
    std::vector<Bytes> seeds;
    {
        // What a session reads of a 96-well absorbance reader.
        VirtualDevice dev(ReaderKind::Ovra96, "OV96-000417");
        dev.model().timeRemainingMs = 41'000;
        dev.model().progressPercent = 37;
        seeds.push_back(commandExchange(dev, "ovra96 values", [](Exchange &e) {
            command<request::Ovra96Status>(e).request(std::nullopt);
            command<request::Versions>(e).request(std::nullopt);
            command<request::Environment>(e).request(std::nullopt);
            command<request::Progress>(e).request(std::nullopt);
            command<request::EspStatus>(e).request(std::nullopt);
            command<request::AbsWavelength>(e).request(std::nullopt);
            command<request::AbsModuleData>(e).request(std::nullopt);
        }));
    }
    {
        VirtualDevice dev(ReaderKind::Sivo96, "SV96-002281");
        dev.model().filterSets.push_back({2, {340, 0}, {440, 0}});
        seeds.push_back(commandExchange(dev, "sivo96 filter sets", [](Exchange &e) {
            command<request::Ovra96Status>(e).request(std::nullopt);
            command<request::FluFilterSet>(e).request(std::nullopt);
        }));
    }
    {
        // The file table and two files, one of several chunks.
        VirtualDevice dev(ReaderKind::Dorv96, "DV96-000093");
        std::string csv = "well;rlu\n";
        for (int well = 0; well < 12; ++well) {
            csv += fmt::format("A{};{}\n", well + 1, 1200 + 37 * well);
        }
        dev.model().files[1] = {"calibration.csv", 0x80, std::vector<uint8_t>(csv.begin(), csv.end())};
        dev.model().files[4] = {"errors.log", 0xC0, {'E', '1', '7', ' ', 'l', 'i', 'd', '\n'}};
        seeds.push_back(commandExchange(dev, "dorv96 files", [](Exchange &e) {
            command<request::Files>(e).readFilenames(std::nullopt);
            command<request::Files>(e).readFile(1, std::nullopt);
            command<request::Files>(e).readFile(4, std::nullopt);
        }));
    }
    {
        // The slot list, a write into the dormant slot and the list after it.
        VirtualDevice dev(ReaderKind::Ovra96, "OV96-000418", DeviceMode::Application, true);
        auto slots = VirtualFlashSlots::defaultSlots();
        for (auto &slot : slots) {
            slot.size = 0x1000; // a small flash keeps the write short
        }
        dev.flashSlots()->setSlots(slots);
        seeds.push_back(commandExchange(dev, "ovra96 flash slots", [](Exchange &e) {
            command<request::FlashLocations>(e).request(std::nullopt);
            command<request::Flash>(e).flash(image(0x400), {2, 0x1000, 0, false, true}, std::nullopt);
        }));
    }
    {
        // The bootloader's answers to a main image and a wireless-module image.
        VirtualDevice dev(ReaderKind::Dorv96, "DV96-000093", DeviceMode::Bootloader);
        seeds.push_back(commandExchange(dev, "dorv96 bootloader", [](Exchange &e) {
            command<request::Versions>(e).request(std::nullopt);
            command<request::BootloaderFlash>(e).flash(image(480), std::nullopt);
            command<request::BootloaderEspFlash>(e).flash(image(1000), 0x10000, std::nullopt);
        }));
    }
    return seeds;
}

// The measurements target reads records of pages; all five models measure
// with setting 1 from its start, other settings follow a control record.
Bytes measurementExchange(VirtualDevice &dev, Model model, uint8_t setting, const char *what)
{
    Exchange exchange(dev.reader(), uninitialized(false));
    auto inputs = exchange.handler().requestHandler().registerReport<InputReports>(exchange.handler());
    Bytes out;
    if (setting != 1) {
        out.push_back(static_cast<char>(tvx::fuzz::kFirstMeasurementControl | setting));
    }
    {
        MeasuringReaders readers(exchange.handler());
        inputs->setReports(readers.all());
        readers.start(model, setting);
        out = records(exchange.run(what), tvx::fuzz::kMeasurementPageIds, std::move(out));
        inputs->setReports({});
    }
    return out;
}

std::vector<Bytes> measurementExchanges()
{
    struct Case {
        const char *name;
        ReaderKind kind;
        Model model;
        uint8_t setting = 1;
        std::size_t plates = 1;
        SequenceFaults faults{};
    };
    SequenceFaults previews;
    previews.previewSequences = 1;
    SequenceFaults lostPage;
    lostPage.skipPage = 5;
    SequenceFaults swapped;
    swapped.swapWithNext = 2;
    swapped.resultFlag = true;
    const std::vector<Case> cases{
        {"ovra96 plate", ReaderKind::Ovra96, Model::Ovra96},
        {"ovra96 continued plates with previews", ReaderKind::Ovra96, Model::Ovra96, 2, 2, previews},
        {"ovrasolo readings", ReaderKind::OvraSolo, Model::OvraSolo},
        {"dorv96 plate with previews", ReaderKind::Dorv96, Model::Dorv96, 4, 1, previews},
        {"dorv96 continued plates, a page lost", ReaderKind::Dorv96, Model::Dorv96, 1, 2, lostPage},
        {"dorv384 plate", ReaderKind::Dorv384, Model::Dorv384},
        {"sivo96 one filter set", ReaderKind::Sivo96, Model::Sivo96},
        {"sivo96 two filter sets, pages swapped", ReaderKind::Sivo96, Model::Sivo96, 2, 1, swapped},
    };
    std::vector<Bytes> seeds;
    for (const Case &c : cases) {
        VirtualDevice dev(c.kind, "RD-000001");
        dev.setPlates(c.plates);
        dev.measurement()->setFaults(c.faults);
        if (auto *solo = dynamic_cast<Ovra1Firmware *>(dev.measurement())) {
            solo->setReadings(3, Ovra1Firmware::Reading{});
        }
        seeds.push_back(measurementExchange(dev, c.model, c.setting, c.name));
    }
    return seeds;
}

// The labels the virtual readers carry, and texts where the markers stand
// without their numbers, twice, or before blanks of every kind.
std::vector<Bytes> labels()
{
    std::vector<Bytes> seeds;
    for (const ReaderKind kind : {ReaderKind::Ovra96, ReaderKind::Dorv384}) {
        seeds.push_back(bytesOf(VirtualDevice(kind, "RD-000001").label()));
    }
    for (const char *text : {"SN: -x SN: Q_7z! REF:", "REF: \t\v\f\r\n R 1\n2", "REF:  \t\n\r", "SN:AB REF:\nx"}) {
        seeds.push_back(bytesOf(text));
    }
    return seeds;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    writeSeeds(out / "retarget", packedImages());
    writeSeeds(out / "manifest", {bytesOf(exampleManifest()), bytesOf("{}"),
                                  bytesOf(R"({"version": 4294967295, "images": [{"type": "ESP", "files": [{}]}]})")});
    writeSeeds(out / "package", packages(out));
    writeSeeds(out / "label", labels());
    hid_logger_function = nullptr; // the exchanges would fill the output
    writeSeeds(out / "services", serviceExchanges());
    writeSeeds(out / "commands", commandExchanges());
    writeSeeds(out / "measurements", measurementExchanges());
    return 0;
}
