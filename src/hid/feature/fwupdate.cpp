#include "hid/feature/fwupdate.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <nlohmann/json.hpp>

#include "hid/feature/checksum.h"
#include "hid/feature/fwupdateprivate.h"
#include "hid/report/logging.h"

namespace tvx::devices::tevrix::hid::feature {

namespace {

constexpr char MANIFEST_FILE[] = "manifest.json";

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

constexpr std::uint32_t DEFAULT_ESP_MAX_FLASH_SIZE = 0x1000000;
constexpr std::size_t ARCHIVE_BLOCK_SIZE = 10240;

using Json = nlohmann::json;

// Logging must not turn a handled failure into an exception for the caller.
template <typename... Args>
void logQuietly(HidLogLevel level, fmt::format_string<Args...> format, Args &&...args) noexcept
{
    try {
        hidLog(level, format, std::forward<Args>(args)...);
    } catch (...) {
    }
}

// ---- manifest ---------------------------------------------------------------

// A value whose JSON type the manifest format does not allow.
class ManifestTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const Json *member(const Json &object, const char *key)
{
    if (!object.is_object()) {
        throw ManifestTypeError(fmt::format("cannot read \"{}\" of a value of type {}", key, object.type_name()));
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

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
    static const Json absent;
    const Json *file = member(image, JSON_FILE);
    readUpdateFile(file != nullptr ? *file : absent, update.file);
    return update;
}

FwUpdate::ESPUpdate readEspUpdate(const Json &image)
{
    FwUpdate::ESPUpdate update;
    readUpdateInfo(image, update);
    update.maxFlashSize = readUint32(image, JSON_MAX_FLASH_SIZE, DEFAULT_ESP_MAX_FLASH_SIZE);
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
    const Json document = Json::parse(content.begin(), content.end());
    FwUpdate::Manifest manifest;
    manifest.productName = readString(document, JSON_PRODUCT_NAME);
    manifest.supportedRefNumbers = readStringArray(document, JSON_SUPPORTED_REF_NUMBERS);
    manifest.version = readUint32(document, JSON_VERSION, 0);
    manifest.releaseDate = readString(document, JSON_RELEASE_DATE);
    if (const Json *images = readArray(document, JSON_IMAGES)) {
        for (const auto &image : *images) {
            const std::string type = readString(image, JSON_TYPE);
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
    Utf8EntryNames() : m_locale(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}))
    {
        if (m_locale != locale_t{}) {
            m_previous = uselocale(m_locale);
        }
    }
    ~Utf8EntryNames()
    {
        if (m_locale != locale_t{}) {
            uselocale(m_previous);
            freelocale(m_locale);
        }
    }
#endif
    Utf8EntryNames(const Utf8EntryNames &) = delete;
    Utf8EntryNames &operator=(const Utf8EntryNames &) = delete;

private:
#if !defined(_WIN32)
    locale_t m_locale{};
    locale_t m_previous{};
#endif
};

std::size_t entrySizeLimit(std::string_view entryName)
{
    return entryName == MANIFEST_FILE ? FwUpdatePrivate::MAX_MANIFEST_ENTRY_SIZE
                                      : FwUpdatePrivate::MAX_IMAGE_ENTRY_SIZE;
}

// Reads the current entry whole. The size in its header is only a claim: the
// data must deliver exactly that many bytes and then end, and only reading to
// the end lets libarchive compare the entry's CRC, for stored entries too.
std::vector<char> readEntryData(archive *reader, archive_entry *entry, std::string_view entryName)
{
    const std::size_t limit = entrySizeLimit(entryName);
    const bool sizeKnown = archive_entry_size_is_set(entry) != 0;
    const std::int64_t declared = sizeKnown ? archive_entry_size(entry) : 0;
    if (sizeKnown && declared == 0) {
        return {}; // an empty entry counts as missing
    }
    if (!sizeKnown) {
        hidLog(HidLogLevel::Warning, "Error while reading archive data: {}",
               fmt::format("entry {} declares no size", entryName));
        return {};
    }
    if (declared < 0 || static_cast<std::uint64_t>(declared) > limit) {
        hidLog(HidLogLevel::Warning, "Error while reading archive data: {}",
               fmt::format("entry {} declares {} bytes, accepted are 1 to {}", entryName, declared, limit));
        return {};
    }

    std::vector<char> content(static_cast<std::size_t>(declared));
    std::size_t received = 0;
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
    return content;
}

std::vector<char> readPackageEntry(const std::string &packagePath, const std::string &entryName)
{
    const Utf8EntryNames names; // before the reader, which keeps the character set it first sees
    const ArchiveReader reader(archive_read_new());
    if (!reader) {
        throw std::bad_alloc();
    }
    // A package is a plain zip. No decompression filter is enabled: some of
    // libarchive's filters run external programs on what they are given.
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), packagePath.c_str(), ARCHIVE_BLOCK_SIZE) != ARCHIVE_OK) {
        hidLog(HidLogLevel::Warning, "Archive defective: {}", errorText(reader.get()));
        return {};
    }

    archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return {}; // end of the archive, or a header too damaged to go on
        }
        const char *name = archive_entry_pathname(entry);
        if (name == nullptr) {
            name = archive_entry_pathname_utf8(entry);
        }
        if (name == nullptr) {
            // A name that cannot be decoded cannot be the wanted one; it
            // must not hide the entries after it.
            hidLog(HidLogLevel::Debug, "Skipping archive entry without a readable name: {}", errorText(reader.get()));
            continue;
        }
        if (status != ARCHIVE_OK) {
            return {}; // any other warning marks a damaged header
        }
        if (entryName == name) {
            return readEntryData(reader.get(), entry, entryName);
        }
    }
}

} // namespace

std::optional<FwUpdate::Manifest> FwUpdate::readManifestContent(const std::vector<char> &content)
{
    try {
        return parseManifest(content);
    } catch (const std::exception &error) {
        logQuietly(HidLogLevel::Error, "json parse error {}", error.what());
    } catch (...) {
        logQuietly(HidLogLevel::Error, "json parse error {}", "unknown failure");
    }
    return std::nullopt;
}

std::vector<char> FwUpdatePrivate::readZipFileContent(const std::string &packagePath, const std::string &entryName)
{
    try {
        return readPackageEntry(packagePath, entryName);
    } catch (const std::exception &error) {
        logQuietly(HidLogLevel::Warning, "Error while reading archive data: {}", error.what());
    } catch (...) {
        logQuietly(HidLogLevel::Warning, "Error while reading archive data: {}", "unknown failure");
    }
    return {};
}

FwUpdate::Error FwUpdatePrivate::checkUpdateFileValidity(const FwUpdate::UpdateFile &file)
{
    if (file.content.empty()) {
        logQuietly(HidLogLevel::Error, "Can't open file: {}", file.file);
        return FwUpdate::Error::CannotOpenFile;
    }
    // Packages leave "crc32" at 0 where they give no checksum.
    if (file.crc32 != 0 && file.crc32 != getCrc32(file.content)) {
        logQuietly(HidLogLevel::Error, "CRC mismatch: {}", file.file);
        return FwUpdate::Error::CrcMismatch;
    }
    return FwUpdate::Error::None;
}

std::uint32_t FwUpdatePrivate::getCrc32(const std::vector<char> &content)
{
    return standardCrc32(content);
}

} // namespace tvx::devices::tevrix::hid::feature
