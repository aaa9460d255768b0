/*
 * Checks how a serial number and a reference number are taken from the text of a device label. A
 * table fixes the expected answers for chosen labels, and a second test compares the two functions
 * with LabelPatterns on random texts. The two numbers are looked up independently, and a label
 * without the wanted number comes back unchanged.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <random>
#include <string>

#include "device/features/devicelabel.h"
#include "labelpatterns.h"

using tevrix::device::library::detail::device::features::referenceFromLabel;
using tevrix::device::library::detail::device::features::serialFromLabel;

namespace {

// The name becomes part of the test's name, so it has to be unique and free of blanks. Where no
// number is expected, serial or reference repeats the whole label.
struct LabelCase {
    const char *name;
    std::string label;
    std::string serial;
    std::string reference;
};

class DeviceLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(DeviceLabel, GivesItsNumbers)
{
    const LabelCase &c = GetParam();
    EXPECT_EQ(serialFromLabel(c.label), c.serial);
    EXPECT_EQ(referenceFromLabel(c.label), c.reference);
}

// The serial number is 65536 characters long and the reference marker comes after it, so both
// lookups have to cover the full length.
const std::string kLong = "SN: " + std::string(64 * 1024, 'A') + " REF: R 1";

// A serial needs "SN: " with its blank and ends at the first character that is no ASCII letter,
// digit or underscore: "SN: SN: ab" gives "SN". A reference needs no blank, skips blanks and line
// ends, and runs to the next line end. The literal "\xC3\xA9" "1" is split because the hex escape
// would otherwise take in the 1. The NUL case passes a length of 6 because the string would
// otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Labels, DeviceLabel,
    ::testing::Values(
        LabelCase{"BothOnOneLine", "SN: AB12-9 REF: R 17", "AB12", "R 17"},
        LabelCase{"NeitherMarker", "Tevrix dorv96", "Tevrix dorv96", "Tevrix dorv96"},
        LabelCase{"Empty", "", "", ""},
        LabelCase{"MarkersWithoutANumber", "SN: .REF:", "SN: .REF:", "SN: .REF:"},
        LabelCase{"MarkersWithoutTheirBlank", "SN:AB REF:\nx", "SN:AB REF:\nx", "x"},
        LabelCase{"CaseCounts", "sn: ab ref: cd", "sn: ab ref: cd", "sn: ab ref: cd"},
        // The first marker that a number follows.
        LabelCase{"SerialAfterALaterMarker", "SN: -x SN: Q_7z!", "Q_7z", "SN: -x SN: Q_7z!"},
        LabelCase{"SerialMarkerTwice", "SN: SN: ab", "SN", "SN: SN: ab"},
        // Letters beyond ASCII are no word characters.
        LabelCase{"SerialNotAscii", "SN: \xC3\xA9" "1", "SN: \xC3\xA9" "1", "SN: \xC3\xA9" "1"},
        LabelCase{"ReferenceToTheLineEnd", "REF:R 17\rSN: A", "A", "R 17"},
        LabelCase{"ReferenceAfterBlanksOfEveryKind", "REF: \t\v\f\r\n R 1\n2", "REF: \t\v\f\r\n R 1\n2", "R 1"},
        LabelCase{"ReferenceWithANul", std::string("REF:\0x", 6), std::string("REF:\0x", 6), std::string("\0x", 2)},
        // Only blanks after the marker: the last one that ends no line.
        LabelCase{"ReferenceOfBlanks", "REF:  \t\n\r", "REF:  \t\n\r", "\t"},
        LabelCase{"ReferenceOfLineEnds", "REF:\n\r\n", "REF:\n\r\n", "REF:\n\r\n"},
        // The whole text is searched, however long.
        LabelCase{"SixtyFourKibibytes", kLong, std::string(64 * 1024, 'A'), "R 1"}),
    [](const auto &param) { return std::string(param.param.name); });

// Some pieces are halves of a marker, so "RE" followed by "F:" forms "REF:" across a join.
TEST(DeviceLabelPatterns, EveryTextReadsAsThePatternsReadIt)
{
    const tvx::test::LabelPatterns patterns;
    // Pieces that make the patterns match, fail or backtrack.
    const std::array<std::string, 16> pieces = {
        "SN: ", "REF:", "SN:", "RE", " ", "\t", "\n", "\r", "\v", "a", "Z9", "_", "-", "\xC3\xA9", std::string(1, '\0'),
        "F:"};
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(34);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 8);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        // The length is drawn once per text, from 0 to 8 pieces, so the empty text is covered too.
        for (int n = length(random); n > 0; --n) {
            text += pieces[piece(random)];
        }
        // Prints the text with its control characters escaped; a raw NUL or line end would make
        // the message unreadable.
        SCOPED_TRACE(testing::PrintToString(text));
        ASSERT_EQ(serialFromLabel(text), patterns.serial(text));
        ASSERT_EQ(referenceFromLabel(text), patterns.reference(text));
    }
}

} // namespace
