/*
 * Pins down the text that reportToString makes of a raw report. Build assembles reports field by
 * field, goldenCases pairs each with its exact line, and payloadLine adds the bracketed tail that
 * belongs to a zero request_info. A second test feeds random bytes to known and random ids and
 * checks only the outer shape of the line. The remaining tests cover enumToString and the helpers
 * for fixed-width text on their own.
 */
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hid/report/reporthelperfunctions.h"

using namespace tvx::devices::tevrix::hid;

namespace {

// Builds a report field by field, so each case reads like the layout it tests.
class Build {
public:
    explicit Build(uint16_t id) { m_report.id = id; }

    // Offsets count from the start of the report, id included, so the payload fields in the cases
    // begin at 2. The three wrappers fix the width: a plain literal given to put would be written
    // as an int.
    Build &u8(std::size_t offset, uint8_t value) { return put(offset, value); }
    Build &u16(std::size_t offset, uint16_t value) { return put(offset, value); }
    Build &u32(std::size_t offset, uint32_t value) { return put(offset, value); }
    // Writes no terminating zero. A text shorter than its field ends at the zero bytes the report
    // started with.
    Build &text(std::size_t offset, std::string_view text)
    {
        for (std::size_t i = 0; i < text.size(); ++i) {
            writeLe<uint8_t>(m_report, offset + i, static_cast<uint8_t>(text[i]));
        }
        return *this;
    }
    // Both ends are included: fill(2, 61, 0xFF) sets 60 bytes, which is ten entries of a 2-byte id
    // and a 4-byte value.
    Build &fill(std::size_t from, std::size_t to, uint8_t value)
    {
        for (std::size_t offset = from; offset <= to; ++offset) {
            writeLe<uint8_t>(m_report, offset, value);
        }
        return *this;
    }
    Build &rq(uint16_t requester, uint8_t requestNo, uint8_t messageNo)
    {
        // The expected lines show the packing: requester 0x4000, requestNo 1 and messageNo 5 give
        // 16384 + 1 * 128 + 5 = 16517. With 0xC000, 127 and 127 all 16 bits are set, 65535.
        m_report.request_info = request_info::make(requester, requestNo, messageNo);
        return *this;
    }
    // Implicit, so that a chain of calls can stand directly as the report of a Case. The report is
    // copied out before the temporary Build goes away.
    operator hid_report_t() const { return m_report; }

private:
    template <typename T>
    Build &put(std::size_t offset, T value)
    {
        EXPECT_TRUE(writeLe<T>(m_report, offset, value)) << "test layout leaves the report at " << offset;
        return *this;
    }

    // Starts as all zeros, so fields a case doesn't set appear as 0, "no" or empty text in its
    // expected line.
    hid_report_t m_report{};
};

// Fits only reports built without rq(); cases that call it spell out their own tail.
std::string payloadLine(std::string_view id, std::string_view payload)
{
    return std::string(id) + " (" + std::string(payload) + ") [requester=0x0, requestNo=0, messageNo=0, rq=0]";
}

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

struct Case {
    const char *name;
    hid_report_t report;
    std::string expected;
};

std::vector<Case> goldenCases()
{
    // 7 * 8 = 56 characters from offset 6 fill the NACK text up to offset 61, leaving no room for
    // a terminating zero.
    const std::string text56 = repeated("abcdefgh", 7);
    // Occupies offsets 5 to 34, directly before the flash address at 35. A decoder that looks for
    // a zero instead of stopping at 30 bytes would run into the address.
    const std::string name30 = repeated("L", 30);
    // Occupies offsets 6 to 60. The flags byte at 61 is set to 'A', which would show up as a 56th
    // letter if the name were read too far; it must appear as flags=0x41 only.
    const std::string name55 = repeated("n", 55);
    // Several cases fix a conversion. Pages count from 0 in the report and from 1 in the text, so
    // 255 becomes 256 and must not wrap to 0. In 0x371 a raw 123 reads 12.30 nm and a raw 25 reads
    // 250 mA. In 0x222 the id 0xFFFF marks an unused slot while id 0 is a real entry, so these
    // cases fill the payload with 0xFF first. In 0x341 each channel byte is printed in binary
    // without leading zeros: 5 gives 101 and 0 gives a single 0.
    return {
        {"short form for an id without payload text", Build(0x100).rq(0x4000, 1, 5),
         "0x100 [requester=0x4000, requestNo=1, messageNo=5, rq=16517]"},
        {"all zero", Build(0), "0x0 [requester=0x0, requestNo=0, messageNo=0, rq=0]"},
        {"0x330 stays short whatever its payload", Build(0x330).u32(2, 0xFFFFFFFF).rq(0x8000, 0, 0),
         "0x330 [requester=0x8000, requestNo=0, messageNo=0, rq=32768]"},
        {"unknown id", Build(0xBEEF).u8(2, 1), "0xBEEF [requester=0x0, requestNo=0, messageNo=0, rq=0]"},
        {"ACK with code 0 hides the text field", Build(0x20).u16(2, 0x300).text(6, "junk"),
         payloadLine("0x20", "id=0x300; code=0x0;  msg=")},
        {"NACK text filling all 56 bytes", Build(0x20).u16(2, 0x300).u16(4, 2).text(6, text56).rq(0xC000, 127, 127),
         "0x20 (id=0x300; code=0x2;  msg=" + text56 +
             ") [requester=0xC000, requestNo=127, messageNo=127, rq=65535]"},
        {"status occupied unknown", Build(0x300).u8(3, 2),
         payloadLine("0x300", "initialized=no; occupied=unknown; measuring=no; error=0x0; uptime=0; "
                              "boot_completed=no")},
        {"status occupied out of range", Build(0x300).u8(2, 1).u8(3, 7).u8(4, 0xAB).u32(5, 1234).u8(9, 1).u8(10, 1),
         payloadLine("0x300", "initialized=yes; occupied=no; measuring=yes; error=0xAB; uptime=1234; "
                              "boot_completed=yes")},
        {"module data scaling and full-width texts",
         Build(0x371)
             .u8(2, 1)
             .u8(3, 4)
             .text(5, "REF-1234567")
             .text(16, "SN0000000001")
             .text(28, "2024-01-31")
             .u8(39, 0x0F)
             .u16(40, 450)
             .u16(42, 123)
             .u8(44, 25)
             .u32(45, 3)
             .u8(49, 2)
             .u8(50, 1),
         payloadLine("0x371", "seq=1; seq_len=4; slot_index=0; ref_number=REF-1234567; serial_number=SN0000000001; "
                              "production_date=2024-01-31; mask_supported_positions=0xF; wavelength=450 nm; "
                              "FWHM=12.30 nm; ampacity=250 mA; num_setup_attempts=3; calibrated_slot_index=2; "
                              "module_state=1")},
        {"page shown from 1", Build(0x10).u8(3, 3), payloadLine("0x10", "page=1/3")},
        {"page 255 does not wrap", Build(0x500).u8(2, 255).u8(3, 1).u16(4, 405).u16(6, 620).u32(8, 1500).u8(60, 0x10).u8(61, 100),
         payloadLine("0x500", "page=256/1; sig=405nm; ref=620nm; duration=1500ms; flags=0x10; progress=100%")},
        {"data field entries skip 0xFFFF", Build(0x222).fill(2, 61, 0xFF).u16(2, 7).u32(4, 5),
         payloadLine("0x222", "fields=[0x7=5]")},
        {"data field entries all unused", Build(0x222).fill(2, 61, 0xFF), payloadLine("0x222", "fields=[]")},
        {"data field entries with id 0 and the last slot",
         Build(0x222).fill(2, 61, 0xFF).u16(8, 0x1002).u32(10, 1).u16(56, 0).u32(58, 0xFFFFFFFF),
         payloadLine("0x222", "fields=[0x1002=1; 0x0=4294967295]")},
        {"384-well channels in binary", Build(0x341).u32(2, 100000).fill(6, 53, 0xFF).u8(54, 1).u8(55, 0x80),
         payloadLine("0x341", "integration=100000us; is_ref=yes; flags=0x80; channels_selected: " +
                                  repeated(" 11111111", 48))},
        {"384-well channels without leading zeros", Build(0x341).u8(6, 5).u8(8, 0x80),
         payloadLine("0x341", "integration=0us; is_ref=no; flags=0x0; channels_selected:  101 0 10000000" +
                                  repeated(" 0", 45))},
        {"luminescence channels in hex, signed integration",
         Build(0x340).u32(2, 0xFFFFFFFF).u8(6, 1).u8(7, 0xAB).u8(17, 0xFF).u8(18, 0),
         payloadLine("0x340", "integration=-1us; is_ref=no; flags=0x0; channels_selected: 1 AB 0 0 0 0 0 0 0 0 0 FF")},
        {"environment int16 0xFFFF is -1", Build(0x310).u16(2, 0xFFFF).u16(4, 45).u16(8, 0x8000).u16(10, 100),
         payloadLine("0x310", "temperature=-1; humidity=45; acceleration_xyz=0 -32768 100")},
        {"filter set brackets show the higher offset first",
         Build(0x372).u8(2, 1).u8(3, 2).u8(4, 3).u16(5, 470).u16(7, 490).u16(9, 520).u16(11, 540),
         payloadLine("0x372", "page=2/2; index=3; exc=[490, 470]nm; meas=[540, 520]nm")},
        {"data field name stops before the flags byte", Build(0x220).u16(2, 0x1002).u16(4, 15).text(6, name55).u8(61, 'A'),
         payloadLine("0x220", "index=0x1002; count=15; flags=0x41; name=" + name55 + ";")},
        {"flash location name capped at 30 bytes",
         Build(0x91).u8(3, 2).u8(4, 1).text(5, name30).u32(35, 0x0800C0FF).u32(39, 0x10000).u8(43, 1).u32(46, 0xDEADBEEF).u8(50, 2),
         payloadLine("0x91", "seq=0; seq_len=2; slot_index=1; location_name=" + name30 +
                                 "; flash_address=800C0FF; size_in_bytes=10000; is_dangerous_to_flash=1; "
                                 "needs_reboot_to_bootloader=0; is_empty=0; crc32=DEADBEEF; type= 0x2")},
        {"RPC index in decimal", Build(0x280).u16(2, 0x12).u16(4, 20).text(6, "reboot").u8(61, 1),
         payloadLine("0x280", "index=18; count=20; name=reboot; flags=0x1")},
        {"file read lists size before flags", Build(0x240).u16(2, 5).u8(4, 2).u32(5, 1024),
         payloadLine("0x240", "index=0x5; size=1024; flags=0x2")},
        {"wireless status", Build(0x1000).u8(2, 3).u8(4, 1).u8(14, 1).u16(15, static_cast<uint16_t>(-60)),
         payloadLine("0x1000", "connection_state=0x3; last_connection_error=0x0; is_connected_to_cloud=1; "
                               "last_cloud_connection_error=0; self_test_status=0x0; self_test_errors=0x0; "
                               "wifi_mode=0x1; wifi_rssi=-60dBm")},
        {"file channel result keeps its trailing blank", Build(0x271).u16(2, 3).u8(4, 1),
         payloadLine("0x271", "file_channel=3; success=1; ")},
    };
}

} // namespace

TEST(ReportToString, GoldenLines)
{
    for (const Case &c : goldenCases()) {
        // EXPECT rather than ASSERT, so one wrong line doesn't hide the cases after it; the name
        // tells which one failed.
        EXPECT_EQ(reportToString(c.report), c.expected) << c.name;
    }
}

TEST(ReportToString, RandomReportsOfEveryKnownIdRender)
{
    // Known ids take the decoding paths; the rest exercise the short form.
    constexpr std::array<uint16_t, 49> kKnownIds = {
        0x10,  0x20,  0x21,  0x30,  0x40,  0x50,  0x60,  0x70,  0x80,  0x90,  0x91,  0x92,
        0x93,  0x100, 0x110, 0x111, 0x120, 0x130, 0x200, 0x210, 0x220, 0x222, 0x240, 0x250,
        0x260, 0x270, 0x271, 0x280, 0x290, 0x300, 0x310, 0x320, 0x330, 0x340, 0x341, 0x342,
        0x351, 0x360, 0x370, 0x371, 0x372, 0x400, 0x500, 0x600, 0x610, 0x620, 0x700, 0x710, 0x1000,
    };
    // The fixed seed repeats the same sequence of reports in each run with the same standard
    // library, so a failure can be reproduced.
    std::mt19937 rng(20240611u);
    std::uniform_int_distribution<int> byte(0, 255);
    auto randomReport = [&](uint16_t id) {
        hid_report_t report{};
        for (std::size_t offset = 0; offset < kReportSize; ++offset) {
            writeLe<uint8_t>(report, offset, static_cast<uint8_t>(byte(rng)));
        }
        // Has to come after the loop, which fills the whole report with random bytes, the id
        // included.
        report.id = id;
        return report;
    };
    auto check = [](const hid_report_t &report) {
        std::string line;
        // The assertion leaves only this lambda when rendering throws. The checks on the line are
        // then skipped and the next report is still tried.
        ASSERT_NO_THROW(line = reportToString(report));
        // rfind with position 0 can match only at the start, which makes this a test for the
        // prefix.
        EXPECT_EQ(line.rfind(enumToString<report_id>(report.id), 0), 0u) << line;
        EXPECT_EQ(line.back(), ']') << line;
    };
    // Each round renders the 49 known ids and one random id, 2500 reports in all.
    for (int round = 0; round < 50; ++round) {
        for (const uint16_t id : kKnownIds) {
            check(randomReport(id));
        }
        // Drawn in a statement of its own because the order of two byte(rng) calls within one
        // expression is unspecified, and the id would then depend on the compiler. The bytes 0xBE
        // and 0xEF, for example, make 0xBEEF.
        const int high = byte(rng);
        check(randomReport(static_cast<uint16_t>((high << 8) | byte(rng))));
    }
}

TEST(EnumToString, ReportIdsInHexWithoutPadding)
{
    // Digits are upper case and no zeros are added: 0x20 keeps two digits, 0xABC three.
    EXPECT_EQ(enumToString<report_id>(REPORT_ID_ACK), "0x20");
    EXPECT_EQ(enumToString<report_id>(REPORT_ID_ESP_STATUS), "0x1000");
    EXPECT_EQ(enumToString<report_id>(0xABC), "0xABC");
}

TEST(FixedTextFields, StopAtFirstZeroOrFieldEnd)
{
    // Neither this array nor fullBytes holds a zero, so the helpers must stop at the array's
    // length. In the other two the zero ends the text, and the letters behind it must not appear.
    const char full[4] = {'a', 'b', 'c', 'd'};
    const char cut[4] = {'a', 0, 'c', 'd'};
    const unsigned char fullBytes[3] = {'x', 'y', 'z'};
    const unsigned char empty[3] = {0, 'y', 'z'};
    EXPECT_EQ(chars_to_string(full), "abcd");
    EXPECT_EQ(chars_to_string(cut), "a");
    EXPECT_EQ(bytes_to_string(fullBytes), "xyz");
    EXPECT_EQ(bytes_to_string(empty), "");
}
