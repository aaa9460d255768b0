/*
 * Runs a firmware update from a package file. FwUpdate::flash claims the running flag and opens
 * the package; FwUpdatePrivate::flash then refreshes the device's data fields, askVersions asks
 * for the installed versions, and checkValidityAndStartFlash picks and checks the images and hands
 * them to the direct or the A/B flow. These steps are continuations of one FlashRun, so the first
 * outcome ends them. The package is read once for the manifest and once more for the chosen
 * images, with sizes checked before memory is allocated. The callback from reportingOnce clears
 * the running flag when the outcome is reported.
 */
#include "hid/feature/fwupdate.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <nlohmann/json.hpp>

#include "hid/feature/checksum.h"
#include "hid/feature/flashrun.h"
#include "hid/feature/fwupdateabflash.h"
#include "hid/feature/fwupdatedirectflash.h"
#include "hid/feature/fwupdateprivate.h"
#include "hid/feature/packagefile.h"
#include "hid/report/logging.h"
#include "hid/report/reporthandler.h"
#include "hid/report/request/datafields.h"
#include "hid/report/request/flashlocation.h"

namespace tvx::devices::tevrix::hid::feature {

namespace {

constexpr char MANIFEST_FILE[] = "manifest.json";
// Compared with the text the device gives as its reference number; it counts as unset when the
// caller allows an unset reference.
constexpr char NO_REF_SET[] = "ref not set";
// The chip names assumed until a setter replaces them, used when the device's revision field holds
// no text.
constexpr char DEFAULT_STM_REVISION[] = "STM32F411CE";
constexpr char DEFAULT_ESP_REVISION[] = "ESP32S3";

constexpr char JSON_PRODUCT_NAME[] = "productName";
constexpr char JSON_SUPPORTED_REF_NUMBERS[] = "supportedRefNumbers";
constexpr char JSON_VERSION[] = "version";
constexpr char JSON_RELEASE_DATE[] = "releaseDate";
constexpr char JSON_IMAGES[] = "images";
constexpr char JSON_TYPE[] = "type";
constexpr char JSON_TYPE_STM[] = "STM";
constexpr char JSON_TYPE_STM_AB[] = "STM_AB";
constexpr char JSON_TYPE_ESP[] = "ESP";
constexpr char JSON_REVISION[] = "revision";
constexpr char JSON_FILE[] = "file";
constexpr char JSON_FILES[] = "files";
constexpr char JSON_CRC32[] = "crc32";
constexpr char JSON_ADDRESS[] = "address";
constexpr char JSON_MAX_FLASH_SIZE[] = "maxFlashSize";

// 16,777,216, taken for an ESP image whose manifest entry gives no maxFlashSize.
constexpr std::uint32_t DEFAULT_ESP_MAX_FLASH_SIZE = 0x1000000;
constexpr std::size_t ARCHIVE_BLOCK_SIZE = 10240;

using Json = nlohmann::json;

// ---- manifest ---------------------------------------------------------------

// A value whose JSON type the manifest format does not allow.
class ManifestTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Null means the key is absent. A key whose value is JSON null gives a pointer to that null, so
// readString and readUint32 refuse it instead of using their fallback. The pointer leads into the
// given object and is good only as long as that object lives unchanged.
const Json *member(const Json &object, const char *key)
{
    if (!object.is_object()) {
        throw ManifestTypeError(fmt::format("cannot read \"{}\" of a value of type {}", key, object.type_name()));
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An absent key gives an empty string, so callers cannot tell it from one that is present and
// empty; a value of another type throws.
std::string readString(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value == nullptr) {
        return {};
    }
    if (!value->is_string()) {
        throw ManifestTypeError(fmt::format("\"{}\" must be a string, but is {}", key, value->type_name()));
    }
    return value->get<std::string>();
}

// Only a whole number from 0 to 0xFFFFFFFF is taken: a version, checksum or
// flash address silently cut to 32 bits would be a different one.
std::uint32_t readUint32(const Json &object, const char *key, std::uint32_t fallback)
{
    const Json *value = member(object, key);
    if (value == nullptr) {
        return fallback;
    }
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // The parser stores numbers without a minus sign as unsigned, and is_number_integer is true
    // for those too, so the next branch is left with the ones written with a sign. A value out of
    // range falls through to the throw at the end: 4294967296 and -1 both end there.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number <= max) {
            return static_cast<std::uint32_t>(number);
        }
    } else if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        if (number >= 0 && static_cast<std::uint64_t>(number) <= max) {
            return static_cast<std::uint32_t>(number);
        }
    } else if (value->is_number_float()) {
        // A whole number written as a float is accepted: 1e3 reads as 1000, while 1.5 fails the
        // floor comparison. A double holds the 32-bit maximum exactly, so the upper bound is
        // exact, and the range is checked before the cast because converting a float that does not
        // fit is undefined.
        const auto number = value->get<double>();
        if (number >= 0.0 && number <= static_cast<double>(max) && std::floor(number) == number) {
            return static_cast<std::uint32_t>(number);
        }
    } else {
        throw ManifestTypeError(fmt::format("\"{}\" must be a number, but is {}", key, value->type_name()));
    }
    throw ManifestTypeError(fmt::format("\"{}\" must be a whole number from 0 to {}, but is {}", key, max, value->dump()));
}

// An absent array reads as empty.
const Json *readArray(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value != nullptr && !value->is_array()) {
        throw ManifestTypeError(fmt::format("\"{}\" must be an array, but is {}", key, value->type_name()));
    }
    return value;
}

std::vector<std::string> readStringArray(const Json &object, const char *key)
{
    std::vector<std::string> strings;
    // Absent gives an empty list, but a single element that is not a string makes the whole
    // manifest unreadable.
    if (const Json *array = readArray(object, key)) {
        for (const auto &element : *array) {
            if (!element.is_string()) {
                throw ManifestTypeError(fmt::format("\"{}\" must hold strings, but holds {}", key, element.type_name()));
            }
            strings.push_back(element.get<std::string>());
        }
    }
    return strings;
}

void readUpdateFile(const Json &object, FwUpdate::UpdateFile &file)
{
    file.file = readString(object, JSON_FILE);
    // An absent checksum becomes 0, which checkUpdateFileValidity later takes as no checksum
    // given.
    file.crc32 = readUint32(object, JSON_CRC32, 0);
}

void readUpdateInfo(const Json &image, FwUpdate::UpdateInfo &info)
{
    info.revision = readString(image, JSON_REVISION);
    info.version = readUint32(image, JSON_VERSION, 0);
    info.releaseDate = readString(image, JSON_RELEASE_DATE);
}

FwUpdate::STMUpdate readStmUpdate(const Json &image)
{
    FwUpdate::STMUpdate update;
    readUpdateInfo(image, update);
    // A missing "file" reads as null, and reading keys of null fails: a main
    // image without its file makes the manifest unreadable.
    const Json absent;
    const Json *file = member(image, JSON_FILE);
    readUpdateFile(file != nullptr ? *file : absent, update.file);
    return update;
}

FwUpdate::ESPUpdate readEspUpdate(const Json &image)
{
    FwUpdate::ESPUpdate update;
    readUpdateInfo(image, update);
    update.maxFlashSize = readUint32(image, JSON_MAX_FLASH_SIZE, DEFAULT_ESP_MAX_FLASH_SIZE);
    // An image without "files" yields a set with no files, not an error; each listed file without
    // an address gets address 0.
    if (const Json *files = readArray(image, JSON_FILES)) {
        for (const auto &element : *files) {
            FwUpdate::ESPUpdateFile file;
            readUpdateFile(element, file);
            file.address = readUint32(element, JSON_ADDRESS, 0);
            update.files.push_back(std::move(file));
        }
    }
    return update;
}

FwUpdate::Manifest parseManifest(const std::vector<char> &content)
{
    // Throws on malformed text. That and the type errors of the readers below end in
    // readManifestContent, so a manifest is either read whole or not at all.
    const Json document = Json::parse(content.begin(), content.end());
    FwUpdate::Manifest manifest;
    manifest.productName = readString(document, JSON_PRODUCT_NAME);
    manifest.supportedRefNumbers = readStringArray(document, JSON_SUPPORTED_REF_NUMBERS);
    manifest.version = readUint32(document, JSON_VERSION, 0);
    manifest.releaseDate = readString(document, JSON_RELEASE_DATE);
    if (const Json *images = readArray(document, JSON_IMAGES)) {
        for (const auto &image : *images) {
            const std::string type = readString(image, JSON_TYPE);
            // STM and STM_AB images have the same format but go to separate lists, because
            // checkPackage looks only at the list that fits the device's mode. An image of another
            // type is passed over without an error.
            if (type == JSON_TYPE_STM) {
                manifest.stmUpdates.push_back(readStmUpdate(image));
            } else if (type == JSON_TYPE_STM_AB) {
                manifest.stmAbUpdates.push_back(readStmUpdate(image));
            } else if (type == JSON_TYPE_ESP) {
                manifest.espUpdates.push_back(readEspUpdate(image));
            }
        }
    }
    return manifest;
}

// ---- package archive --------------------------------------------------------

struct ArchiveReadFree {
    void operator()(archive *reader) const noexcept { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

std::string_view errorText(archive *reader)
{
    // libarchive gives null when it has recorded no error text.
    const char *text = archive_error_string(reader);
    return text != nullptr ? text : "unknown error";
}

// libarchive hands out an entry name flagged as UTF-8 only after converting it
// to the thread's character set, and drops it when that fails: under the "C"
// locale, which a host that never calls setlocale keeps, no name with a
// non-ASCII character could be found. The names of one read are therefore
// decoded under a UTF-8 character set, for this thread only and only while
// the reader lives; names without the flag come through as stored.
class Utf8EntryNames {
public:
#if defined(_WIN32)
    // libarchive keeps flagged names as UTF-16 there and converts them itself.
    Utf8EntryNames() = default;
#else
    // Only the character type category is asked for by name. Where the system has no such locale,
    // newlocale returns 0 and the thread's locale stays as it is; names that cannot be converted
    // then are left to the UTF-8 lookup in readPackageEntries.
    Utf8EntryNames() : m_locale(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}))
    {
        if (m_locale != locale_t{}) {
            m_previous = uselocale(m_locale);
        }
    }
    ~Utf8EntryNames()
    {
        // The thread is switched back before the locale is freed, since freeing a locale still in
        // use is undefined. The object has to be destroyed on the thread that made it, because
        // uselocale acts on the calling thread alone.
        if (m_locale != locale_t{}) {
            uselocale(m_previous);
            freelocale(m_locale);
        }
    }
#endif
    // A copy would free the same locale twice.
    Utf8EntryNames(const Utf8EntryNames &) = delete;
    Utf8EntryNames &operator=(const Utf8EntryNames &) = delete;

private:
#if !defined(_WIN32)
    locale_t m_locale{};
    locale_t m_previous{};
#endif
};

// The manifest has a limit of its own; an entry of any other name is held to the image limit.
std::size_t entrySizeLimit(std::string_view entryName)
{
    return entryName == MANIFEST_FILE ? FwUpdatePrivate::MAX_MANIFEST_ENTRY_SIZE
                                      : FwUpdatePrivate::MAX_IMAGE_ENTRY_SIZE;
}

// What was read of one entry: its content, empty when it could not be read,
// and whether it was left unread for declaring more than an entry may hold.
struct EntryRead {
    std::vector<char> content;
    bool beyondLimit = false;
};

// Reads the current entry whole. The size in its header is only a claim: the
// data must deliver exactly that many bytes and then end, and only reading to
// the end lets libarchive compare the entry's CRC, for stored entries too.
EntryRead readEntryData(archive *reader, archive_entry *entry, std::string_view entryName)
{
    const std::size_t limit = entrySizeLimit(entryName);
    const bool sizeKnown = archive_entry_size_is_set(entry) != 0;
    const std::int64_t declared = sizeKnown ? archive_entry_size(entry) : 0;
    if (sizeKnown && declared == 0) {
        return {}; // an empty entry counts as missing
    }
    // The buffer is allocated from the declared size and the data compared with it, so an entry
    // without one cannot be read here.
    if (!sizeKnown) {
        hidLog(HidLogLevel::Warning, "Error while reading archive data: {}",
               fmt::format("entry {} declares no size", entryName));
        return {};
    }
    // Checked before the buffer is allocated, so a huge claim in a header costs no memory. Past
    // this point the declared size lies between 1 and the limit.
    if (declared < 0 || static_cast<std::uint64_t>(declared) > limit) {
        hidLog(HidLogLevel::Warning, "Error while reading archive data: {}",
               fmt::format("entry {} declares {} bytes, accepted are 1 to {}", entryName, declared, limit));
        return {{}, true};
    }

    std::vector<char> content(static_cast<std::size_t>(declared));
    std::size_t received = 0;
    // One call may deliver less than asked, so the parts are added up: 100 declared bytes may come
    // as 60 and 40. A count of 0 before the sum is reached means the entry ends early, and what
    // came so far is dropped.
    while (received < content.size()) {
        const la_ssize_t count = archive_read_data(reader, content.data() + received, content.size() - received);
        if (count < 0) {
            hidLog(HidLogLevel::Warning, "Error while reading archive data: {}", errorText(reader));
            return {};
        }
        if (count == 0) {
            hidLog(HidLogLevel::Warning, "Error while reading archive data: {}",
                   fmt::format("entry {} ends after {} of {} bytes", entryName, received, content.size()));
            return {};
        }
        received += static_cast<std::size_t>(count);
    }
    // Asking for one byte more makes libarchive reach the end of the entry. 0 is the good case, a
    // negative count reports a failure found there, and 1 means the data is longer than declared.
    char beyond = 0;
    const la_ssize_t rest = archive_read_data(reader, &beyond, 1);
    if (rest < 0) {
        hidLog(HidLogLevel::Warning, "Error while reading archive data: {}", errorText(reader));
        return {};
    }
    if (rest > 0) {
        hidLog(HidLogLevel::Warning, "Error while reading archive data: {}",
               fmt::format("entry {} holds more than the {} bytes it declares", entryName, content.size()));
        return {};
    }
    return {std::move(content)};
}

// One pass over the package from its first entry, which reads each wanted
// entry the first time its name comes by, and stops once every name was met.
FwUpdatePrivate::PackageEntries readPackageEntries(const PackageFile &package,
                                                   const std::vector<std::string> &entryNames, std::size_t budget)
{
    FwUpdatePrivate::PackageEntries found;
    // Each name with how often it is asked for.
    std::unordered_map<std::string_view, std::size_t> wanted;
    // The keys are views into entryNames, which has to stay unchanged for the whole pass. A file
    // named by two images gets the count 2, which later tells PackageEntries::take how often to
    // hand its content out.
    for (const std::string &name : entryNames) {
        ++wanted[name];
    }
    const Utf8EntryNames names; // before the reader, which keeps the character set it first sees
    const ArchiveReader reader(archive_read_new());
    if (!reader) {
        throw std::bad_alloc();
    }
    // A package is a plain zip. No decompression filter is enabled: some of
    // libarchive's filters run external programs on what they are given.
    archive_read_support_format_zip(reader.get());
    std::string reason;
    // The package is read more than once through the same descriptor, for the manifest and again
    // for the images, so each pass has to begin at the start of the file.
    const int descriptor = package.rewound(reason);
    if (descriptor < 0) {
        hidLog(HidLogLevel::Warning, "Archive defective: {}", reason);
        return found;
    }
    // The reader leaves the descriptor open: the package stays its holder's.
    if (archive_read_open_fd(reader.get(), descriptor, ARCHIVE_BLOCK_SIZE) != ARCHIVE_OK) {
        hidLog(HidLogLevel::Warning, "Archive defective: {}", errorText(reader.get()));
        return found;
    }

    archive_entry *entry = nullptr;
    while (!wanted.empty()) {
        const int status = archive_read_next_header(reader.get(), &entry);
        // A warning does not end the pass yet: it may only mean that the entry's name could not be
        // converted, which the name checks below find out first.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return found; // end of the archive, or a header too damaged to go on
        }
        const char *name = archive_entry_pathname(entry);
        // The plain name is null when its conversion fails; the UTF-8 form may still be available.
        if (name == nullptr) {
            name = archive_entry_pathname_utf8(entry);
        }
        if (name == nullptr) {
            // A name that cannot be decoded cannot be a wanted one; it must
            // not hide the entries after it.
            hidLog(HidLogLevel::Debug, "Skipping archive entry without a readable name: {}", errorText(reader.get()));
            continue;
        }
        // Has to follow the name checks. Placed before them, it would end the pass at an entry
        // whose only trouble is its name, and the wanted entries behind it would count as missing.
        if (status != ARCHIVE_OK) {
            return found; // any other warning marks a damaged header
        }
        const auto it = wanted.find(name);
        if (it == wanted.end()) {
            continue;
        }
        // Later entries of the same name are never looked at.
        const std::string entryName(it->first);
        // Name and count are copied out first, because erase invalidates the iterator. Erasing
        // before the read also means that an entry that fails to read is not replaced by a later
        // one of the same name.
        const std::size_t namings = it->second;
        wanted.erase(it);
        // The subtraction cannot wrap, since the total grows only by sizes that passed this check.
        // With a budget of 100 and 70 already read, an entry of 30 still fits, while one of 40
        // ends the pass. The wanted entries after it stay unread too, and overBudget tells
        // takeImageFile why.
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > budget - found.total) {
            found.overBudget = true;
            return found;
        }
        auto read = readEntryData(reader.get(), entry, entryName);
        if (read.beyondLimit) {
            // The package is refused for its size, as one beyond the budget
            // is, not as a damaged one.
            found.oversized.insert(entryName);
        }
        // An entry that could not be read is simply absent from found.read, like one the package
        // does not contain.
        if (!read.content.empty()) {
            found.total += read.content.size();
            found.read.emplace(entryName, FwUpdatePrivate::PackageEntries::Read{std::move(read.content), namings});
        }
    }
    return found;
}

} // namespace

// Turns every exception of the parser and the readers into an empty result with a log line, so
// callers only have to test for a value.
std::optional<FwUpdate::Manifest> FwUpdate::readManifestContent(const std::vector<char> &content)
{
    try {
        return parseManifest(content);
    } catch (const std::exception &error) {
        hidLogQuietly(HidLogLevel::Error, "json parse error {}", error.what());
    } catch (...) {
        hidLogQuietly(HidLogLevel::Error, "json parse error {}", "unknown failure");
    }
    return std::nullopt;
}

FwUpdatePrivate::PackageEntries FwUpdatePrivate::readZipFileContents(const PackageFile &package,
                                                                     const std::vector<std::string> &entryNames,
                                                                     std::size_t budget)
{
    // Nothing a read throws (an allocation, the log sink) leaves the readers.
    try {
        return readPackageEntries(package, entryNames, budget);
    } catch (const std::exception &error) {
        hidLogQuietly(HidLogLevel::Warning, "Error while reading archive data: {}", error.what());
    } catch (...) {
        hidLogQuietly(HidLogLevel::Warning, "Error while reading archive data: {}", "unknown failure");
    }
    // A pass that threw gives up what it had read before; callers then see each wanted entry as
    // missing.
    return {};
}

// The budget is left open here, as the limit for a single entry still applies. An empty result
// stands for a missing, an empty and an unreadable entry alike; the reason is found only in the
// log.
std::vector<char> FwUpdatePrivate::readZipFileContent(const PackageFile &package, const std::string &entryName)
{
    return readZipFileContents(package, {entryName}, std::numeric_limits<std::size_t>::max())
        .take(entryName)
        .value_or(std::vector<char>());
}

// Hands out an entry once for each time it was asked for. With a count of 2 the first call copies
// the content and leaves 1, the second moves it out and erases the entry, and a third finds
// nothing. Large images are thus copied only when another use is still to come.
std::optional<std::vector<char>> FwUpdatePrivate::PackageEntries::take(const std::string &name)
{
    const auto it = read.find(name);
    if (it == read.end()) {
        return std::nullopt;
    }
    if (it->second.namings > 1) {
        --it->second.namings;
        return it->second.content;
    }
    std::vector<char> content = std::move(it->second.content);
    read.erase(it);
    return content;
}

FwUpdate::Error FwUpdatePrivate::checkUpdateFileValidity(const FwUpdate::UpdateFile &file)
{
    // Empty content stands for a file that was not found in the package or could not be read, as
    // empty entries are not kept by the pass.
    if (file.content.empty()) {
        hidLogQuietly(HidLogLevel::Error, "Can't open file: {}", file.file);
        return FwUpdate::Error::CannotOpenFile;
    }
    // Packages leave "crc32" at 0 where they give no checksum.
    if (file.crc32 != 0 && file.crc32 != getCrc32(file.content)) {
        hidLogQuietly(HidLogLevel::Error, "CRC mismatch: {}", file.file);
        return FwUpdate::Error::CrcMismatch;
    }
    return FwUpdate::Error::None;
}

std::uint32_t FwUpdatePrivate::getCrc32(const std::vector<char> &content)
{
    return standardCrc32(content);
}

// ---- the update entry -------------------------------------------------------

using report::request::DataFields;
using report::request::FlashLocations;
using ReturnCode = report::Report::ReturnCode;

FwUpdatePrivate::FwUpdatePrivate(FwUpdate *ownerUpdate, FwUpdate::RequestRegistry &requestRegistry,
                                 std::uint16_t stmFieldId, std::optional<std::uint16_t> espFieldId,
                                 const FwUpdate::Timings &timingValues)
    : owner(ownerUpdate), registry(requestRegistry), stmRevisionFieldId(stmFieldId), espRevisionFieldId(espFieldId),
      timings(timingValues),
      direct(std::make_unique<FwUpdateDirectFlash>(requestRegistry, stmFieldId, espFieldId, timingValues)),
      ab(std::make_unique<FwUpdateABFlash>(requestRegistry)), defaultStmRevision(DEFAULT_STM_REVISION),
      defaultEspRevision(DEFAULT_ESP_REVISION)
{
}

FwUpdatePrivate::~FwUpdatePrivate() = default;

FlashDoneCallback FwUpdatePrivate::reportingOnce(std::optional<FlashDoneCallback> &&done)
{
    // Shared by all copies of the callback. The run and the flow it starts each hold one while the
    // update is handed over, and whichever reports first is the only one heard.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    return [this, reported, done = std::move(done)](FwUpdate::Error error) {
        if (reported->exchange(true)) {
            return;
        }
        // The pause blocks the reporting thread while the running flag is still set, so no other
        // update can start during it.
        if (error == FwUpdate::Error::None) {
            // The device settles after its last reboot before it is used again.
            std::this_thread::sleep_for(timings.successPause);
        }
        // Cleared before the caller's callback runs, so that the callback itself can start the
        // next update instead of being turned away as busy.
        running = false;
        if (done && *done) {
            (*done)(error);
        }
    };
}

// Reports failures through done, as it cannot throw. The steps below hold the run and the package
// through shared pointers, which keep both alive while a request is under way.
void FwUpdatePrivate::flash(PackagePtr package, std::optional<FlashDoneCallback> &&done, bool factoryReset,
                            bool allowUnsetReference, bool rerun) noexcept
{
    RunPtr run;
    try {
        // A copy: should the run not come about, done still reports.
        run = std::make_shared<FlashRun>(done);
    } catch (...) {
        // Without a shared run no continuation can be made, so a local one reports the failure at
        // once, using the callback that was only copied above.
        hidLogQuietly(HidLogLevel::Error, "Firmware update of {} could not start.", package->path());
        FlashRun fallback(std::move(done));
        fallback.finish(FwUpdate::Error::RequestFailed);
        return;
    }
    // finish ends the run, and step does nothing on an ended run. A refused package therefore
    // never gets as far as the request in the next step.
    run->step(FwUpdate::Error::CannotOpenFile, [&] {
        if (package->refused()) {
            hidLog(HidLogLevel::Error, "Can't open file: {}", package->path());
            run->finish(FwUpdate::Error::CannotOpenFile);
        }
    });
    run->step(FwUpdate::Error::RequestFailed, [&] {
        // Refreshes the values the checks read; their outcome does not matter.
        std::vector<std::uint16_t> fields{report::request::DATA_FIELD_REFERENCE_NUMBER, stmRevisionFieldId};
        if (espRevisionFieldId) {
            fields.push_back(*espRevisionFieldId);
        }
        // The answer comes later, through continueRun, and its code and data are ignored: fields
        // that could not be refreshed are read as the registry holds them, with the defaults in
        // reserve.
        registry.report<DataFields>().readDataFieldValues(
            std::move(fields),
            continueRun(run, FwUpdate::Error::RequestFailed,
                        [this, run, package, factoryReset, allowUnsetReference, rerun](ReturnCode, const std::any &) {
                            askVersions(run, package, factoryReset, allowUnsetReference, rerun);
                        }));
    });
}

// A device without the versions report goes on with no versions at all, which expectedImages
// answers with an empty result. A device that has the report but fails to answer ends the run
// instead, because choosing images needs the installed versions.
void FwUpdatePrivate::askVersions(const RunPtr &run, const PackagePtr &package, bool factoryReset,
                                  bool allowUnsetReference, bool rerun)
{
    const auto versions = registry.reportPtr<report::request::Versions>();
    if (!versions || !versions->supported()) {
        checkValidityAndStartFlash(run, package, std::nullopt, factoryReset, allowUnsetReference, rerun);
        return;
    }
    versions->request(continueRun(run, FwUpdate::Error::RequestFailed,
                                  [this, run, package, factoryReset, allowUnsetReference,
                                   rerun](ReturnCode code, const std::any &data) {
                                      // Null for a failed request and also for data of another
                                      // type, so both end the run the same way.
                                      const auto *result =
                                          code == ReturnCode::Success ? std::any_cast<Versions>(&data) : nullptr;
                                      if (result == nullptr) {
                                          run->finish(FwUpdate::Error::RequestFailed);
                                          return;
                                      }
                                      checkValidityAndStartFlash(run, package, *result, factoryReset,
                                                                 allowUnsetReference, rerun);
                                  }));
}

// Chooses the flow and starts it. It runs as a step with InvalidPackage, so an exception from the
// checks or from starting the flow is reported under that error.
void FwUpdatePrivate::checkValidityAndStartFlash(const RunPtr &run, const PackagePtr &package,
                                                 const std::optional<Versions> &reported, bool factoryReset,
                                                 bool allowUnsetReference, bool rerun)
{
    run->step(FwUpdate::Error::InvalidPackage, [&] {
        // A device that supports the flash locations report is updated by the A/B flow, any other
        // by the direct one. The same answer decides which manifest images are considered.
        const auto locations = registry.reportPtr<FlashLocations>();
        const bool abMode = locations && locations->supported();
        const std::string &packagePath = package->path();
        hidLog(HidLogLevel::Info, "Extracting update package {}", packagePath);
        Selection chosen;
        const FwUpdate::Error error = checkPackage(*package, reported.value_or(Versions{}), abMode, factoryReset,
                                                   allowUnsetReference, rerun, chosen);
        if (error != FwUpdate::Error::None) {
            run->finish(error);
            return;
        }
        // Has to come before the images are moved out of chosen below, as it reads their versions.
        InstalledImages installed = expectedImages(chosen, reported, abMode);
        // The flow reports from here on; this run keeps its right to report
        // only until the flow has started.
        if (abMode) {
            ab->execute(FwUpdateABFlash::ValidUpdates{std::move(chosen.stmAb), installed}, packagePath,
                        run->doneCopy());
        } else {
            // Hands on the names in force now, which include the built-in ones that no setter has
            // passed to the direct flow.
            direct->setDefaultSTMRevisionNumber(stmChipNameDefault());
            direct->setDefaultEspRevisionNumber(espChipNameDefault());
            // A re-run gets no re-run of its own: a chip name that changes
            // after every main image would otherwise be flashed without end.
            // It reads the package this update opened.
            RerunFunction restart;
            if (!rerun) {
                // Starts over with the same package and choices but with rerun set, so that the
                // second pass gets an empty restart function. The new run reports through the
                // callback the flow gives it.
                restart = [this, package, factoryReset,
                           allowUnsetReference](std::optional<FlashDoneCallback> rerunDone) {
                    flash(package, std::move(rerunDone), factoryReset, allowUnsetReference, true);
                };
            }
            direct->execute(
                FwUpdateDirectFlash::ValidUpdates{std::move(chosen.stm), std::move(chosen.esp), installed},
                packagePath, run->doneCopy(), factoryReset, allowUnsetReference, rerun, std::move(restart));
        }
        // Reached only when execute did not throw. Had it thrown, this run would still hold its
        // callback and step would report the failure.
        run->close();
    });
}

// Checks from cheap to costly: manifest, reference number, matching images, and only then the
// image files, which are read and compared with their checksums. The first error is returned. With
// no error, an image left empty in chosen means that the device already has it or that none
// applies.
FwUpdate::Error FwUpdatePrivate::checkPackage(const PackageFile &package, const Versions &versions, bool abMode,
                                              bool factoryReset, bool allowUnsetReference, bool rerun,
                                              Selection &chosen)
{
    const auto content = readZipFileContent(package, MANIFEST_FILE);
    if (content.empty()) {
        hidLog(HidLogLevel::Warning, "Failed to unpack");
        return FwUpdate::Error::InvalidPackage;
    }
    const auto manifest = FwUpdate::readManifestContent(content);
    if (!manifest) {
        hidLog(HidLogLevel::Warning, "Failed to read update manifest");
        return FwUpdate::Error::InvalidPackage;
    }

    const std::string reference = referenceNumber();
    const auto &supported = manifest->supportedRefNumbers;
    bool accepted = std::find(supported.begin(), supported.end(), reference) != supported.end();
    // With the caller's leave, an empty reference, the text "ref not set" and the default
    // reference pass as well. referenceNumber falls back to that default when the device holds no
    // text, so such a device is accepted here too.
    if (!accepted && allowUnsetReference) {
        std::lock_guard lock(defaultsMutex);
        accepted = reference.empty() || reference == NO_REF_SET || reference == defaultReferenceNumber;
    }
    if (!accepted) {
        std::string expected;
        for (const auto &number : supported) {
            expected += number;
        }
        hidLog(HidLogLevel::Warning, "Ref# of is not supported. Expected {}, but found {}.", reference, expected);
        return FwUpdate::Error::UnsupportedReferenceNumber;
    }

    const char *typeName = abMode ? "STM_AB" : "STM";
    const auto &images = abMode ? manifest->stmAbUpdates : manifest->stmUpdates;
    if (images.empty()) {
        hidLog(HidLogLevel::Warning, "Update package contains no {} image.", typeName);
        return FwUpdate::Error::NoMatchingStmImage;
    }
    // The bootloader question is asked only outside the A/B mode, where a device in its bootloader
    // has to get a main image even if the versions agree.
    auto stm = chooseSTMUpdate(images, versions, rerun, !abMode && runsBootloader(registry), typeName);
    if (stm.error != FwUpdate::Error::None) {
        hidLog(HidLogLevel::Warning, "Failed to extract valid {} update.", typeName);
        return stm.error;
    }
    // ESP sets count only when the package has some and the device has a field for that chip's
    // revision. Otherwise they are left out without an error, and moduleMatched keeps the module
    // out of the expected versions.
    const bool withEsp = !manifest->espUpdates.empty() && espRevisionFieldId;
    chosen.moduleMatched = withEsp;
    auto esp = withEsp ? chooseESPUpdate(*manifest, versions, factoryReset) : Extraction<FwUpdate::ESPUpdate>{};

    // Every file the choice names, read in one pass over the package.
    std::vector<std::string> names;
    // No update here means that the installed version already fits, so the file is not read.
    if (stm.update) {
        names.push_back(stm.update->file.file);
    }
    if (esp.update) {
        for (const auto &file : esp.update->files) {
            names.push_back(file.file);
        }
    }
    // With nothing to flash the second pass over the package is skipped.
    PackageEntries entries =
        names.empty() ? PackageEntries{} : readZipFileContents(package, names, MAX_CHOSEN_IMAGES_SIZE);
    // Counted anew, by use and not by entry: the pass counts a file named twice once, while
    // takeImageFile subtracts it at each use. With a limit of 100, a file of 60 named twice is
    // read, but its second use exceeds the 40 left and is refused.
    std::size_t budget = MAX_CHOSEN_IMAGES_SIZE;

    if (stm.update) {
        // The chosen image is moved in and comes back with its content filled in, or not at all
        // when a check failed.
        stm = extractValidSTMUpdate(std::move(*stm.update), entries, typeName, budget);
        if (stm.error != FwUpdate::Error::None) {
            hidLog(HidLogLevel::Warning, "Failed to extract valid {} update.", typeName);
            return stm.error;
        }
        hidLog(HidLogLevel::Info, "{}: {} {} {}", typeName, stm.update->releaseDate, stm.update->version,
               stm.update->revision);
    } else if (abMode) {
        hidLog(HidLogLevel::Info, "STM AB: Already up-to-date.");
    } else {
        hidLog(HidLogLevel::Info, "STM: Already up-to-date.");
    }
    (abMode ? chosen.stmAb : chosen.stm) = std::move(stm.update);

    if (withEsp) {
        // The missing match was already known before the files were read, but it is acted on only
        // here, so an error of the main image comes first. An ESP chip without a matching set
        // rejects the whole package, even if the main image is good.
        if (esp.error == FwUpdate::Error::NoMatchingEspImage) {
            hidLog(HidLogLevel::Warning, "No ESP update found for required revision {}.", espChipName());
        } else if (esp.update) {
            esp = extractValidESPUpdate(std::move(*esp.update), entries, budget);
        }
        if (esp.error != FwUpdate::Error::None) {
            hidLog(HidLogLevel::Warning, "Failed to extract valid ESP update.");
            return esp.error;
        }
        if (esp.update) {
            hidLog(HidLogLevel::Info, "ESP:{} {} {}", esp.update->releaseDate, esp.update->version,
                   esp.update->revision);
        } else {
            hidLog(HidLogLevel::Info, "ESP: Already up-to-date.");
        }
        chosen.esp = std::move(esp.update);
    }
    hidLog(HidLogLevel::Info, "Successfully extracted update package.");
    return FwUpdate::Error::None;
}

namespace {

// Takes a chosen image file's content from the entries read and checks it
// against the manifest and against what the update may still hold. A file
// the pass left unread for the budget counts as beyond the budget.
FwUpdate::Error takeImageFile(FwUpdatePrivate::PackageEntries &entries, FwUpdate::UpdateFile &file,
                              std::size_t &budget)
{
    auto content = entries.take(file.file);
    const bool unread = !content;
    // Has to be asked first: an entry beyond the size limit has no content either and would
    // otherwise be reported as a file that cannot be opened.
    if (unread && entries.oversized.contains(file.file)) {
        hidLog(HidLogLevel::Warning, "The image file {} of the update package exceeds {} bytes.", file.file,
               FwUpdatePrivate::MAX_IMAGE_ENTRY_SIZE);
        return FwUpdate::Error::InvalidPackage;
    }
    // A file that was not found while the pass stayed within its budget gets empty content, which
    // the check turns into CannotOpenFile. If the pass stopped for the budget, the check is
    // skipped and the size error below applies, since the file may well be in the package.
    if (!unread || !entries.overBudget) {
        file.content = std::move(content).value_or(std::vector<char>());
        if (const auto error = FwUpdatePrivate::checkUpdateFileValidity(file); error != FwUpdate::Error::None) {
            return error;
        }
    }
    if (unread || file.content.size() > budget) {
        hidLog(HidLogLevel::Warning, "The chosen images of the update package exceed {} bytes.",
               FwUpdatePrivate::MAX_CHOSEN_IMAGES_SIZE);
        file.content = {};
        return FwUpdate::Error::InvalidPackage;
    }
    // Cannot wrap, as a file larger than what is left was refused just above.
    budget -= file.content.size();
    return FwUpdate::Error::None;
}

} // namespace

FwUpdatePrivate::Extraction<FwUpdate::STMUpdate>
FwUpdatePrivate::chooseSTMUpdate(const std::vector<FwUpdate::STMUpdate> &images, const Versions &versions, bool rerun,
                                 bool inBootloader, const char *typeName) const
{
    const std::string chip = stmChipName();
    auto forChip = [&](const FwUpdate::STMUpdate &image) { return image.revision == chip; };
    // A match on the chip name alone comes first, so that a package without an image for this chip
    // is an error, while one whose image is already installed is not.
    const auto first = std::find_if(images.begin(), images.end(), forChip);
    if (first == images.end()) {
        hidLog(HidLogLevel::Warning, "No {} update found for required revision {}.", typeName, chip);
        return {FwUpdate::Error::NoMatchingStmImage, std::nullopt};
    }
    // A device in its bootloader runs no main image, whatever version it
    // reports (an update that wrote the image and failed at a closing
    // restart leaves it there): one left out would leave it there again.
    if (inBootloader) {
        hidLog(HidLogLevel::Info, "The device runs its bootloader: it gets the {} image for its chip.", typeName);
        return {FwUpdate::Error::None, *first};
    }
    // A development build on the device takes the image even at the same
    // version, except on the re-run that follows a changed chip name.
    const auto chosen = std::find_if(images.begin(), images.end(), [&](const FwUpdate::STMUpdate &image) {
        // Any difference counts, not only a newer version. With version 5 installed and no
        // development build, an image of version 5 is passed over, while 4 and 6 are both taken.
        return forChip(image) && (image.version != versions.stm || (versions.stmDev != 0 && !rerun));
    });
    if (chosen == images.end()) {
        // No error and no update: the device is up to date.
        return {};
    }
    return {FwUpdate::Error::None, *chosen};
}

// Gives the versions that belong to the choice: the image's own where one is flashed, the reported
// one where it is not. With main version 5 reported, a chosen image of version 6 gives 6 and no
// chosen image gives 5. The module is included only in the direct flow and when ESP sets were
// considered.
InstalledImages FwUpdatePrivate::expectedImages(const Selection &chosen, const std::optional<Versions> &reported,
                                                bool abMode)
{
    if (!reported) {
        return {};
    }
    const auto &main = abMode ? chosen.stmAb : chosen.stm;
    std::optional<std::uint32_t> module;
    if (!abMode && chosen.moduleMatched) {
        module = chosen.esp ? chosen.esp->version : reported->esp;
    }
    return InstalledImages(main ? main->version : reported->stm, module);
}

FwUpdatePrivate::Extraction<FwUpdate::ESPUpdate>
FwUpdatePrivate::chooseESPUpdate(const FwUpdate::Manifest &manifest, const Versions &versions, bool factoryReset) const
{
    const std::string chip = espChipName();
    const auto &sets = manifest.espUpdates;
    auto forChip = [&](const FwUpdate::ESPUpdate &set) { return set.revision == chip; };
    // Separates two cases that the search below would mix up: no set for this chip, which is an
    // error, and a set that is already installed, which is not.
    if (std::none_of(sets.begin(), sets.end(), forChip)) {
        return {FwUpdate::Error::NoMatchingEspImage, std::nullopt};
    }
    const auto chosen = std::find_if(sets.begin(), sets.end(), [&](const FwUpdate::ESPUpdate &set) {
        // A factory reset takes the set even at the same version. A development build does so too,
        // on a re-run as well, unlike the main image.
        return forChip(set) && (set.version != versions.esp || versions.espDev != 0 || factoryReset);
    });
    if (chosen == sets.end()) {
        return {};
    }
    return {FwUpdate::Error::None, *chosen};
}

FwUpdatePrivate::Extraction<FwUpdate::STMUpdate>
FwUpdatePrivate::extractValidSTMUpdate(FwUpdate::STMUpdate chosen, PackageEntries &entries,
                                       const char *typeName, std::size_t &budget)
{
    if (const auto error = takeImageFile(entries, chosen.file, budget); error != FwUpdate::Error::None) {
        hidLog(HidLogLevel::Warning, "{} update file {} failed validation.", typeName, chosen.file.file);
        return {error, std::nullopt};
    }
    return {FwUpdate::Error::None, std::move(chosen)};
}

FwUpdatePrivate::Extraction<FwUpdate::ESPUpdate>
FwUpdatePrivate::extractValidESPUpdate(FwUpdate::ESPUpdate chosen, PackageEntries &entries,
                                       std::size_t &budget)
{
    // Stops at the first bad file and drops the whole set, so an ESP update is never handed on
    // with only some of its files. Each good file lowers the budget for the next.
    for (auto &file : chosen.files) {
        if (const auto error = takeImageFile(entries, file, budget); error != FwUpdate::Error::None) {
            hidLog(HidLogLevel::Warning, "ESP update file {} failed validation.", file.file);
            return {error, std::nullopt};
        }
    }
    return {FwUpdate::Error::None, std::move(chosen)};
}

// Reads the value the registry holds and sends no request itself, which is why flash refreshes the
// fields first. Text that is empty is returned as it is; the fallback stands in only for a missing
// value or one of another type.
std::string FwUpdatePrivate::textField(std::uint16_t fieldId, const std::string &fallback) const
{
    const auto field = registry.report<DataFields>().dataField(fieldId);
    // These fields hold text on every device; anything else names nothing.
    if (field.value) {
        if (const auto *text = std::get_if<std::string>(&*field.value)) {
            return *text;
        }
    }
    return fallback;
}

std::string FwUpdatePrivate::referenceNumber() const
{
    std::string fallback;
    {
        // The default is copied under the lock and the lock released, so that defaultsMutex is not
        // held during the registry lookup.
        std::lock_guard lock(defaultsMutex);
        fallback = defaultReferenceNumber;
    }
    return textField(report::request::DATA_FIELD_REFERENCE_NUMBER, fallback);
}

std::string FwUpdatePrivate::stmChipNameDefault() const
{
    std::lock_guard lock(defaultsMutex);
    return defaultStmRevision;
}

std::string FwUpdatePrivate::espChipNameDefault() const
{
    std::lock_guard lock(defaultsMutex);
    return defaultEspRevision;
}

std::string FwUpdatePrivate::stmChipName() const { return textField(stmRevisionFieldId, stmChipNameDefault()); }

std::string FwUpdatePrivate::espChipName() const
{
    // A device without a field for the ESP revision always gives the default name.
    return espRevisionFieldId ? textField(*espRevisionFieldId, espChipNameDefault()) : espChipNameDefault();
}

// ---- FwUpdate ---------------------------------------------------------------

FwUpdate::FwUpdate(RequestRegistry &requestRegistry, std::uint16_t stmRevisionFieldId,
                   std::optional<std::uint16_t> espRevisionFieldId, const Timings &timings)
    : d(std::make_unique<FwUpdatePrivate>(this, requestRegistry, stmRevisionFieldId, espRevisionFieldId, timings))
{
    // The callbacks keep the pointer to the private object and not this one. The flows that hold
    // them belong to that same object, and listeners added later are reached too, because the
    // lists are looked at on each call.
    FwUpdatePrivate *priv = d.get();
    d->direct->addFlashProgressChangedCallback([priv](const Progress &p) { priv->progressListeners.call(p); });
    d->direct->addFlashStepStatusChangedCallback([priv](const UpdateStepStatus &s) { priv->stepListeners.call(s); });
    d->ab->addFlashProgressChangedCallback([priv](const Progress &p) { priv->progressListeners.call(p); });
    d->ab->addFlashStepStatusChangedCallback([priv](const UpdateStepStatus &s) { priv->stepListeners.call(s); });
}

FwUpdate::FwUpdate(RequestRegistry &requestRegistry, std::uint16_t stmRevisionFieldId,
                   std::optional<std::uint16_t> espRevisionFieldId)
    : FwUpdate(requestRegistry, stmRevisionFieldId, espRevisionFieldId, Timings{})
{
}

FwUpdate::~FwUpdate() = default;

void FwUpdate::setDefaultReferenceNumber(const std::string &referenceNumber)
{
    std::lock_guard lock(d->defaultsMutex);
    d->defaultReferenceNumber = referenceNumber;
}

void FwUpdate::setDefaultSTMRevisionNumber(const std::string &revision)
{
    {
        // The lock ends before the direct flow is called, so its setter never runs with
        // defaultsMutex held.
        std::lock_guard lock(d->defaultsMutex);
        d->defaultStmRevision = revision;
    }
    d->direct->setDefaultSTMRevisionNumber(revision);
}

void FwUpdate::SetDefaultEspRevisionNumber(const std::string &revision)
{
    {
        std::lock_guard lock(d->defaultsMutex);
        d->defaultEspRevision = revision;
    }
    d->direct->setDefaultEspRevisionNumber(revision);
}

void FwUpdate::addFlashProgressChangedCallback(std::function<void(const Progress &)> &&callback)
{
    d->progressListeners.add(std::move(callback));
}

void FwUpdate::addFlashStepStatusChangedCallback(std::function<void(const UpdateStepStatus &)> &&callback)
{
    d->stepListeners.add(std::move(callback));
}

// Returns whether the update was started, not how it ended. When another one is running the answer
// is false and done is not called. After true the outcome comes through done, which for a refused
// package may already have happened before this returns.
bool FwUpdate::flash(const std::string &packagePath, std::optional<std::function<void(Error)>> &&done,
                     bool factoryReset, bool allowUnsetReference)
{
    // Tests and sets the flag in one operation, so of two simultaneous calls only one goes on.
    if (d->running.exchange(true)) {
        hidLog(HidLogLevel::Error, "A firmware update of the device is still running; {} is not installed.",
               packagePath);
        return false;
    }
    std::optional<FlashDoneCallback> reporting;
    FwUpdatePrivate::PackagePtr package;
    try {
        reporting = d->reportingOnce(std::move(done));
        // Opened once, here on the thread that starts the update, and
        // without waiting: the package is read on the protocol thread, which
        // a FIFO or a device would block for good, and by name it could be
        // another file by then.
        package = std::make_shared<const PackageFile>(packagePath);
    } catch (...) {
        // No callback will report this attempt, so the flag is cleared here; left set, it would
        // turn away each later update. The caller learns of the failure from the exception, not
        // through done.
        d->running = false;
        throw;
    }
    d->flash(std::move(package), std::move(reporting), factoryReset, allowUnsetReference, false);
    return true;
}

bool FwUpdate::updateRunning() const { return d->running; }

} // namespace tvx::devices::tevrix::hid::feature
