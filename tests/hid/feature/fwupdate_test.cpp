/*
 * Checks the two stages a firmware package passes through: manifest JSON is parsed into a
 * structure, and the files it names are read from the zip and compared with their CRC. Most checks
 * are tables of rows run by one test body. Package tests share a fixture that writes archives to a
 * temporary directory and captures the log for the length of a test. Failure reaches the caller as
 * an empty optional, empty content or an error code, so the tests also look at the log lines,
 * which tell one cause from another.
 */
#include <clocale>
#include <cstring>
#include <functional>
#include <locale.h>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hid/feature/fwupdate.h"
#include "hid/feature/fwupdateprivate.h"
#include "hid/feature/packagefile.h"
#include "logcapture.h"
#include "updatefixtures.h"

using namespace tvx::devices::tevrix::hid::feature;
using tvx::test::Bytes;
using tvx::test::bytesOf;
using tvx::test::ZipEntry;

namespace {

TVX_PRINT_CASES_BY_NAME

std::optional<FwUpdate::Manifest> parse(std::string_view text) { return FwUpdate::readManifestContent(bytesOf(text)); }

// ---- manifest ---------------------------------------------------------------

TEST(ReadManifestContent, ReadsEveryFieldInPackageOrder)
{
    const auto manifest = parse(tvx::test::exampleManifest());
    ASSERT_TRUE(manifest);
    FwUpdate::Manifest expected;
    expected.productName = "Ovra 96";
    expected.supportedRefNumbers = {"4010-96", "4010-97"};
    expected.version = 30201;
    expected.releaseDate = "2026-11-02";
    // The nested braces follow the structure: the date, version and revision group, then the flash
    // size limit, then the file with name, CRC and content. The content stays empty here because
    // parsing the manifest reads no package entry. The limit stays 0 for both STM kinds; the ESP
    // image below carries 8388608, which is 8 MiB, and a flash address for each of its files.
    expected.stmUpdates = {{{"2026-10-30", 302, "STM32F411CE"}, 0, {"stm/app.bin", 0, {}}}};
    expected.stmAbUpdates = {{{"", 303, "STM32H563"}, 0, {"stm/app.tvxr", 0, {}}}};
    expected.espUpdates = {{{"", 17, "ESP32S3"},
                            8388608,
                            {{{"esp/boot.bin", 0, {}}, 0}, {{"esp/app.bin", 0, {}}, 65536}}}};
    EXPECT_EQ(*manifest, expected);
}

struct ReadableCase {
    const char *name;
    const char *json;
    // Runs only after parsing succeeded, so it can take the manifest by reference. An ASSERT
    // inside it leaves just the lambda, which is enough to protect the indexing that follows it.
    std::function<void(const FwUpdate::Manifest &)> check;
};

class ReadableManifest : public testing::TestWithParam<ReadableCase> {};

TEST_P(ReadableManifest, Parses)
{
    // Has to exist before the parse, or lines logged during it would be missed. Skipped images and
    // defaulted fields must leave the log empty, so leniency here is silent.
    tvx::test::LogCapture log;
    const auto manifest = parse(GetParam().json);
    ASSERT_TRUE(manifest);
    GetParam().check(*manifest);
    EXPECT_TRUE(log.entries().empty());
}

// These rows fix what the parser tolerates. Type names are compared exactly, so "stm" in lower
// case is skipped like the unknown "BLE" and like an image with no type at all. An STM image still
// needs its "file" object, but that object may be empty.
const ReadableCase kReadable[] = {
    {"EmptyObject", "{}", [](const auto &m) { EXPECT_EQ(m, FwUpdate::Manifest{}); }},
    {"UnknownOrMistypedImageTypesAreSkipped",
     R"({"images": [{"type": "stm", "file": {"file": "a"}}, {"revision": "STM32F411CE"}, {"type": "BLE"}],
         "extra": [1, 2]})",
     [](const auto &m) { EXPECT_EQ(m, FwUpdate::Manifest{}); }},
    {"EspMaxFlashSizeDefaultsTo16MiB", R"({"images": [{"type": "ESP"}]})",
     [](const auto &m) {
         ASSERT_EQ(m.espUpdates.size(), 1u);
         // 0x1000000 is 16 * 1024 * 1024 bytes, the value used when an ESP image gives no
         // maxFlashSize.
         EXPECT_EQ(m.espUpdates[0].maxFlashSize, 0x1000000u);
         EXPECT_TRUE(m.espUpdates[0].files.empty());
     }},
    {"StmIgnoresMaxFlashSize", R"({"images": [{"type": "STM", "maxFlashSize": 5, "file": {}}]})",
     [](const auto &m) {
         ASSERT_EQ(m.stmUpdates.size(), 1u);
         EXPECT_EQ(m.stmUpdates[0].maxFlashSize, 0u);
         EXPECT_EQ(m.stmUpdates[0].file, FwUpdate::UpdateFile{});
     }},
    {"WholeNumbersUpTo32Bits",
     R"({"version": 4294967295, "images": [{"type": "ESP", "version": 3.0, "maxFlashSize": 1e3,
         "files": [{"crc32": 4294967295, "address": -0}]}]})",
     [](const auto &m) {
         // Numbers are judged by value and not by spelling: 3.0 is accepted as 3, 1e3 as 1000 and
         // -0 as 0. 4294967295 is the largest value that fits in 32 bits; one more is refused by
         // the Above32Bits rows further down.
         EXPECT_EQ(m.version, 0xFFFFFFFFu);
         ASSERT_EQ(m.espUpdates.size(), 1u);
         EXPECT_EQ(m.espUpdates[0].version, 3u);
         EXPECT_EQ(m.espUpdates[0].maxFlashSize, 1000u);
         ASSERT_EQ(m.espUpdates[0].files.size(), 1u);
         EXPECT_EQ(m.espUpdates[0].files[0].crc32, 0xFFFFFFFFu);
         EXPECT_EQ(m.espUpdates[0].files[0].address, 0u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, ReadableManifest, testing::ValuesIn(kReadable),
                         tvx::test::CaseName{});

struct UnreadableCase {
    // Owned strings, unlike the literals of the readable cases, because many of these names and
    // texts are put together at run time.
    std::string name;
    std::string json;
};

class UnreadableManifest : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableManifest, GivesNoManifestAndAnErrorLine)
{
    tvx::test::LogCapture log;
    EXPECT_FALSE(parse(GetParam().json));
    // Together the two counts demand exactly one line in the whole log: the parse error, with no
    // second message from another layer.
    EXPECT_EQ(log.count(HidLogLevel::Error, "json parse error "), 1u);
    EXPECT_EQ(log.entries().size(), 1u);
}

// A manifest with the value at one number key, the others left out.
std::string withNumber(std::string_view key, std::string_view value)
{
    // The key decides where the value goes: version at the top level, maxFlashSize in an ESP
    // image, crc32 and address in a file entry of such an image. Doubled braces are literal ones
    // to fmt. For crc32 and -1 the result is {"images": [{"type": "ESP", "files": [{"file": "f",
    // "crc32": -1}]}]}.
    if (key == "version") {
        return fmt::format(R"({{"version": {}}})", value);
    }
    if (key == "maxFlashSize") {
        return fmt::format(R"({{"images": [{{"type": "ESP", "maxFlashSize": {}}}]}})", value);
    }
    return fmt::format(R"({{"images": [{{"type": "ESP", "files": [{{"file": "f", "{}": {}}}]}}]}})", key, value);
}

std::vector<UnreadableCase> unreadableCases()
{
    // Shape errors are listed by hand. One bad element fails the whole manifest; it is not dropped
    // the way an image of unknown type is. A missing or null "file" is fatal for the STM kinds,
    // although an ESP image without "files" is readable.
    std::vector<UnreadableCase> cases = {
        {"VersionAsString", R"({"version": "3"})"},
        {"StmWithoutFile", R"({"images": [{"type": "STM", "revision": "STM32F411CE"}]})"},
        {"StmAbWithFileNull", R"({"images": [{"type": "STM_AB", "file": null}]})"},
        {"TopLevelArray", "[]"},
        {"TrailingContent", "{} {}"},
        {"NotJson", R"({"version": )"},
        {"EmptyContent", ""},
        {"ImagesNotArray", R"({"images": {"type": "STM"}})"},
        {"ImageNotObject", R"({"images": [1]})"},
        {"FilesElementNotObject", R"({"images": [{"type": "ESP", "files": ["a.bin"]}]})"},
        {"RefNumberNotString", R"({"supportedRefNumbers": ["4010", 4011]})"},
        {"ProductNameNull", R"({"productName": null})"},
        {"TypeNotString", R"({"images": [{"type": 1}]})"},
    };
    static const char *const keys[] = {"version", "crc32", "address", "maxFlashSize"};
    // Each value is one that a plain conversion to an unsigned 32-bit number could turn into
    // something plausible: -1 would wrap, 1.5 would become 1, 4294967296 would become 0 and -0.5
    // would be cut to 0. The value is pasted in as raw JSON, which is why the string row carries
    // its own quotes.
    static const std::pair<const char *, const char *> values[] = {
        {"Negative", "-1"},         {"Fractional", "1.5"}, {"Above32Bits", "4294967296"},
        {"Huge", "1e20"},           {"Boolean", "true"},   {"String", "\"1\""},
        {"NegativeFloat", "-0.5"},
    };
    // Crosses 4 keys with 7 values, which adds 28 cases to the 13 above. Names join both parts, as
    // in crc32Negative, and must stay distinct because gtest refuses duplicate test names.
    for (const char *key : keys) {
        for (const auto &[valueName, value] : values) {
            cases.push_back({fmt::format("{}{}", key, valueName), withNumber(key, value)});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, UnreadableManifest, testing::ValuesIn(unreadableCases()),
                         tvx::test::CaseName{});

// ---- image validation -------------------------------------------------------

TEST(GetCrc32, IsTheStandardCrc32)
{
    // 0xCBF43926 is the published check value of CRC-32 for these nine digits, so another
    // polynomial, start value or final XOR would show here.
    EXPECT_EQ(FwUpdatePrivate::getCrc32(bytesOf("123456789")), 0xCBF43926u);
    EXPECT_EQ(FwUpdatePrivate::getCrc32({}), 0u);
}

TEST(CheckUpdateFileValidity, Table)
{
    struct Case {
        Bytes content;
        std::uint32_t crc32;
        FwUpdate::Error expected;
        const char *logLine; // at error level, or none
    };
    // Empty content counts as a file that could not be opened, whatever CRC is given. With content
    // present, a CRC of 0 means that none was declared and the comparison is skipped. 0xCBF43927
    // is off by one bit and must fail. The last row shows that a single zero byte is content and
    // not emptiness.
    const Case cases[] = {
        {{}, 0, FwUpdate::Error::CannotOpenFile, "Can't open file: fw/app.bin"},
        {{}, 0xCBF43926, FwUpdate::Error::CannotOpenFile, "Can't open file: fw/app.bin"},
        {bytesOf("123456789"), 0, FwUpdate::Error::None, nullptr},
        {bytesOf("123456789"), 0xCBF43926, FwUpdate::Error::None, nullptr},
        {bytesOf("123456789"), 0xCBF43927, FwUpdate::Error::CrcMismatch, "CRC mismatch: fw/app.bin"},
        {Bytes{'\0'}, 0xD202EF8D, FwUpdate::Error::None, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "crc32 " << c.crc32 << ", " << c.content.size() << " bytes");
        tvx::test::LogCapture log;
        EXPECT_EQ(FwUpdatePrivate::checkUpdateFileValidity({"fw/app.bin", c.crc32, c.content}), c.expected);
        const auto entries = log.entries();
        if (c.logLine == nullptr) {
            EXPECT_TRUE(entries.empty());
        } else {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].level, HidLogLevel::Error);
            EXPECT_EQ(entries[0].message, c.logLine);
        }
    }
}

// ---- package entries --------------------------------------------------------

class PackageTest : public testing::Test {
protected:
    // Tests that need two archives side by side pass different names; a repeated name writes to
    // the same path.
    std::string writePackage(const std::vector<ZipEntry> &entries, const char *name = "package.zip")
    {
        const auto path = m_dir / name;
        tvx::test::writeZip(path, entries);
        return path.string();
    }
    std::string writeBytes(const Bytes &bytes)
    {
        // A name other than the default of writePackage, so altered bytes do not replace the
        // archive they were made from.
        const auto path = m_dir / "package.bin";
        tvx::test::writeFile(path, bytes);
        return path.string();
    }
    static std::vector<char> read(const std::string &path, const std::string &name)
    {
        // Opens the archive anew on every call, so no read position carries over from one read to
        // the next. An empty result stands for every kind of failure.
        return FwUpdatePrivate::readZipFileContent(PackageFile(path), name);
    }

    tvx::test::TempDir m_dir;
    tvx::test::LogCapture m_log;
};

TEST_F(PackageTest, ExamplePackageReadsAndValidates)
{
    const auto path = writePackage(tvx::test::examplePackageEntries());
    const auto manifest = FwUpdate::readManifestContent(read(path, "manifest.json"));
    ASSERT_TRUE(manifest);
    // The order fixes the index used below: 0 is the STM file, 1 the STM_AB file, 2 the ESP boot
    // file and 3 the ESP app file. Only the common file part of the ESP entries is kept, without
    // the flash address.
    std::vector<FwUpdate::UpdateFile> files{manifest->stmUpdates.at(0).file, manifest->stmAbUpdates.at(0).file};
    for (const auto &file : manifest->espUpdates.at(0).files) {
        files.push_back(file);
    }
    for (auto &file : files) {
        // The content must be filled in before the check, since an empty one is reported as a file
        // that cannot be opened.
        file.content = read(path, file.file);
        EXPECT_EQ(FwUpdatePrivate::checkUpdateFileValidity(file), FwUpdate::Error::None) << file.file;
    }
    EXPECT_EQ(files[3].content, Bytes(300, 'e'));
    EXPECT_TRUE(m_log.entries().empty());
}

struct EntryCase {
    const char *name;
    std::vector<ZipEntry> entries;
    std::string wanted;
    Bytes expected; // empty: not found
};

// Takes the parameter through WithParamInterface because PackageTest already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class PackageEntry : public PackageTest, public testing::WithParamInterface<EntryCase> {};

TEST_P(PackageEntry, ReadsTheEntryWithExactlyThatName)
{
    // A host that never called setlocale runs under "C"; names must be found all the same.
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    const auto path = writePackage(GetParam().entries);
    EXPECT_EQ(read(path, GetParam().wanted), GetParam().expected);
    // Called with a null locale, uselocale only reports the current one. LC_GLOBAL_LOCALE means
    // the thread has no locale of its own, so whatever the reader switches to while it decodes
    // names has to be undone before it returns.
    EXPECT_EQ(uselocale(locale_t{}), LC_GLOBAL_LOCALE);
    // Holds for the rows that find nothing too: a missing name or an empty entry is no reason for
    // a warning.
    EXPECT_EQ(m_log.count(HidLogLevel::Warning, ""), 0u);
    EXPECT_EQ(m_log.count(HidLogLevel::Error, ""), 0u);
}

// The UTF-8 names are split into two literals because a hex escape takes in every hex digit after
// it, and the "be" of "ber" would be read as part of \xBC. No split is needed before ".bin". The
// byte \xFF occurs in no valid UTF-8, yet the walk has to go on past it. In the zero-size row the
// first match ends the search, so the later entry of the same name is not used.
const EntryCase kEntries[] = {
    {"Deflated", {{"a.bin", bytesOf("alpha")}, {"b.bin", bytesOf("bravo")}}, "b.bin", bytesOf("bravo")},
    {"Stored", {{"a.bin", bytesOf("alpha"), true}}, "a.bin", bytesOf("alpha")},
    {"Missing", {{"a.bin", bytesOf("alpha")}}, "b.bin", {}},
    {"ManifestInSubdirectory", {{"pkg/manifest.json", bytesOf("{}")}}, "manifest.json", {}},
    {"NamesAreCaseSensitive", {{"Manifest.json", bytesOf("{}")}}, "manifest.json", {}},
    {"FirstOfDuplicateNamesWins", {{"a.bin", bytesOf("first")}, {"a.bin", bytesOf("second")}}, "a.bin",
     bytesOf("first")},
    {"ZeroSizeEntryReadsAsMissing", {{"a.bin", {}}, {"a.bin", bytesOf("later")}}, "a.bin", {}},
    {"Utf8Name", {{"fw/\xC3\xBC" "ber.bin", bytesOf("umlaut")}}, "fw/\xC3\xBC" "ber.bin", bytesOf("umlaut")},
    {"UndecodableNameDoesNotEndTheWalk",
     {{"bad\xFF.bin", bytesOf("x")}, {"fw/\xC3\xA9.bin", bytesOf("y")}, {"manifest.json", bytesOf("{}")}},
     "manifest.json", bytesOf("{}")},
    {"PathLikeNamesAreOnlyCompared", {{"../../etc/passwd", bytesOf("not a system file")}}, "../../etc/passwd",
     bytesOf("not a system file")},
};

INSTANTIATE_TEST_SUITE_P(Table, PackageEntry, testing::ValuesIn(kEntries),
                         tvx::test::CaseName{});

TEST_F(PackageTest, EntriesAboveTheirLimitAreRefused)
{
    // The reader is given no limit; it picks one from the entry name, which is why the manifest
    // and an image are tried separately. The limit itself is still accepted and one byte more is
    // refused whole, not cut short.
    const struct {
        std::string name;
        std::size_t limit;
    } cases[] = {{"manifest.json", FwUpdatePrivate::MAX_MANIFEST_ENTRY_SIZE},
                 {"stm/app.bin", FwUpdatePrivate::MAX_IMAGE_ENTRY_SIZE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto atLimit = writePackage({{c.name, Bytes(c.limit, 'x')}}, "at.zip");
        EXPECT_EQ(read(atLimit, c.name).size(), c.limit);
        const auto overLimit = writePackage({{c.name, Bytes(c.limit + 1, 'x')}}, "over.zip");
        // The log lasts for the whole test, so it is emptied here to make the count below belong
        // to this one read.
        m_log.clear();
        EXPECT_TRUE(read(overLimit, c.name).empty());
        EXPECT_EQ(m_log.count(HidLogLevel::Warning, fmt::format("accepted are 1 to {}", c.limit)), 1u);
    }
}

TEST_F(PackageTest, NamesFromThePackageNeverReachTheFileSystem)
{
    // Puts a real file beside the package under the name that is asked for. A reader that fell
    // back to the disk, by the relative or by the absolute path, would return "on disk" instead of
    // nothing.
    std::filesystem::create_directories(m_dir / "stm");
    tvx::test::writeFile(m_dir / "stm" / "app.bin", bytesOf("on disk"));
    const auto path = writePackage({{"manifest.json", bytesOf("{}")}});
    EXPECT_TRUE(read(path, "stm/app.bin").empty());
    EXPECT_TRUE(read(path, (m_dir / "stm" / "app.bin").string()).empty());
}

TEST_F(PackageTest, PathThatCannotBeOpenedIsDefective)
{
    EXPECT_TRUE(read((m_dir / "absent.zip").string(), "manifest.json").empty());
    // Counted before the directory is read, so the one line belongs to the absent file.
    EXPECT_EQ(m_log.count(HidLogLevel::Warning, "Archive defective: "), 1u);
    EXPECT_TRUE(read(m_dir.path().string(), "manifest.json").empty()); // a directory
}

// Read from the front only, as a package whose central directory is lost is,
// an entry whose sizes follow its data and whose header gives none arrives
// without one.
TEST_F(PackageTest, EntryWithoutSizeIsRefused)
{
    Bytes zip = tvx::test::readFile(writePackage({{"a.bin", bytesOf("deflated, size after the data")}}));
    tvx::test::patchDeclaredSize(zip, "a.bin", 0);
    // The four bytes PK\1\2 open a record of the central directory. Cutting at the first of them
    // leaves the local header and the data, so the reader has no other place to learn the size
    // from.
    zip.resize(std::string_view(zip.data(), zip.size()).find("PK\1\2"));
    EXPECT_TRUE(read(writeBytes(zip), "a.bin").empty());
    EXPECT_EQ(m_log.count(HidLogLevel::Warning, "entry a.bin declares no size"), 1u);
}

// Not even a failing log sink turns a refused package into an exception.
TEST_F(PackageTest, ReadersThrowNothing)
{
    const auto saved = hid_logger_function;
    // Replaces the process-wide sink, so it must be put back at the end or later tests would log
    // into a function that throws. The checks in between are EXPECTs for that reason: an ASSERT
    // would return before the sink is restored.
    hid_logger_function = [](HidLogLevel, const std::string &, std::string) { throw std::runtime_error("sink"); };
    const auto path = writePackage({{"a.bin", bytesOf("alpha"), true}});
    Bytes zip = tvx::test::readFile(path);
    // The entry is stored uncompressed, so the flipped bit changes 'a' to '`' and leaves the zip
    // structure intact; only the CRC can reveal it.
    zip[tvx::test::firstEntryDataOffset(zip)] ^= 1;
    EXPECT_TRUE(read(writeBytes(zip), "a.bin").empty());
    EXPECT_TRUE(read((m_dir / "absent.zip").string(), "a.bin").empty());
    EXPECT_FALSE(parse("[]"));
    EXPECT_EQ(FwUpdatePrivate::checkUpdateFileValidity({"a.bin", 1, bytesOf("alpha")}), FwUpdate::Error::CrcMismatch);
    hid_logger_function = saved;
}

struct DamageCase {
    const char *name;
    // Applied to a zip holding only "a.bin" of the given size.
    std::function<Bytes(Bytes, std::uint32_t)> damage;
    bool stored;
    // Null where the row asks only for empty content and leaves the log text open.
    const char *logText; // expected in a warning line, or none
};

class DamagedPackage : public PackageTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedPackage, GivesNoContent)
{
    const Bytes content = bytesOf("a firmware image that is long enough to be deflated, deflated, deflated");
    const auto path = writePackage({{"a.bin", content, GetParam().stored}});
    const Bytes zip = tvx::test::readFile(path);
    ASSERT_EQ(read(path, "a.bin"), content); // the package is good before the damage
    const auto size = static_cast<std::uint32_t>(content.size());
    // The declared size handed to the damage function is the uncompressed length, which the size
    // rows raise or lower by one.
    EXPECT_TRUE(read(writeBytes(GetParam().damage(zip, size)), "a.bin").empty());
    if (GetParam().logText != nullptr) {
        // The log is not cleared after the good read, so a count of one also shows that the
        // undamaged package did not cause this warning.
        EXPECT_EQ(m_log.count(HidLogLevel::Warning, GetParam().logText), 1u);
    }
}

Bytes flipDataByte(Bytes zip, std::uint32_t /*size*/)
{
    // Offset 3 lies inside the entry data. In the stored row it turns the 'i' of "firmware" into
    // 'h', which leaves every length right and only the checksum wrong; in the deflated row it
    // alters the compressed stream.
    zip[tvx::test::firstEntryDataOffset(zip) + 3] ^= 0x01;
    return zip;
}

Bytes declareSize(Bytes zip, std::uint32_t size)
{
    // Changes what the archive claims and leaves the data as it was, so claim and data disagree.
    tvx::test::patchDeclaredSize(zip, "a.bin", size);
    return zip;
}

// 0x7FFFFFF0 is 2147483632, the number expected in the log, and that row is refused for the size
// it declares. Sizes wrong by a single byte are instead found while the data is read, hence the
// other message.
const DamageCase kDamage[] = {
    {"Truncated", [](Bytes zip, std::uint32_t) { return Bytes(zip.begin(), zip.begin() + static_cast<long>(zip.size() / 2)); }, false,
     nullptr},
    {"EmptyFile", [](Bytes, std::uint32_t) { return Bytes{}; }, false, nullptr},
    {"NotAZip", [](Bytes, std::uint32_t) { return bytesOf("manifest.json, but as plain text"); }, false, nullptr},
    // Only plain zips are read; no decompression filter is tried on a package.
    {"GzippedZip", [](Bytes zip, std::uint32_t) { return tvx::test::gzipBytes(zip); }, false, nullptr},
    {"StoredDataChanged", flipDataByte, true, "Error while reading archive data: "},
    {"DeflatedDataChanged", flipDataByte, false, "Error while reading archive data: "},
    {"DeclaresTwoGiB", [](Bytes zip, std::uint32_t) { return declareSize(std::move(zip), 0x7FFFFFF0); }, false,
     "declares 2147483632 bytes"},
    {"DeclaresOneByteMoreStored", [](Bytes zip, std::uint32_t size) { return declareSize(std::move(zip), size + 1); }, true,
     "Error while reading archive data: "},
    {"DeclaresOneByteLessStored", [](Bytes zip, std::uint32_t size) { return declareSize(std::move(zip), size - 1); }, true,
     "Error while reading archive data: "},
    {"DeclaresOneByteLessDeflated", [](Bytes zip, std::uint32_t size) { return declareSize(std::move(zip), size - 1); }, false,
     "Error while reading archive data: "},
};

INSTANTIATE_TEST_SUITE_P(Table, DamagedPackage, testing::ValuesIn(kDamage),
                         tvx::test::CaseName{});

} // namespace
