/*
 * Assembles one simulated reader from separate firmware models and rebuilds the whole set at every
 * start. build() is where firmware is made: it saves what the old firmware wrote, creates a new
 * VirtualReader, installs the parts on it in a fixed order and lays the stored settings of the
 * current mode over the defaults. startAgain() first works out the next program and the versions
 * it will report, then calls build(). The helpers at the top turn a kind and mode into USB
 * identities, report ids and bench values.
 */
#include "virtualdevice.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "virtualreboot.h"

#include "device/usbidentities.h"
#include "hid/report/report.h"
#include "hid/report/request/datafields.h"

namespace tvx::test {

using namespace tvx::devices::tevrix::hid;
namespace usb = tevrix::device::library::detail::device;
namespace fields = tvx::devices::tevrix::hid::report::request;

namespace {

// The text a 96-well absorbance reader's bootloader gives in data field 4,
// by which the library tells it from the single-sample reader.
constexpr char kOvra96BootloaderText[] = "Bootloader v1.1.0 09-02-2023";

// The fallback is evaluated even when the kind has a row of its own, so the shared absorbance
// identity must be in the library's table for every call.
usb::UsbIdentity identityOf(tevrix_device_types kind)
{
    // Every kind but the 384-well one has a row; that one is listed under
    // the shared absorbance identity.
    return usb::firstIdentityOf(kind).value_or(*usb::firstIdentityOf(TEVRIX_DEVICE_TYPE_OVRA_SHARED));
}

// The mode matters for the Ovra96 alone: its bootloader shows the same identity as the OvraSolo,
// so the version text has to tell them apart.
usb::UsbIdentity tableIdentity(ReaderKind kind, DeviceMode mode)
{
    switch (kind) {
    case ReaderKind::Ovra96:
        return identityOf(mode == DeviceMode::Application ? TEVRIX_DEVICE_TYPE_OVRA96 : TEVRIX_DEVICE_TYPE_OVRA_SHARED);
    case ReaderKind::OvraSolo:
    case ReaderKind::Dorv384:
        return identityOf(TEVRIX_DEVICE_TYPE_OVRA_SHARED);
    case ReaderKind::Dorv96:
        return identityOf(TEVRIX_DEVICE_TYPE_DORV96);
    case ReaderKind::Sivo96:
        return identityOf(TEVRIX_DEVICE_TYPE_SIVO96);
    }
    return identityOf(TEVRIX_DEVICE_TYPE_OVRA_SHARED);
}

std::vector<uint16_t> measurementReports(ReaderKind kind)
{
    switch (kind) {
    case ReaderKind::Ovra96:
        return {REPORT_ID_ABS_TRIGGER, REPORT_ID_OVRA96_MEASUREMENT};
    case ReaderKind::OvraSolo:
        return {REPORT_ID_ABS_TRIGGER, REPORT_ID_OVRASOLO_MEASUREMENT};
    case ReaderKind::Dorv96:
        return {REPORT_ID_LUM_TRIGGER, REPORT_ID_DORV96_MEASUREMENT};
    case ReaderKind::Dorv384:
        return {REPORT_ID_LUM_TRIGGER, REPORT_ID_DORV384_TRIGGER, REPORT_ID_DORV96_MEASUREMENT,
                REPORT_ID_DORV384_MEASUREMENT};
    case ReaderKind::Sivo96:
        return {REPORT_ID_FLU_TRIGGER, REPORT_ID_SIVO96_MEASUREMENT};
    }
    return {};
}

// Each kind's name in reader lists, and its product name on the label.
struct KindNames {
    ReaderKind kind;
    const char *name;
    const char *product;
};

constexpr std::array<KindNames, 5> kKindNames{{{ReaderKind::Ovra96, "ovra96", "Ovra96"},
                                                {ReaderKind::OvraSolo, "ovrasolo", "OvraSolo"},
                                                {ReaderKind::Dorv96, "dorv96", "Dorv96"},
                                                {ReaderKind::Dorv384, "dorv384", "Dorv384"},
                                                {ReaderKind::Sivo96, "sivo96", "Sivo96"}}};

const KindNames *namesOf(ReaderKind kind)
{
    const auto it = std::find_if(kKindNames.begin(), kKindNames.end(), [kind](const auto &n) { return n.kind == kind; });
    return it == kKindNames.end() ? nullptr : &*it;
}

const char *productName(ReaderKind kind)
{
    const KindNames *names = namesOf(kind);
    return names != nullptr ? names->product : "";
}

bool absorbance(ReaderKind kind) { return kind == ReaderKind::Ovra96 || kind == ReaderKind::OvraSolo; }

// FNV-1a, then mixed so that every bit depends on every character: readers
// whose serial numbers differ in one character differ in all their values,
// alike on every platform.
uint32_t serialHash(const std::string &serial)
{
    uint32_t hash = 2166136261U;
    for (const char c : serial) {
        // The cast keeps bytes above 0x7F from being sign-extended where char is signed; without
        // it the hash would depend on the platform.
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619U;
    }
    // The multiplications above carry a change only towards higher bits, so the shifts fold the
    // high bits back down before setBenchDefaults() takes its remainders.
    hash = (hash ^ (hash >> 16)) * 0x85EBCA6BU;
    hash = (hash ^ (hash >> 13)) * 0xC2B2AE35U;
    return hash ^ (hash >> 16);
}

// What a reader standing on a lab bench reports: a room's temperature and
// humidity (thousandths of a percent in 16 unsigned bits, kept in the
// model's signed word as the wire carries it), gravity along its z axis,
// one to nine hours switched on; the absorbance readers' wavelengths, the 96-well
// one with an optical module for each, and the fluorescence reader's filter
// sets.
void setBenchDefaults(ReaderModel &model, const std::string &serial)
{
    const uint32_t hash = serialHash(serial);
    // Stays within 30000 to 59999. Values over 32767 turn negative in the signed word: 45000 is
    // stored as -20536 and reads as 45000 again once cast back to unsigned.
    const auto humidity = static_cast<uint16_t>(30'000 + (hash >> 10) % 30'000);
    model.environment = {static_cast<int16_t>(2150 + hash % 600), static_cast<int16_t>(humidity), 0, 0, 10};
    model.startedAt -= std::chrono::seconds(3600 + (hash >> 4) % 28'800);
    if (absorbance(model.kind)) {
        model.wavelengths = {405, 450, 492, 620};
    }
    if (model.kind == ReaderKind::Ovra96) {
        const auto count = static_cast<uint8_t>(model.wavelengths.size());
        for (uint8_t slot = 0; slot < count; ++slot) {
            const auto wavelength = static_cast<uint16_t>(model.wavelengths[slot]);
            ReaderModel::Module module;
            module.slot = slot;
            module.refNumber = fmt::format("QT RVM {}", wavelength);
            // Adding 10000 to a remainder below 90000 always gives five digits; with a hash of 25
            // the module in slot 2 becomes M492-10027.
            module.serialNumber = fmt::format("M{}-{}", wavelength, 10'000 + (hash + slot) % 90'000);
            module.productionDate = "2024-02-19";
            module.wavelength = wavelength;
            module.fwhm = 100;   // 10 nm
            module.ampacity = 10; // 100 mA
            // One bit per slot: four wavelengths give (1 << 4) - 1 = 0x0F, so each module fits all
            // four slots. The byte has room for eight.
            module.supportedPositions = static_cast<uint8_t>((1U << count) - 1U);
            module.setupAttempts = 1;
            module.calibratedSlot = slot;
            model.modules.push_back(module);
        }
    }
    if (model.kind == ReaderKind::Sivo96) {
        model.filterSets = {{0, {485, 530}, {528, 590}}, {1, {360, 544}, {460, 590}}};
    }
}

} // namespace

// Everything that is replaced by a restart. Members are destroyed in reverse order, so the reader,
// declared first, outlives the parts that refer to it.
struct VirtualDevice::Firmware {
    // The reader first: the firmware parts below hold references to it.
    std::unique_ptr<VirtualReader> reader = std::make_unique<VirtualReader>();
    std::unique_ptr<VirtualDataFields> fields;
    std::vector<std::unique_ptr<MeasurementFirmware>> measurements;
    std::unique_ptr<VirtualReboot> reboot;
    std::unique_ptr<VirtualBootloader> bootloader;
    std::unique_ptr<VirtualFlashSlots> slots;
};

// build() comes last because it reads the mode, the serial number and the model. The model is
// shared since handlers on the reader keep hold of it, and it survives each rebuild.
VirtualDevice::VirtualDevice(ReaderKind kind, std::string serial, DeviceMode mode, bool flashSlots)
    : m_kind(kind), m_serial(std::move(serial)), m_mode(mode), m_hasFlashSlots(flashSlots),
      m_model(std::make_shared<ReaderModel>(kind)), m_slots(VirtualFlashSlots::defaultSlots())
{
    m_model->versions = defaultVersions();
    setBenchDefaults(*m_model, m_serial);
    build();
}

// Defined here, where Firmware is a complete type; the forward declaration in the header is not
// enough for unique_ptr to delete it.
VirtualDevice::~VirtualDevice() = default;

const char *VirtualDevice::name(ReaderKind kind)
{
    const KindNames *names = namesOf(kind);
    return names != nullptr ? names->name : "";
}

std::string VirtualDevice::referenceNumber(ReaderKind kind) { return std::string("REF-") + name(kind); }

// An OvraSolo with serial A17 gives "Tevrix OvraSolo SN: A17 REF: REF-ovrasolo".
std::string VirtualDevice::label() const
{
    return std::string("Tevrix ") + productName(m_kind) + " SN: " + m_serial + " REF: " + referenceNumber(m_kind);
}

// The system version is the main image's: the version the reader shows is
// the one an update package names.
std::array<uint32_t, 6> VirtualDevice::defaultVersions() { return {0x02040000, 0x02040000, 0, 0x01020000, 0, 0x01010000}; }

// The step adds one in bits 16 to 23: 0x02040000 becomes 0x02050000 for sys and stm, and
// 0x01020000 becomes 0x01030000 for esp.
std::array<uint32_t, 6> VirtualDevice::updatedVersions()
{
    constexpr uint32_t kStep = 0x00010000;
    auto versions = defaultVersions();
    for (const std::size_t field : {0U, 1U, 3U}) {
        versions[field] += kStep;
    }
    return versions;
}

std::optional<ReaderKind> VirtualDevice::kindFromName(const std::string &name)
{
    for (const KindNames &names : kKindNames) {
        if (name == names.name) {
            return names.kind;
        }
    }
    return std::nullopt;
}

uint16_t VirtualDevice::vid() const { return tableIdentity(m_kind, m_mode).vid; }
uint16_t VirtualDevice::pid() const { return tableIdentity(m_kind, m_mode).pid; }

std::optional<std::string> VirtualDevice::usbSerial() const
{
    // The 96-well absorbance reader's bootloader shows no serial number.
    if (m_kind == ReaderKind::Ovra96 && m_mode == DeviceMode::Bootloader) {
        return std::nullopt;
    }
    return m_serial;
}

std::vector<uint16_t> VirtualDevice::defaultReports(ReaderKind kind, DeviceMode mode, bool flashSlots)
{
    if (mode == DeviceMode::Bootloader) {
        return {REPORT_ID_SUPPORTED_REPORTS,   REPORT_ID_BULK_DATA,          REPORT_ID_API_VERSION,
                REPORT_ID_VERSIONS,            REPORT_ID_BOOTLOADER_REBOOT,  REPORT_ID_BOOTLOADER_FLASH,
                REPORT_ID_BOOTLOADER_ESP_FLASH, REPORT_ID_BOOTLOADER_CHECKSUM, REPORT_ID_BOOTLOADER_LOCK,
                REPORT_ID_DATA_READ,           REPORT_ID_DATA_WRITE,         REPORT_ID_DATA_FIELDS};
    }
    std::vector<uint16_t> ids{REPORT_ID_SUPPORTED_REPORTS, REPORT_ID_HEARTBEAT,       REPORT_ID_API_VERSION,
                              REPORT_ID_ABORT,             REPORT_ID_BOOTLOADER_REBOOT, REPORT_ID_BOOTLOADER_ESP_FLASH,
                              REPORT_ID_DATA_READ,         REPORT_ID_DATA_WRITE,      REPORT_ID_DATA_FIELDS};
    const std::vector<uint16_t> slotReports = flashSlots ? VirtualFlashSlots::reportIds() : std::vector<uint16_t>{};
    for (const auto &list : {commandReportIds(kind), measurementReports(kind), slotReports}) {
        for (const uint16_t id : list) {
            // An id already taken from an earlier list is skipped, so it keeps its first place and
            // is announced once.
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                ids.push_back(id);
            }
        }
    }
    return ids;
}

// An empty result makes build() remove the version field, so a read of it is answered as unknown
// instead of with an empty text.
std::string VirtualDevice::versionText(ReaderKind kind, DeviceMode mode)
{
    const bool boot = mode == DeviceMode::Bootloader;
    switch (kind) {
    case ReaderKind::Ovra96:
        return boot ? kOvra96BootloaderText : "Ovra96 v2.4.0 14-03-2024";
    case ReaderKind::OvraSolo:
        return boot ? "Bootloader v1.0.4 17-11-2022" : "OvraSolo v1.8.2 02-02-2024";
    case ReaderKind::Dorv96:
        return boot ? "Bootloader v1.2.0 05-06-2023" : "Dorv96 v3.1.0 20-01-2024";
    case ReaderKind::Dorv384:
        // Its application cannot give its version text; its bootloader, as
        // every bootloader, can.
        return boot ? "Bootloader v1.2.0 05-06-2023" : std::string();
    case ReaderKind::Sivo96:
        return boot ? "Bootloader v1.2.0 05-06-2023" : "Sivo96 v1.5.1 11-04-2024";
    }
    return {};
}

// The reference lasts until the next build(): restart(), powerCycle(), switchMode() and
// setFlashSlots() all replace the reader, and callers must fetch it again.
VirtualReader &VirtualDevice::reader() { return *m_firmware->reader; }

// The Dorv384 has two measurements; build() adds the 384-well one first, so that is the one given
// here.
MeasurementFirmware *VirtualDevice::measurement()
{
    return m_firmware->measurements.empty() ? nullptr : m_firmware->measurements.front().get();
}

VirtualBootloader &VirtualDevice::bootloader() { return *m_firmware->bootloader; }

VirtualFlashSlots *VirtualDevice::flashSlots() { return m_firmware->slots.get(); }

int VirtualDevice::rebootRequests() const { return m_firmware->reboot->count(); }

// Rebuilds at once, which also discards scripted faults and undelivered reports. In the bootloader
// the flag takes effect when the application next starts.
void VirtualDevice::setFlashSlots(bool flashSlots)
{
    m_hasFlashSlots = flashSlots;
    build();
}

// A plain change of program: unlike startAgain() it leaves the versions and the start time alone
// and does not act on a prepared flash slot.
void VirtualDevice::switchMode(DeviceMode mode)
{
    m_mode = mode;
    build();
}

DeviceMode VirtualDevice::restart()
{
    return startAgain(m_mode == DeviceMode::Application ? DeviceMode::Bootloader : DeviceMode::Application);
}

DeviceMode VirtualDevice::powerCycle() { return startAgain(m_mode); }

// Questions the old firmware before build() replaces it, since the new one knows nothing of images
// just taken. The mode returned differs from the one asked for when a prepared slot takes over.
DeviceMode VirtualDevice::startAgain(DeviceMode next)
{
    bool newMainImage = !bootloader().mainImage().empty();
    const bool newModuleImage = !bootloader().espWrites().empty();
    if (VirtualFlashSlots *slots = flashSlots()) {
        if (const auto prepared = slots->prepared()) {
            // Has to run before build(), whose keepWritten() copies the slots for the next
            // firmware. The counter goes into the settings of the mode, so build() puts it over
            // the default 0.
            slots->reboot();
            // The counter the preparation carried, kept across restarts.
            setFieldNumber(fields::DATA_FIELD_UPDATE_COUNTER, prepared->counter);
            next = DeviceMode::Application;
            newMainImage = true;
        }
    }
    // The reader reports what it runs: a release build of the new images.
    if (newMainImage) {
        if (versionsAfterMainImage) {
            // The override serves one image: the exchange empties it, and the next main image
            // falls to the branch below.
            m_model->versions = *std::exchange(versionsAfterMainImage, std::nullopt);
        } else {
            // Taken from the defaults, not from the current versions, so a second image leaves
            // 0x02050000 instead of stepping on to 0x02060000.
            const auto updated = updatedVersions();
            m_model->versions[0] = updated[0];
            m_model->versions[1] = updated[1];
            m_model->versions[2] = 0;
        }
    }
    // Comes after the main image so that a module image decides versions 3 and 4 even when
    // versionsAfterMainImage has just set all six.
    if (newModuleImage) {
        m_model->versions[3] = moduleVersionAfterImage;
        m_model->versions[4] = 0;
    }
    m_model->startedAt = std::chrono::steady_clock::now();
    m_mode = next;
    build();
    return next;
}

void VirtualDevice::keepWritten()
{
    if (!m_firmware) {
        return;
    }
    // An empty image means this firmware took none, and the last one kept must not be lost to it.
    if (const auto main = m_firmware->bootloader->mainImage(); !main.empty()) {
        m_mainImage = main;
    }
    for (auto &write : m_firmware->bootloader->espWrites()) {
        m_espWrites.push_back(std::move(write));
    }
    // Without slots, as in the bootloader, m_slots keeps its earlier state and goes back to the
    // next application.
    if (m_firmware->slots) {
        m_slots = m_firmware->slots->slots();
    }
}

std::vector<uint8_t> VirtualDevice::mainImageWritten() const
{
    const auto current = m_firmware->bootloader->mainImage();
    return current.empty() ? m_mainImage : current;
}

std::vector<VirtualBootloader::EspWrite> VirtualDevice::espWritten() const
{
    auto writes = m_espWrites;
    for (auto &write : m_firmware->bootloader->espWrites()) {
        writes.push_back(std::move(write));
    }
    return writes;
}

// Nothing restarts here. The hook must not call restart() itself, because that would destroy the
// firmware whose call is still in progress; the owner does it later.
void VirtualDevice::reboot()
{
    if (m_rebootHook) {
        m_rebootHook();
    }
}

// The order is fixed: later parts take over handlers of earlier ones, and stored settings must
// follow the defaults. The new reader has no sink or wakeup, so the owner has to set both again
// after each rebuild.
void VirtualDevice::build()
{
    keepWritten();
    m_firmware = std::make_unique<Firmware>();
    Firmware &firmware = *m_firmware;
    VirtualReader &reader = *firmware.reader;
    const bool application = m_mode == DeviceMode::Application;
    // The command firmware answers in both programs; what a program offers
    // is decided by the report list below.
    installCommandFirmware(reader, m_model);
    if (application) {
        auto &measurements = firmware.measurements;
        switch (m_kind) {
        case ReaderKind::Ovra96:
            measurements.push_back(std::make_unique<Ovra96Firmware>(reader));
            break;
        case ReaderKind::OvraSolo:
            measurements.push_back(std::make_unique<Ovra1Firmware>(reader));
            break;
        case ReaderKind::Dorv96:
            measurements.push_back(std::make_unique<LuminescenceFirmware>(reader, 96));
            break;
        case ReaderKind::Dorv384:
            measurements.push_back(std::make_unique<LuminescenceFirmware>(reader, 384));
            measurements.push_back(std::make_unique<LuminescenceFirmware>(reader, 96));
            break;
        case ReaderKind::Sivo96:
            measurements.push_back(std::make_unique<FluorescenceFirmware>(reader));
            break;
        }
    } else {
        // While the bootloader runs, the system version reads 0.
        reader.setHandler(REPORT_ID_VERSIONS, [model = m_model](VirtualReader &r, const hid_report_t &q) {
            hid_report_t reply = makeReport(REPORT_ID_VERSIONS);
            // Index 0, the system version, is skipped and its bytes stay as makeReport() left
            // them; index 1 lands at 2 + 4 * 1 = 6 and index 5 at 22.
            for (std::size_t i = 1; i < model->versions.size(); ++i) {
                writeLe<uint32_t>(reply, 2 + 4 * i, model->versions[i]);
            }
            r.sendReply(q, reply);
        });
    }
    // After the command firmware: the data fields own the bulk-data handler,
    // which the transfers below pass on to when a block is not theirs.
    firmware.fields = std::make_unique<VirtualDataFields>(reader);
    VirtualDataFields &table = *firmware.fields;
    firmware.bootloader = std::make_unique<VirtualBootloader>(reader, table);
    if (application && m_hasFlashSlots) {
        firmware.slots = std::make_unique<VirtualFlashSlots>(reader, table);
        firmware.slots->setSlots(m_slots);
    }
    table.setText(fields::DATA_FIELD_LABEL, label());
    if (const auto text = versionText(m_kind, m_mode); !text.empty()) {
        table.setText(fields::DATA_FIELD_VERSION_TEXT, text);
    } else {
        table.remove(fields::DATA_FIELD_VERSION_TEXT);
    }
    table.setNumber(fields::DATA_FIELD_QUEUE_DEPTH, 8);
    table.setText(fields::DATA_FIELD_REFERENCE_NUMBER, referenceNumber(m_kind));
    table.setText(fields::DATA_FIELD_STM_REVISION, chipName);
    table.setText(fields::DATA_FIELD_ESP_REVISION, kEspRevision);
    table.setNumber(fields::DATA_FIELD_UPDATE_COUNTER, 0);
    if (absorbance(m_kind) && application) {
        table.setNumber(fields::DATA_FIELD_AUTO_MODE, 0);
    }

    Settings &s = settings();
    // Comes after the defaults above so that a stored field wins. An entry without a value stands
    // for a removed field and takes out the default.
    for (const auto &[id, field] : s.fields) {
        if (field) {
            table.set(id, *field);
        } else {
            table.remove(id);
        }
    }
    reader.setSupportedReports(supportedReports());
    reader.setApiVersion(s.apiVersion.value_or(1));
    // The exchange empties the list, so these refusals apply to one start and are gone in the
    // next. Two entries for the same report do not add up: the later one replaces the earlier.
    for (const Nack &nack : std::exchange(s.nacksAtStart, {})) {
        reader.nack(nack.reportId, nack.code, "refused", nack.times);
    }
    for (auto &measurement : firmware.measurements) {
        measurement->setPlates(s.plates);
    }

    // The single-sample reader's application restarts without acknowledging
    // the reboot; every other program acknowledges it first.
    firmware.reboot = std::make_unique<VirtualReboot>(reader);
    firmware.reboot->setAcknowledged(!(m_kind == ReaderKind::OvraSolo && application));
    firmware.reboot->setHook([this] { reboot(); });
}

void VirtualDevice::setField(uint16_t id, VirtualDataFields::Field field)
{
    // Stored by copy first, since the next line moves the field away; in the other order the
    // settings would keep a moved-from value.
    settings().fields[id] = field;
    m_firmware->fields->set(id, std::move(field));
}

void VirtualDevice::setFieldText(uint16_t id, const std::string &text)
{
    setField(id, {"text", 0x82, std::vector<uint8_t>(text.begin(), text.end())});
}

void VirtualDevice::setFieldNumber(uint16_t id, uint32_t value)
{
    std::vector<uint8_t> bytes(4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Lowest byte first: 0x01020304 becomes 04 03 02 01.
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    setField(id, {"number", 0x81, bytes});
}

void VirtualDevice::removeField(uint16_t id)
{
    // Remembered as an empty entry, not erased, because build() would otherwise bring a default
    // field back on the next restart.
    settings().fields[id] = std::nullopt;
    m_firmware->fields->remove(id);
}

void VirtualDevice::setSupportedReports(std::vector<uint16_t> ids)
{
    settings().reports = std::move(ids);
    m_firmware->reader->setSupportedReports(*settings().reports);
}

std::vector<uint16_t> VirtualDevice::supportedReports()
{
    const bool application = m_mode == DeviceMode::Application;
    return settings().reports.value_or(defaultReports(m_kind, m_mode, application && m_hasFlashSlots));
}

void VirtualDevice::setApiVersion(uint32_t version) { setApiVersion(m_mode, version); }

void VirtualDevice::setApiVersion(DeviceMode mode, uint32_t version)
{
    settings(mode).apiVersion = version;
    if (mode == m_mode) {
        m_firmware->reader->setApiVersion(version);
    }
}

// Leaves the running firmware alone, even if it is in that mode. The next build() in the mode
// takes the entry, so setFlashSlots() can use it up as well.
void VirtualDevice::nackAtNextStart(DeviceMode mode, uint16_t reportId, uint16_t code, int times)
{
    settings(mode).nacksAtStart.push_back({reportId, code, times});
}

void VirtualDevice::setPlates(std::size_t plates)
{
    settings().plates = plates;
    for (auto &measurement : m_firmware->measurements) {
        measurement->setPlates(plates);
    }
}

} // namespace tvx::test
