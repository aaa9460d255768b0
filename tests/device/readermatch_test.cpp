#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "device/readermatch.h"
#include "device/usbidentities.h"

using namespace tevrix::device::library::detail::device;

namespace {

constexpr UsbIdentity kShared = USB_DEVICE_IDS[0];
constexpr UsbIdentity kOvra96 = USB_DEVICE_IDS[1];
constexpr UsbIdentity kDorv96 = USB_DEVICE_IDS[2];

UsbEntry entry(const UsbIdentity &identity, std::string serial, std::string path)
{
    return {identity.vid, identity.pid, std::move(serial), std::move(path)};
}

// A 96-well absorbance reader on its way into a bootloader without a serial
// number, another reader's bootloader on the bus at /dev/hidraw1 then.
ReaderMatch intoTheBootloader()
{
    return ReaderMatch::afterReboot({{kOvra96.vid, kOvra96.pid, "A0"}, {kShared.vid, kShared.pid, ""}}, "A0",
                                    EntryList{entry(kShared, "", "/dev/hidraw1")},
                                    entry(kOvra96, "A0", "/dev/hidraw0"), ReaderMatch::SerialLess::New);
}

// The same reader on its way back from its bootloader at /dev/hidraw0.
ReaderMatch backFromTheBootloader()
{
    return ReaderMatch::afterReboot({{kShared.vid, kShared.pid, ""}, {kOvra96.vid, kOvra96.pid, "A0"}}, "A0",
                                    EntryList{}, entry(kShared, "", "/dev/hidraw0"),
                                    ReaderMatch::SerialLess::WhereItWas);
}

// A reader listed at a path stays another reader there until the path was
// seen vacant; what arrives there afterwards came after the reboot began.
TEST(ReaderMatch, AListedPathExcludesUntilItWasSeenVacant)
{
    const ReaderMatch match = intoTheBootloader();
    const UsbEntry atListedPath = entry(kShared, "", "/dev/hidraw1");
    EXPECT_FALSE(match.exact(atListedPath));

    // Another serial number there, never seen vacant: the node may have
    // changed hands unseen, and the entry stays excluded.
    match.observe(VidPid{kShared.vid, kShared.pid}, {entry(kShared, "N1", "/dev/hidraw1")});
    EXPECT_FALSE(match.exact(atListedPath));

    match.observe(VidPid{kShared.vid, kShared.pid}, {});
    EXPECT_TRUE(match.exact(atListedPath));
    // An entry showing the listed reader's serial number stays another
    // reader wherever it shows.
    const ReaderMatch serialListed =
        ReaderMatch::afterReboot({{kDorv96.vid, kDorv96.pid, "D1"}}, "D1",
                                 EntryList{entry(kDorv96, "D2", "/dev/hidraw1")}, std::nullopt,
                                 ReaderMatch::SerialLess::WhereItWas);
    serialListed.observe(VidPid{kDorv96.vid, kDorv96.pid}, {});
    EXPECT_FALSE(serialListed.approximate(entry(kDorv96, "D2", "/dev/hidraw3")));
    EXPECT_TRUE(serialListed.approximate(entry(kDorv96, "D9", "/dev/hidraw1")));
}

TEST(ReaderMatch, APathUnderAnotherIdentityOrToldLeftIsVacant)
{
    const ReaderMatch underAnother = intoTheBootloader();
    underAnother.observe(VidPid{kDorv96.vid, kDorv96.pid}, {entry(kDorv96, "D1", "/dev/hidraw1")});
    EXPECT_TRUE(underAnother.exact(entry(kShared, "", "/dev/hidraw1")));

    const ReaderMatch told = intoTheBootloader();
    told.listedEntryLeft(entry(kShared, "", "/dev/hidraw2"));
    EXPECT_FALSE(told.exact(entry(kShared, "", "/dev/hidraw1"))) << "another entry left";
    told.listedEntryLeft(entry(kShared, "", "/dev/hidraw1"));
    EXPECT_TRUE(told.exact(entry(kShared, "", "/dev/hidraw1")));
}

struct LeavingCase {
    const char *name;
    void (*meanwhile)(const ReaderMatch &match);
    bool stillTaken;
};

class WhereItWas : public ::testing::TestWithParam<LeavingCase> {};

// On the way back, the entry without a serial number the session had open is
// its reader only while it never left; the claim holds it by path as long.
TEST_P(WhereItWas, TheBootloaderThatNeverLeft)
{
    const ReaderMatch match = backFromTheBootloader();
    // The claim's copy, made before anything was seen.
    const ReaderMatch claim = match;
    GetParam().meanwhile(match);
    const UsbEntry there = entry(kShared, "", "/dev/hidraw0");
    EXPECT_EQ(match.exact(there), GetParam().stillTaken);
    EXPECT_EQ(claim.claims(there), GetParam().stillTaken);
    EXPECT_FALSE(match.exact(entry(kShared, "", "/dev/hidraw1")));
}

INSTANTIATE_TEST_SUITE_P(
    ReaderMatch, WhereItWas,
    ::testing::Values(
        LeavingCase{"SeenWhereItWas",
                    [](const ReaderMatch &m) {
                        m.observe(VidPid{kShared.vid, kShared.pid}, {entry(kShared, "", "/dev/hidraw0")});
                        m.observe(VidPid{kOvra96.vid, kOvra96.pid}, {entry(kOvra96, "B0", "/dev/hidraw1")});
                    },
                    true},
        LeavingCase{"SeenVacant", [](const ReaderMatch &m) { m.observe(VidPid{kShared.vid, kShared.pid}, {}); }, false},
        LeavingCase{"SeenShowingASerialNumber",
                    [](const ReaderMatch &m) {
                        m.observe(VidPid{kShared.vid, kShared.pid}, {entry(kShared, "N1", "/dev/hidraw0")});
                    },
                    false},
        LeavingCase{"SeenUnderAnotherIdentity",
                    [](const ReaderMatch &m) {
                        m.observe(VidPid{kOvra96.vid, kOvra96.pid}, {entry(kOvra96, "B0", "/dev/hidraw0")});
                    },
                    false},
        LeavingCase{"ItsTransportSawItGo", [](const ReaderMatch &m) { m.lastEntryLeft(); }, false}),
    [](const auto &tested) { return std::string(tested.param.name); });

// The claim holds the path the reader left for what the session could take
// there, never an entry showing the asking session's own serial number.
TEST(ReaderMatch, TheClaimByPathYieldsToAnEntryShowingTheAskersSerialNumber)
{
    const ReaderMatch match =
        ReaderMatch::afterReboot({{kDorv96.vid, kDorv96.pid, "D1"}}, "D1", EntryList{},
                                 entry(kDorv96, "D1", "/dev/hidraw0"), ReaderMatch::SerialLess::WhereItWas);
    const UsbEntry another = entry(kDorv96, "D2", "/dev/hidraw0");
    EXPECT_TRUE(match.claims(another));
    EXPECT_FALSE(match.claims(another, true));
    EXPECT_TRUE(match.claims(entry(kDorv96, "D1", "/dev/hidraw4"), true)) << "its own, exactly";
    EXPECT_TRUE(match.showsThisSessionsSerial(entry(kDorv96, "D1", "/dev/hidraw4")));
    EXPECT_FALSE(match.showsThisSessionsSerial(another));

    // The same for the entry a session has open.
    const UsbEntry open = entry(kDorv96, "D1", "/dev/hidraw0");
    EXPECT_TRUE(ReaderMatch::holdsOpen(open, another));
    EXPECT_FALSE(ReaderMatch::holdsOpen(open, another, true));
    EXPECT_TRUE(ReaderMatch::holdsOpen(open, open, true)) << "still the one opened there";
    EXPECT_FALSE(ReaderMatch::holdsOpen(open, entry(kDorv96, "D1", "/dev/hidraw4")));
}

// Once a search took a reader showing another serial number than the first
// open's (N1), the search looks for that one first, under every identity,
// wherever it shows, also where it was listed; the first open's serial
// number then finds no reader on the bus when the reboot began, only one
// that arrives since (a reader whose bootloader showed another serial
// number, back).
TEST(ReaderMatch, TheReaderTheSessionHasComesFirst)
{
    const UsbEntry firstThere = entry(kDorv96, "S1", "/dev/hidraw2");
    const UsbEntry takenListed = entry(kDorv96, "N1", "/dev/hidraw3");
    const auto after = [&](std::string kept) {
        return ReaderMatch::afterReboot({{kDorv96.vid, kDorv96.pid, "S1"}, {kShared.vid, kShared.pid, "S1"}}, "S1",
                                        EntryList{firstThere, takenListed}, entry(kDorv96, "N1", "/dev/hidraw0"),
                                        ReaderMatch::SerialLess::New, std::move(kept));
    };
    const ReaderMatch match = after("N1");
    EXPECT_EQ(match.candidates(), (CandidateList{{kDorv96.vid, kDorv96.pid, "N1"},
                                                 {kShared.vid, kShared.pid, "N1"},
                                                 {kDorv96.vid, kDorv96.pid, "S1"},
                                                 {kShared.vid, kShared.pid, "S1"}}));
    EXPECT_TRUE(match.exact(entry(kDorv96, "N1", "/dev/hidraw5")));
    EXPECT_TRUE(match.exact(takenListed));
    EXPECT_TRUE(match.showsThisSessionsSerial(takenListed));
    EXPECT_FALSE(match.exact(firstThere));
    EXPECT_FALSE(match.approximate(firstThere));
    EXPECT_FALSE(match.claims(firstThere));
    EXPECT_FALSE(match.exact(entry(kDorv96, "S1", "/dev/hidraw6"))) << "another node, the same serial number";

    const ReaderMatch nothingListed = ReaderMatch::afterReboot(
        {{kDorv96.vid, kDorv96.pid, "S1"}}, "S1", EntryList{}, entry(kDorv96, "N1", "/dev/hidraw0"),
        ReaderMatch::SerialLess::New, "N1");
    EXPECT_TRUE(nothingListed.exact(entry(kDorv96, "S1", "/dev/hidraw6")));
    // Kept under the first open's serial number, it is the session's there
    // too, as before any search took another.
    EXPECT_TRUE(after("S1").exact(firstThere));
}

// A restart takes the turn of the identities under which it leaves an entry
// without a serial number or may take one.
TEST(ReaderMatch, TheTurnCoversEveryIdentityWithoutASerialNumber)
{
    const VidPid shared{kShared.vid, kShared.pid};
    const VidPid ovra96{kOvra96.vid, kOvra96.pid};
    const CandidateList intoTheBootloader{
        {kOvra96.vid, kOvra96.pid, "A0"}, {kShared.vid, kShared.pid, ""}, {kOvra96.vid, kOvra96.pid, ""}};
    EXPECT_EQ(ReaderMatch::serialLessIdentities(intoTheBootloader, entry(kOvra96, "A0", "/dev/hidraw0")),
              (std::vector<VidPid>{shared, ovra96}));
    // Out of a bootloader without one, looking for the serial number only.
    EXPECT_EQ(ReaderMatch::serialLessIdentities({{kOvra96.vid, kOvra96.pid, "A0"}}, entry(kShared, "", "/dev/hidraw0")),
              (std::vector<VidPid>{shared}));
    EXPECT_TRUE(
        ReaderMatch::serialLessIdentities({{kDorv96.vid, kDorv96.pid, "D1"}}, entry(kDorv96, "D1", "/dev/hidraw0"))
            .empty());
    EXPECT_TRUE(ReaderMatch::serialLessIdentities({{kDorv96.vid, kDorv96.pid, "D1"}}, std::nullopt).empty());
}

TEST(ReaderMatch, ARefusedEntryIsNeverTakenAgain)
{
    const ReaderMatch match = ReaderMatch::afterReboot(
        {{kOvra96.vid, kOvra96.pid, "A0"}, {kShared.vid, kShared.pid, ""}}, "A0", EntryList{},
        entry(kOvra96, "A0", "/dev/hidraw0"), ReaderMatch::SerialLess::New);
    const UsbEntry stranger = entry(kShared, "N1", "/dev/hidraw1");
    ASSERT_TRUE(match.approximate(stranger));
    const ReaderMatch rest = match.refusing(stranger);
    EXPECT_FALSE(rest.approximate(stranger));
    EXPECT_FALSE(rest.claims(stranger));
    EXPECT_TRUE(rest.approximate(entry(kShared, "N1", "/dev/hidraw2"))) << "at another node: another entry";
    EXPECT_TRUE(match.approximate(stranger)) << "the refusal belongs to the copy that refused";
}

} // namespace
