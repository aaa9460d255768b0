#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device/busclaim.h"
#include "device/usbidentities.h"

using namespace tevrix::device::library::detail::device;

namespace {

constexpr UsbIdentity kDorv96 = USB_DEVICE_IDS[2];

UsbEntry entry(std::string serial, std::string path)
{
    return {kDorv96.vid, kDorv96.pid, std::move(serial), std::move(path)};
}

// A restart's search: nothing claimed beyond what the claim keeps itself.
ReaderMatch restartSearch()
{
    return ReaderMatch::afterReboot({{kDorv96.vid, kDorv96.pid, "S1"}}, "S1", EntryList{},
                                    entry("S1", "/dev/hidraw0"), ReaderMatch::SerialLess::New);
}

// The session opened S1; a restart's search then took N1 at /dev/hidraw3,
// which passed its start-up.
std::shared_ptr<BusClaim> holdingN1(BusClaim::OpenHold &hold)
{
    auto claim = std::make_shared<BusClaim>(entry("S1", "/dev/hidraw0"));
    claim->keepReader();
    claim->holdReconnectTargets(restartSearch());
    claim->reserve(entry("N1", "/dev/hidraw3"));
    hold = claim->holdOpen(entry("N1", "/dev/hidraw3"));
    claim->keepReader();
    claim->releaseReconnectTargets();
    return claim;
}

} // namespace

// A reader the session took is its own by the serial number it showed, at
// any node, also for a session asking with that serial number as its own,
// across the restarts that let its transport go, until the session lets the
// reader go.
TEST(BusClaim, KeepsItsReaderByItsSerialNumberUntilItLetsItGo)
{
    const UsbEntry elsewhere = entry("N1", "/dev/hidraw7");
    BusClaim::OpenHold hold;
    auto claim = holdingN1(hold);
    EXPECT_TRUE(claim->holds(elsewhere));
    EXPECT_TRUE(claim->holds(elsewhere, true));
    // The search may have taken another reader than the one the session had:
    // the one it had may hold what the session wrote, and stays its own too.
    EXPECT_TRUE(claim->holds(entry("S1", "/dev/hidraw8"))) << "the reader it was opened with";
    EXPECT_FALSE(claim->holds(entry("N2", "/dev/hidraw7")));

    // A restart: the transport is let go with the reconnect's targets held.
    claim->holdReconnectTargets(restartSearch());
    hold = {};
    EXPECT_TRUE(claim->holds(elsewhere));
    // Back and kept.
    hold = claim->holdOpen(elsewhere);
    claim->keepReader();
    claim->releaseReconnectTargets();
    EXPECT_TRUE(claim->holds(entry("N1", "/dev/hidraw9")));

    // The transport let go with no reconnect under way: the reader is gone.
    hold = {};
    EXPECT_FALSE(claim->holds(elsewhere));
    EXPECT_FALSE(claim->holds(entry("S1", "/dev/hidraw8")));
}

// Each reader the session's searches took stays its own; the one taken last
// is the one its next search looks for first, also when it was taken before.
TEST(BusClaim, KeepsEveryReaderItTookTheOneTakenLastFirst)
{
    BusClaim::OpenHold hold;
    auto claim = holdingN1(hold);
    EXPECT_EQ(claim->keptSerial(), "N1");
    const struct {
        const char *taken;
        const char *path;
    } searches[] = {{"S1", "/dev/hidraw5"}, {"N2", "/dev/hidraw6"}, {"N1", "/dev/hidraw7"}};
    for (const auto &search : searches) {
        SCOPED_TRACE(search.taken);
        claim->holdReconnectTargets(restartSearch());
        hold = {};
        claim->reserve(entry(search.taken, search.path));
        hold = claim->holdOpen(entry(search.taken, search.path));
        claim->keepReader();
        claim->releaseReconnectTargets();
        EXPECT_EQ(claim->keptSerial(), search.taken);
    }
    for (const char *serial : {"S1", "N1", "N2"}) {
        EXPECT_TRUE(claim->holds(entry(serial, "/dev/hidraw9"))) << serial;
    }
    // Let go, all at once.
    hold = {};
    EXPECT_EQ(claim->keptSerial(), "");
    for (const char *serial : {"S1", "N1", "N2"}) {
        EXPECT_FALSE(claim->holds(entry(serial, "/dev/hidraw9"))) << serial;
    }
}

// A bootloader without a serial number that a search took is the session's
// reader by where it is: the serial number kept stays, and finds the reader
// when it comes back showing it.
TEST(BusClaim, KeepsItsReadersSerialNumberAcrossABootloaderWithoutOne)
{
    BusClaim::OpenHold hold;
    auto claim = holdingN1(hold);
    claim->holdReconnectTargets(restartSearch());
    hold = {};
    const UsbEntry bootloader{kDorv96.vid, kDorv96.pid, "", "/dev/hidraw4"};
    claim->reserve(bootloader);
    hold = claim->holdOpen(bootloader);
    claim->keepReader();
    claim->releaseReconnectTargets();
    EXPECT_EQ(claim->keptSerial(), "N1");
    EXPECT_TRUE(claim->holds(entry("N1", "/dev/hidraw7")));
}

TEST(BusClaim, LetsItsReaderGoWhenARestartsSearchEndsWithoutIt)
{
    BusClaim::OpenHold hold;
    auto claim = holdingN1(hold);
    claim->holdReconnectTargets(restartSearch());
    hold = {};
    claim->releaseReconnectTargets();
    EXPECT_FALSE(claim->holds(entry("N1", "/dev/hidraw7")));
    EXPECT_FALSE(claim->holds(entry("S1", "/dev/hidraw8")));
}

TEST(BusClaim, LetsEveryReaderGoWhenTheDeviceIsGone)
{
    BusClaim::OpenHold hold;
    auto claim = holdingN1(hold);
    claim->release();
    EXPECT_FALSE(claim->holds(entry("N1", "/dev/hidraw7")));
    EXPECT_FALSE(claim->holds(entry("S1", "/dev/hidraw8")));
}

// An entry the search took but the device refused (another kind) is held
// only while it is open, never by its serial number afterwards.
TEST(BusClaim, KeepsNoReaderItRefused)
{
    BusClaim::OpenHold hold;
    auto claim = holdingN1(hold);
    const UsbEntry refused = entry("F1", "/dev/hidraw5");
    claim->holdReconnectTargets(restartSearch());
    hold = {};
    claim->reserve(refused);
    hold = claim->holdOpen(refused);
    EXPECT_TRUE(claim->holds(entry("F1", "/dev/hidraw6"))) << "open, at any node";
    hold = {};
    EXPECT_FALSE(claim->holds(refused));
    EXPECT_FALSE(claim->holds(entry("F1", "/dev/hidraw6")));
    EXPECT_TRUE(claim->holds(entry("N1", "/dev/hidraw7")));
}
