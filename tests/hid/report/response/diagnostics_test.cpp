/*
 * Checks how device diagnostics that arrive in pieces are joined, logged at a mapped level, handed
 * to subscribers, acknowledged and kept within size limits. Most tests offer pieces directly to
 * the fixture's own Diagnostics and look at the statuses: 0 while a message stays open, 1 when a
 * piece completes it, 2 for a report of another kind. The last test sends its pieces through the
 * virtual reader instead, to reach the handler's own instance.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devicemessages.h"
#include "enginerig.h"
#include "hid/report/response/diagnostics.h"
#include "logcapture.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using tvx::test::EngineRig;
using tvx::test::LogCapture;
using tvx::test::device::diagnosticsPieces;

namespace {

class DiagnosticsTest : public ::testing::Test {
protected:
    DiagnosticsTest()
    {
        rig.reader().setSupportedReports({REPORT_ID_SUPPORTED_REPORTS});
        EXPECT_EQ(rig.initialize(), 0);
        // Forgets the traffic of the start-up, so tests count only reports their own pieces
        // caused.
        rig.reader().clearReceived();
        diagnostics.addDiagnosticsReceivedCallback(this, [this](unsigned char level, const std::string &text) {
            received.emplace_back(level, text);
        });
    }

    // Offers the pieces to a Diagnostics of the test's own, as the response
    // registry does, and answers the statuses.
    std::vector<int> offer(const std::vector<hid_report_t> &pieces)
    {
        std::vector<int> statuses;
        for (const auto &piece : pieces) {
            statuses.push_back(diagnostics.processIncomingRequest(piece));
        }
        // Lets acknowledgements reach the reader before a test counts them.
        rig.pump();
        return statuses;
    }

    LogCapture log;
    EngineRig rig;
    response::Diagnostics diagnostics{rig.handler()};
    std::vector<std::pair<unsigned char, std::string>> received;
};

TEST_F(DiagnosticsTest, PiecesJoinIntoOneMessageAtTheMappedLevel)
{
    const std::string text(120, 'd');
    // A piece carries up to 50 characters, so 120 make pieces of 50, 50 and 20, and only the third
    // completes the message.
    EXPECT_THAT(offer(diagnosticsPieces(8, text, 0)), ::testing::ElementsAre(0, 0, 1));
    ASSERT_EQ(received.size(), 1u);
    // Subscribers get the device's own number, while the log below uses the level mapped from it.
    EXPECT_EQ(received[0].first, 8);
    EXPECT_EQ(received[0].second, text);
    EXPECT_EQ(log.count(HidLogLevel::Error, text), 1u);
    EXPECT_EQ(offer({makeReport(REPORT_ID_STATUS)}), std::vector<int>{2});
}

struct LevelCase {
    uint8_t device;
    HidLogLevel log;
};

class DiagnosticsLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DiagnosticsLevel, MapsTheDeviceSeverity)
{
    EXPECT_EQ(response::Diagnostics::logLevel(GetParam().device), GetParam().log);
}

// The known severities are 1, 2, 4 and 8. Other values, here 0 and 16, fall back to Debug.
INSTANTIATE_TEST_SUITE_P(Table, DiagnosticsLevel,
                         ::testing::Values(LevelCase{1, HidLogLevel::Debug}, LevelCase{2, HidLogLevel::Info},
                                           LevelCase{4, HidLogLevel::Warning}, LevelCase{8, HidLogLevel::Error},
                                           LevelCase{0, HidLogLevel::Debug}, LevelCase{16, HidLogLevel::Debug}));

TEST_F(DiagnosticsTest, AcknowledgedOnlyWhenCarryingRequesterBits)
{
    // The request info is not zero here but lacks the requester bits, and that alone must prevent
    // an acknowledgement.
    offer(diagnosticsPieces(2, "without", 0x0081));
    EXPECT_EQ(rig.reader().count(REPORT_ID_ACK), 0u);
    const uint16_t info = request_info::make(0x8000, 1, 0);
    offer(diagnosticsPieces(2, "with", info));
    const auto acks = rig.reader().received(REPORT_ID_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].request_info, info);
    EXPECT_EQ(readLe<uint16_t>(acks[0], 2), REPORT_ID_DIAGNOSTICS);
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(DiagnosticsTest, InterleavedMessagesStayApartAndMessageNumbersJoin)
{
    auto first = diagnosticsPieces(2, std::string(60, '1'), request_info::make(0x8000, 1, 1));
    auto second = diagnosticsPieces(2, std::string(60, '2'), request_info::make(0x8000, 2, 1));
    // Only the last part of the request info changes, and the piece must still join its message.
    // The second part, 1 against 2, keeps the two messages apart.
    first[1].request_info = request_info::make(0x8000, 1, 2);
    offer({first[0], second[0], first[1], second[1]});
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].second, std::string(60, '1'));
    EXPECT_EQ(received[1].second, std::string(60, '2'));
}

TEST_F(DiagnosticsTest, EndlessMessageIsCappedWithOneWarning)
{
    std::vector<hid_report_t> pieces;
    hid_report_t piece = diagnosticsPieces(2, std::string(50, 'x'), 0)[0];
    // With so large a value at byte 7 no piece counts as the last one, so the message stays open.
    // The end piece below has equal values at bytes 3 and 7, which closes it.
    writeLe<uint32_t>(piece, 7, 0xFFFFFFF0u);
    // With a capacity of 65536 this makes 1314 pieces, or 65700 characters. Several pieces run
    // over the limit, yet only one warning may appear.
    for (std::size_t sent = 0; sent < MessageBuffer::kDefaultCapacity + 150; sent += 50) {
        pieces.push_back(piece);
    }
    hid_report_t end = piece;
    writeLe<uint32_t>(end, 3, 5);
    writeLe<uint32_t>(end, 7, 5);
    pieces.push_back(end);
    offer(pieces);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].second.size(), MessageBuffer::kDefaultCapacity);
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Device diagnostics message longer than"), 1u);
}

TEST_F(DiagnosticsTest, OpenMessagesTogetherAreCappedByDroppingTheOldest)
{
    // Twenty messages left open at the largest size one may reach: twenty
    // times 64 KiB do not fit into the 1 MiB all open ones may hold.
    constexpr std::size_t kMessages = 20;
    // 1048576 / 65536 = 16 full messages fit, so the first 4 of the 20 must be dropped, with one
    // warning each.
    const std::size_t fits = response::Diagnostics::kMaxOpenBytes / MessageBuffer::kDefaultCapacity;
    hid_report_t piece = diagnosticsPieces(2, std::string(50, 'x'), 0)[0];
    writeLe<uint32_t>(piece, 7, 0xFFFFFFF0u);
    for (uint8_t message = 0; message < kMessages; ++message) {
        // A different number for each message keeps them apart; the requester bits are 0, so none
        // asks for an acknowledgement.
        piece.request_info = request_info::make(0, message, 0);
        for (std::size_t sent = 0; sent < MessageBuffer::kDefaultCapacity; sent += 50) {
            ASSERT_EQ(diagnostics.processIncomingRequest(piece), 0);
        }
    }
    EXPECT_EQ(log.count(HidLogLevel::Warning, "Device diagnostics messages left open hold more than 1048576 bytes"),
              kMessages - fits);
    // Ending each message shows what it still held.
    hid_report_t end = piece;
    // Zero at both positions closes the message without adding text, so the size received is just
    // what was still held.
    writeLe<uint32_t>(end, 3, 0);
    writeLe<uint32_t>(end, 7, 0);
    for (uint8_t message = 0; message < kMessages; ++message) {
        end.request_info = request_info::make(0, message, 0);
        ASSERT_EQ(diagnostics.processIncomingRequest(end), 1);
    }
    ASSERT_EQ(received.size(), kMessages);
    for (std::size_t message = 0; message < kMessages; ++message) {
        // The oldest go first: messages 0 to 3 come back empty, 4 to 19 complete.
        const bool dropped = message < kMessages - fits;
        EXPECT_EQ(received[message].second.size(), dropped ? 0 : MessageBuffer::kDefaultCapacity) << message;
    }
}

TEST_F(DiagnosticsTest, TheHandlersOwnDiagnosticsTakesPiecesNoRequestTook)
{
    for (const auto &piece : diagnosticsPieces(4, "from the device", 0)) {
        rig.reader().sendDeviceReport(piece);
    }
    rig.pump();
    EXPECT_EQ(log.count(HidLogLevel::Warning, "from the device"), 1u);
    // A piece that neither a request nor a response took would show up under this text.
    EXPECT_EQ(log.count("Unhandled report"), 0u);
}

} // namespace
