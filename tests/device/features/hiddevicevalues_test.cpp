/*
 * Checks the getters behind values() against a virtual reader: the error code, the output and, in
 * places, how many requests went out. A test opens a reader by kind, optionally with some reports
 * left out, then changes its answers through the tvx_fakehid calls and runs a getter. The fake's
 * calls need the reader handle, so they come after openReader and before the getter they are meant
 * to influence. Outputs are usually preset to a value other than the expected one, so that an
 * output left alone can be told from one written. loseTransport() comes last in a test or is
 * followed only by calls expected to fail or to work without the device.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "featurefixture.h"
#include "hid/report/request/datafields.h"

using namespace tevrix::device::library::detail::device;
using namespace tvx::devices::tevrix::hid;
using namespace tvx::test;

namespace {

using DeviceValues = FeatureFixture;

// On the ovrasolo the same field number is its auto mode, so a read counted under this number is
// not by itself a parts-aligned query.
constexpr uint16_t kPartsAligned = report::request::DATA_FIELD_PARTS_ALIGNED;
constexpr uint16_t kLabel = report::request::DATA_FIELD_LABEL;

// One row of the status decision: how the reader is set up, what the call must answer and what it
// may cost in requests.
struct StatusCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // characters GoogleTest accepts in names.
    const char *name;
    // Prepares the reader (or the device) after the open.
    std::function<void(DeviceValues &, int reader)> prepare;
    // Passed to openReader, so these reports are already absent during the open, whereas prepare
    // changes a reader that opened normally.
    std::vector<uint16_t> missingReports;
    // Expected in the output even when code is an error: a refused status request must still write
    // UNKNOWN.
    tevrix_device_state state;
    tevrix_error_code code;
    // Status and versions requests the call sends.
    std::size_t statusRequests;
    // Zero where the status answer already decides, where the report is unsupported, or where the
    // device is known to be in its bootloader.
    std::size_t versionsRequests;
};

// Adds the parameter to the fixture. The reboot helper is public because a lambda in the case
// table calls it from outside the class, after casting the fixture down to Status.
class Status : public DeviceValues, public ::testing::WithParamInterface<StatusCase> {
public:
    // A failed ASSERT leaves only this function, not the test that called it; the Decision test
    // would go on and fail on its own expectations.
    void rebootIntoBootloader() { ASSERT_EQ(reboot(*device, rebooted).code, CallbackRecorder::ReturnCode::Success); }
};

TEST_P(Status, Decision)
{
    const auto &c = GetParam();
    openReader("dorv96", c.missingReports);
    if (c.prepare) {
        c.prepare(*this, reader);
    }
    // Counted after the open and the preparation, so the differences below hold only what
    // getDeviceStatus itself sends.
    const std::size_t statusBefore = written(REPORT_ID_STATUS);
    const std::size_t versionsBefore = written(REPORT_ID_VERSIONS);

    // A state record of the registry, written under the registry's lock.
    auto *state = record(memory().deviceStatus());
    *state = TEVRIX_DEVICE_STATE_OK;
    // The record starts at OK, so a row that expects another state also proves that the call wrote
    // it.
    EXPECT_EQ(values().getDeviceStatus(state).get(), c.code);
    EXPECT_EQ(*state, c.state);
    EXPECT_EQ(written(REPORT_ID_STATUS) - statusBefore, c.statusRequests);
    EXPECT_EQ(written(REPORT_ID_VERSIONS) - versionsBefore, c.versionsRequests);
}

// Element 0 is the system version, the same element kSystemVersion takes from the defaults. It is
// zero here while other elements are not, which the SystemVersionZero row expects to be read as
// the bootloader.
constexpr std::array<uint32_t, 6> kBootloaderVersions{0, 0x02040000, 0, 0x01020000, 0, 0x01010000};

// Together the rows fix the order of the decision. A device known to have rebooted into its
// bootloader is answered without a request. Otherwise the status goes first, and an error byte
// such as 3 ends it with ERROR after 1 status and 0 versions requests. Only then are the versions
// asked: a zero system version means BOOTLOADER, and a reader without that report counts as OK.
INSTANTIATE_TEST_SUITE_P(
    DeviceValues, Status,
    ::testing::Values(
        StatusCase{"Application", {}, {}, TEVRIX_DEVICE_STATE_OK, TEVRIX_ERROR_NONE, 1, 1},
        StatusCase{"StatusFails",
                   [](DeviceValues &, int r) { tvx_fakehid_nack(r, REPORT_ID_STATUS, 2, 1); },
                   {},
                   TEVRIX_DEVICE_STATE_UNKNOWN,
                   TEVRIX_ERROR_REQUEST_FAILED,
                   1,
                   0},
        StatusCase{"ErrorByteWithoutVersionsRequest",
                   [](DeviceValues &, int r) { tvx_fakehid_set_status(r, 1, 0, 3, 0, 0, 1); },
                   {},
                   TEVRIX_DEVICE_STATE_ERROR,
                   TEVRIX_ERROR_NONE,
                   1,
                   0},
        StatusCase{"SystemVersionZero",
                   [](DeviceValues &, int r) { tvx_fakehid_set_versions(r, kBootloaderVersions.data()); },
                   {},
                   TEVRIX_DEVICE_STATE_BOOTLOADER,
                   TEVRIX_ERROR_NONE,
                   1,
                   1},
        StatusCase{"VersionsUnsupported", {}, {REPORT_ID_VERSIONS}, TEVRIX_DEVICE_STATE_OK, TEVRIX_ERROR_NONE, 1, 0},
        // Opened for the application, now in its bootloader: no request.
        StatusCase{"BootloaderOfADeviceOpenedForTheApplication",
                   [](DeviceValues &fixture, int) { static_cast<Status &>(fixture).rebootIntoBootloader(); },
                   {},
                   TEVRIX_DEVICE_STATE_BOOTLOADER,
                   TEVRIX_ERROR_NONE,
                   0,
                   0}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_F(DeviceValues, StatusWithoutTransportIsUnknown)
{
    openReader("dorv96");
    loseTransport();
    // Preset to OK, so that UNKNOWN below shows the output is written even though no device can be
    // asked.
    tevrix_device_state state = TEVRIX_DEVICE_STATE_OK;
    EXPECT_EQ(values().getDeviceStatus(&state).get(), TEVRIX_ERROR_NOT_CONNECTED);
    EXPECT_EQ(state, TEVRIX_DEVICE_STATE_UNKNOWN);
    // The transport is still lost here, so this also shows that the null pointer is refused before
    // the connection is looked at.
    EXPECT_EQ(values().getDeviceStatus(nullptr).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
}

// One row of the information test: which sources the reader offers, and the texts and type that
// must come out of them.
struct InfoCase {
    const char *name;
    const char *kind;
    // Set: data field 3 holds it.
    const char *label;
    // Takes the reference field away, so that the reference number has to be found in the label.
    bool withoutReferenceField;
    // Without the versions report the firmware text has to come from another source than the
    // system version.
    std::vector<uint16_t> missingReports;
    std::string serial;
    std::string reference;
    std::string firmware;
    tevrix_device_types type;
};

// Separate from Status because a parameterised fixture carries one parameter type.
class Information : public DeviceValues, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(Information, Texts)
{
    const auto &c = GetParam();
    openReader(c.kind, c.missingReports);
    if (c.label != nullptr) {
        // A null label leaves the text the virtual reader brings along, from which the first row
        // expects the serial S1.
        ASSERT_TRUE(tvx_fakehid_set_field_text(reader, report::request::DATA_FIELD_LABEL, c.label));
    }
    if (c.withoutReferenceField) {
        ASSERT_TRUE(tvx_fakehid_remove_field(reader, report::request::DATA_FIELD_REFERENCE_NUMBER));
    }
    auto *info = record(memory().deviceInfo());
    EXPECT_EQ(values().getDeviceInfo(info).get(), TEVRIX_ERROR_NONE);
    // The right side is a std::string, so this compares the characters; with a literal on that
    // side, as in later tests, EXPECT_STREQ is needed.
    EXPECT_EQ(info->serial_number, c.serial);
    EXPECT_EQ(info->ref_number, c.reference);
    EXPECT_EQ(info->firmware_version, c.firmware);
    EXPECT_EQ(info->type, c.type);
}

// The virtual readers' system version in decimal.
const std::string kSystemVersion = std::to_string(VirtualDevice::defaultVersions()[0]);

// Each row takes a text from a different source. From "SN: AB12-9 REF: R 17" the serial is AB12,
// ending before the dash, while the reference is "R 17", inner space included; it counts only
// because that row removes the reference field. The ovra96 row lacks the versions report and so
// expects a version text instead of the decimal number.
INSTANTIATE_TEST_SUITE_P(
    DeviceValues, Information,
    ::testing::Values(
        // The reader's own label carries its serial number.
        InfoCase{"ReferenceFieldAndVersions", "dorv96", nullptr, false, {}, "S1", "REF-dorv96", kSystemVersion,
                 TEVRIX_DEVICE_TYPE_DORV96},
        // A label without the serial label gives its whole text.
        InfoCase{"LabelWithoutTheSerialLabel", "dorv96", "Tevrix dorv96", false, {}, "Tevrix dorv96", "REF-dorv96",
                 kSystemVersion, TEVRIX_DEVICE_TYPE_DORV96},
        InfoCase{"LabelWhenTheReferenceFieldIsMissing", "sivo96", "SN: AB12-9 REF: R 17", true, {}, "AB12", "R 17",
                 kSystemVersion, TEVRIX_DEVICE_TYPE_SIVO96},
        InfoCase{"VersionTextWithoutVersions", "ovra96", "SN: Q7", false, {REPORT_ID_VERSIONS}, "Q7", "REF-ovra96",
                 "Ovra96 v2.4.0 14-03-2024", TEVRIX_DEVICE_TYPE_OVRA96}),
    [](const auto &param) { return std::string(param.param.name); });

// The longest text a reader can send is searched whole.
TEST_F(DeviceValues, InformationOfALabelOfSixtyFourKibibytes)
{
    openReader("dorv96");
    // "SN: " takes 4 characters, so the label is exactly 65536 long and 65532 of them are the
    // serial. Comparing the full strings would expose a length that is cut or wraps at 16 bits.
    const std::string label = "SN: " + std::string(64 * 1024 - 4, 'A');
    ASSERT_TRUE(tvx_fakehid_set_field_text(reader, report::request::DATA_FIELD_LABEL, label.c_str()));
    // With this field present the label would not be needed for the reference number, and its
    // search would go untested.
    ASSERT_TRUE(tvx_fakehid_remove_field(reader, report::request::DATA_FIELD_REFERENCE_NUMBER));
    auto *info = record(memory().deviceInfo());
    EXPECT_EQ(values().getDeviceInfo(info).get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(info->serial_number, std::string(64 * 1024 - 4, 'A'));
    // No reference label: the whole text.
    EXPECT_EQ(info->ref_number, label);
}

TEST_F(DeviceValues, InformationKeepsTextsItCouldNotRead)
{
    openReader("dorv96");
    auto *info = record(memory().deviceInfo());
    // Fills the record first, so that the second call has earlier texts to keep.
    ASSERT_EQ(values().getDeviceInfo(info).get(), TEVRIX_ERROR_NONE);
    ASSERT_TRUE(tvx_fakehid_remove_field(reader, report::request::DATA_FIELD_LABEL));
    ASSERT_TRUE(tvx_fakehid_nack(reader, REPORT_ID_VERSIONS, 2, 1));
    // The reference field is still readable, and one source that answers is enough for success.
    EXPECT_EQ(values().getDeviceInfo(info).get(), TEVRIX_ERROR_NONE);
    EXPECT_STREQ(info->serial_number, "S1");
    EXPECT_STREQ(info->ref_number, "REF-dorv96");
    EXPECT_EQ(info->firmware_version, kSystemVersion);
}

// Nothing read is no success: the texts stay, the kind is not written.
TEST_F(DeviceValues, InformationOfWhichNothingCouldBeReadFails)
{
    openReader("dorv96");
    auto *info = record(memory().deviceInfo());
    ASSERT_TRUE(tvx_fakehid_remove_field(reader, report::request::DATA_FIELD_LABEL));
    ASSERT_TRUE(tvx_fakehid_remove_field(reader, report::request::DATA_FIELD_REFERENCE_NUMBER));
    ASSERT_TRUE(tvx_fakehid_nack(reader, REPORT_ID_VERSIONS, 2, 1));
    // The same refusals as in the test before, but with the reference field gone too, so no source
    // is left and the call fails.
    EXPECT_EQ(values().getDeviceInfo(info).get(), TEVRIX_ERROR_REQUEST_FAILED);
    EXPECT_STREQ(info->serial_number, "");
    EXPECT_STREQ(info->ref_number, "");
    EXPECT_STREQ(info->firmware_version, "");
    EXPECT_EQ(info->type, TEVRIX_DEVICE_TYPE_UNKNOWN);
}

TEST_F(DeviceValues, InformationOnlyIntoTheRegistrysRecords)
{
    openReader("dorv96");
    // Taken after the open, so that the comparison below proves the two refused calls read no
    // label from the device.
    const std::size_t reads = fieldReads(kLabel);
    // A structure of the right type that did not come from record(): its origin alone makes the
    // call refuse it.
    tevrix_device_info_t own{};
    EXPECT_EQ(values().getDeviceInfo(&own).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(values().getDeviceInfo(nullptr).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(fieldReads(kLabel), reads);
    auto *info = record(memory().deviceInfo());
    loseTransport();
    // This record is acceptable, so the lost transport is what decides; the record keeps its
    // initial content.
    EXPECT_EQ(values().getDeviceInfo(info).get(), TEVRIX_ERROR_NOT_CONNECTED);
    EXPECT_STREQ(info->serial_number, "");
    EXPECT_EQ(info->type, TEVRIX_DEVICE_TYPE_UNKNOWN);
}

TEST_F(DeviceValues, EnvironmentAndOrientation)
{
    openReader("sivo96");
    EXPECT_TRUE(values().temperatureSupported());
    EXPECT_TRUE(values().humiditySupported());
    EXPECT_TRUE(values().readoutOrientationSupported());
    struct Case {
        int16_t z;
        tevrix_device_readout_orientation orientation;
    };
    // These are the edges of the dead band: z from -4 to 4 gives UNKNOWN, -5 is the first value
    // for down and 5 the first for up.
    for (const Case c : {Case{-5, TEVRIX_DEVICE_READOUT_ORIENTATION_DOWN},
                         Case{-4, TEVRIX_DEVICE_READOUT_ORIENTATION_UNKNOWN},
                         Case{4, TEVRIX_DEVICE_READOUT_ORIENTATION_UNKNOWN}, Case{5, TEVRIX_DEVICE_READOUT_ORIENTATION_UP}}) {
        SCOPED_TRACE(c.z);
        // The first two values have different scales: 2150 is 21.5 degrees, in hundredths, and
        // 4500 is a humidity of 4.5, in thousandths. The last one is the z the orientation is
        // taken from.
        const std::array<int16_t, 5> environment{2150, 4500, 0, 0, c.z};
        ASSERT_TRUE(tvx_fakehid_set_environment(reader, environment.data()));
        tevrix_device_readout_orientation orientation = TEVRIX_DEVICE_READOUT_ORIENTATION_DOWN;
        EXPECT_EQ(values().getReadoutOrientation(&orientation).get(), TEVRIX_ERROR_NONE);
        EXPECT_EQ(orientation, c.orientation);
    }
    float temperature = 0;
    float humidity = 0;
    EXPECT_EQ(values().getTemperature(&temperature).get(), TEVRIX_ERROR_NONE);
    EXPECT_EQ(values().getHumidity(&humidity).get(), TEVRIX_ERROR_NONE);
    EXPECT_FLOAT_EQ(temperature, 21.5F);
    EXPECT_FLOAT_EQ(humidity, 4.5F);

    // A failed read leaves the values as they were; the orientation unknown.
    ASSERT_TRUE(tvx_fakehid_nack(reader, REPORT_ID_ENVIRONMENT, 2, 2));
    EXPECT_EQ(values().getTemperature(&temperature).get(), TEVRIX_ERROR_REQUEST_FAILED);
    EXPECT_FLOAT_EQ(temperature, 21.5F);
    // Preset to UP, because a failed read must overwrite the orientation, where the temperature
    // above keeps its old value.
    tevrix_device_readout_orientation orientation = TEVRIX_DEVICE_READOUT_ORIENTATION_UP;
    EXPECT_EQ(values().getReadoutOrientation(&orientation).get(), TEVRIX_ERROR_REQUEST_FAILED);
    EXPECT_EQ(orientation, TEVRIX_DEVICE_READOUT_ORIENTATION_UNKNOWN);
}

TEST_F(DeviceValues, HumidityIsReadWhereItIsNotAdvertised)
{
    openReader("ovra96");
    // The flag only says what is advertised; getHumidity still asks the reader and returns its
    // value, 30500 as 30.5.
    EXPECT_FALSE(values().humiditySupported());
    EXPECT_FALSE(values().readoutOrientationSupported());
    const std::array<int16_t, 5> environment{-1250, 30500, 0, 0, 9};
    ASSERT_TRUE(tvx_fakehid_set_environment(reader, environment.data()));
    float humidity = 0;
    EXPECT_EQ(values().getHumidity(&humidity).get(), TEVRIX_ERROR_NONE);
    EXPECT_FLOAT_EQ(humidity, 30.5F);
    tevrix_device_readout_orientation orientation = TEVRIX_DEVICE_READOUT_ORIENTATION_UP;
    EXPECT_EQ(values().getReadoutOrientation(&orientation).get(), TEVRIX_ERROR_NOT_SUPPORTED);
    // Not supported leaves the output alone, unlike a failed read on a supporting reader, which
    // sets it to UNKNOWN.
    EXPECT_EQ(orientation, TEVRIX_DEVICE_READOUT_ORIENTATION_UP);
}

TEST_F(DeviceValues, SupportIsCheckedBeforeThePointer)
{
    openReader("dorv96", {REPORT_ID_ENVIRONMENT});
    EXPECT_FALSE(values().temperatureSupported());
    // Null pointers are passed on purpose: if the pointer were checked first, these would answer
    // INVALID_ARGUMENT.
    EXPECT_EQ(values().getTemperature(nullptr).get(), TEVRIX_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(values().getHumidity(nullptr).get(), TEVRIX_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(values().getReadoutOrientation(nullptr).get(), TEVRIX_ERROR_NOT_SUPPORTED);
    // The uptime does not depend on the environment report, so here the null pointer is what gets
    // refused.
    EXPECT_EQ(values().getUptime(nullptr).get(), TEVRIX_ERROR_INVALID_ARGUMENT);
    loseTransport();
    uint32_t uptime = 0;
    EXPECT_EQ(values().getUptime(&uptime).get(), TEVRIX_ERROR_NOT_CONNECTED);
}

TEST_F(DeviceValues, UptimeOfTheSingleSampleReaderInSeconds)
{
    // Both readers report 1999. For the ovrasolo it is divided down to whole seconds, 1999 / 1000
    // = 1 with the rest dropped; for the dorv96 the number is passed on as it is.
    for (const auto &[kind, expected] : {std::pair{"ovrasolo", 1U}, std::pair{"dorv96", 1999U}}) {
        SCOPED_TRACE(kind);
        openReader(kind);
        ASSERT_TRUE(tvx_fakehid_set_status(reader, 1, 0, 0, 1999, 0, 1));
        uint32_t uptime = 0;
        EXPECT_EQ(values().getUptime(&uptime).get(), TEVRIX_ERROR_NONE);
        EXPECT_EQ(uptime, expected);
        // Lets go of this round's device before the next round opens another kind in the same
        // fixture.
        device.reset();
    }
}

TEST_F(DeviceValues, SlotStates)
{
    openReader("ovra96");
    // UNDEFINED stands for an answer with a value that has no meaning here, such as 7; UNKNOWN is
    // kept for a state that could not be read.
    for (const auto &[slot, state] : {std::pair{uint8_t{0}, TEVRIX_DEVICE_SLOT_STATE_EMPTY},
                                      std::pair{uint8_t{1}, TEVRIX_DEVICE_SLOT_STATE_OCCUPIED},
                                      std::pair{uint8_t{7}, TEVRIX_DEVICE_SLOT_STATE_UNDEFINED}}) {
        ASSERT_TRUE(tvx_fakehid_set_status(reader, 1, slot, 0, 0, 0, 1));
        tevrix_device_slot_state read = TEVRIX_DEVICE_SLOT_STATE_UNKNOWN;
        EXPECT_EQ(values().getSlotStatus(&read).get(), TEVRIX_ERROR_NONE);
        EXPECT_EQ(read, state);
    }
    // This refusal, given with 1, comes out as NOT_SUPPORTED, where those given with 2 in other
    // tests come out as REQUEST_FAILED.
    ASSERT_TRUE(tvx_fakehid_nack(reader, REPORT_ID_STATUS, 1, 1));
    tevrix_device_slot_state read = TEVRIX_DEVICE_SLOT_STATE_EMPTY;
    EXPECT_EQ(values().getSlotStatus(&read).get(), TEVRIX_ERROR_NOT_SUPPORTED);
    // Here even NOT_SUPPORTED overwrites the output, since the reader was asked and refused.
    EXPECT_EQ(read, TEVRIX_DEVICE_SLOT_STATE_UNKNOWN);
}

TEST_F(DeviceValues, InitialisedStateOfTheSingleSampleReader)
{
    openReader("ovrasolo");
    EXPECT_TRUE(values().initializedSupported());
    EXPECT_FALSE(values().slotStatusSupported());
    EXPECT_EQ(values().getSlotStatus(nullptr).get(), TEVRIX_ERROR_NOT_SUPPORTED);
    using Answer = std::pair<tevrix_error_code, bool>;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(values().getInitialized().get(), (Answer{TEVRIX_ERROR_NONE, true}));
    // Initialised needs both the reader's flag set and no error: flag 1 with error 2 gives false,
    // and so does flag 0 without an error below.
    ASSERT_TRUE(tvx_fakehid_set_status(reader, 1, 0, 2, 0, 0, 1));
    EXPECT_EQ(values().getInitialized().get(), (Answer{TEVRIX_ERROR_NONE, false}));
    ASSERT_TRUE(tvx_fakehid_set_status(reader, 0, 0, 0, 0, 0, 1));
    EXPECT_EQ(values().getInitialized().get(), (Answer{TEVRIX_ERROR_NONE, false}));
    loseTransport();
    EXPECT_EQ(values().getInitialized().get(), (Answer{TEVRIX_ERROR_NOT_CONNECTED, false}));
}

TEST_F(DeviceValues, PartsAlignedOfTheNinetySixWellAbsorbanceReader)
{
    openReader("ovra96");
    ASSERT_TRUE(tvx_fakehid_set_field_flag(reader, kPartsAligned, true));
    // The answer comes through get() because it depends on whether the field can be read, not on
    // the reader's kind alone.
    EXPECT_TRUE(values().partsAlignedSupported().get());
    bool aligned = false;
    EXPECT_EQ(values().getPartsAligned(&aligned).get(), TEVRIX_ERROR_NONE);
    EXPECT_TRUE(aligned);
    EXPECT_EQ(values().getPartsAligned(nullptr).get(), TEVRIX_ERROR_INVALID_ARGUMENT);

    // A number in the field is no flag: the output stays.
    ASSERT_TRUE(tvx_fakehid_set_field_number(reader, kPartsAligned, 0));
    // A 0 taken as a flag would turn this to false, so a value that stays true proves nothing was
    // written, although the call reports success.
    aligned = true;
    EXPECT_EQ(values().getPartsAligned(&aligned).get(), TEVRIX_ERROR_NONE);
    EXPECT_TRUE(aligned);

    // Unreadable on an open device: not supported.
    ASSERT_TRUE(tvx_fakehid_remove_field(reader, kPartsAligned));
    EXPECT_FALSE(values().partsAlignedSupported().get());
    EXPECT_EQ(values().getPartsAligned(&aligned).get(), TEVRIX_ERROR_NOT_SUPPORTED);

    loseTransport();
    // The field is still removed, so this yes does not come from reading it. Without a transport
    // the support question is left open, and the getter below can answer NOT_CONNECTED instead of
    // NOT_SUPPORTED.
    EXPECT_TRUE(values().partsAlignedSupported().get());
    EXPECT_EQ(values().getPartsAligned(&aligned).get(), TEVRIX_ERROR_NOT_CONNECTED);
}

TEST_F(DeviceValues, PartsAlignedOnlyOnTheNinetySixWellAbsorbanceReader)
{
    openReader("ovrasolo");
    // The open switches this reader's auto mode off, a field of the same
    // number, and may still be at it: its read, then the read-back after
    // the write.
    ASSERT_TRUE(eventually([this] { return fieldReads(kPartsAligned) == 2; }));
    // Taken once the reads started by the open are through; a late one would otherwise be counted
    // against the calls below.
    const std::size_t reads = fieldReads(kPartsAligned);
    EXPECT_FALSE(values().partsAlignedSupported().get());
    bool aligned = false;
    EXPECT_EQ(values().getPartsAligned(&aligned).get(), TEVRIX_ERROR_NOT_SUPPORTED);
    // No further read: the reader's kind settles the answer before the field is touched.
    EXPECT_EQ(fieldReads(kPartsAligned), reads);
}

TEST_F(DeviceValues, LastProtocolError)
{
    openReader("dorv96");
    // Preset to 99, so that the 0 below is known to be written.
    uint32_t error = 99;
    EXPECT_EQ(values().getDeviceError(&error), TEVRIX_ERROR_NONE);
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(tvx_fakehid_set_status(reader, 1, 0, 3, 0, 0, 1));
    // The changed status has to reach the device object before the error is asked for; without
    // this wait the old 0 could still be returned.
    settle(*device);
    EXPECT_EQ(values().getDeviceError(&error), TEVRIX_ERROR_NONE);
    // The value is the library's own error code, not the 3 the reader sent.
    EXPECT_EQ(error, uint32_t{TEVRIX_ERROR_DEVICE_REPORTED});
    EXPECT_EQ(values().getDeviceError(nullptr), TEVRIX_ERROR_INVALID_ARGUMENT);
    loseTransport();
    EXPECT_EQ(values().getDeviceError(&error), TEVRIX_ERROR_NOT_CONNECTED);
}

} // namespace
