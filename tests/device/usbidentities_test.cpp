#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "device/usbidentities.h"

using namespace tevrix::device::library::detail::device;

namespace {

using Identities = std::multiset<std::string>;

// "vvvv:pppp" in lower case, as udev reads the ids from sysfs.
std::string identityText(uint16_t vid, uint16_t pid)
{
    char text[10];
    std::snprintf(text, sizeof text, "%04x:%04x", vid, pid);
    return text;
}

// The udev rules shipped with the library give access to exactly the readers
// it looks for: one rule for the hidraw node and one for the USB device of
// each identity of the table, and nothing else.
TEST(UsbIdentities, UdevRulesNameEachIdentityOfTheTable)
{
    Identities table;
    for (const auto &row : USB_DEVICE_IDS) {
        table.insert(identityText(row.vid, row.pid));
    }

    std::ifstream rules(TVX_UDEV_RULES);
    ASSERT_TRUE(rules) << TVX_UDEV_RULES;
    const std::regex hidraw(
        R"re(KERNEL=="hidraw\*", ATTRS\{idVendor\}=="([0-9a-f]{4})", ATTRS\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess")re");
    const std::regex usb(
        R"re(SUBSYSTEM=="usb", ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess")re");
    Identities hidrawRules;
    Identities usbRules;
    std::string line;
    while (std::getline(rules, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::smatch match;
        if (std::regex_match(line, match, hidraw)) {
            hidrawRules.insert(match.str(1) + ":" + match.str(2));
        } else if (std::regex_match(line, match, usb)) {
            usbRules.insert(match.str(1) + ":" + match.str(2));
        } else {
            ADD_FAILURE() << "a rule of another form: " << line;
        }
    }
    EXPECT_EQ(hidrawRules, table);
    EXPECT_EQ(usbRules, table);
}

} // namespace
