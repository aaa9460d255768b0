/*
 * Exercises reading, storing and executing the procedures a device offers, against a virtual
 * reader. The fixture answers a read with one entry per element of `procedures`, so a test changes
 * that vector to change what the device reports next. Entries stay in the command's map across
 * reads until clearState empties it. The cost test works without the engine and feeds replies
 * straight into a decode bench while counting allocations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "allocationcount.h"
#include "callbackrecorder.h"
#include "hid/report/request/commandtestsupport.h"
#include "enginerig.h"
#include "devicemessages.h"
#include "hid/report/request/supportedrpcs.h"

using namespace tvx::devices::tevrix::hid;
using namespace tvx::devices::tevrix::hid::report;
using tvx::test::CallbackRecorder;
using tvx::test::EngineRig;
using tvx::test::VirtualReader;
using ReturnCode = Report::ReturnCode;


namespace {

class SupportedRpcsTest : public ::testing::Test {
protected:
    SupportedRpcsTest()
    {
        rig.reader().setSupportedReports({0x10, REPORT_ID_SUPPORTED_RPCS, REPORT_ID_RPC_EXECUTE});
        rig.reader().setHandler(REPORT_ID_SUPPORTED_RPCS, [this](VirtualReader &r, const hid_report_t &q) {
            // The vector is walked when the request arrives, not when the handler is set, so tests
            // may fill it after construction. While it is empty no reply goes out at all.
            for (const auto &[index, name] : procedures) {
                r.sendReply(q, tvx::test::device::rpcEntry(index, static_cast<uint16_t>(procedures.size()), name));
            }
        });
        rpcs = rig.handler().requestHandler().registerReport<request::SupportedRpcs>(rig.handler());
        EXPECT_EQ(rig.initialize(), 0);
    }

    // Pumps until the callback has fired once, then takes the map out of the std::any it carried;
    // another type in there would throw std::bad_any_cast.
    request::SupportedRpcs::RpcMap read()
    {
        CallbackRecorder done;
        rpcs->sendRead(done.callback());
        EXPECT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
        EXPECT_EQ(done.calls()[0].code, ReturnCode::Success);
        return std::any_cast<request::SupportedRpcs::RpcMap>(done.calls()[0].data);
    }

    EngineRig rig;
    std::vector<std::pair<uint16_t, std::string>> procedures;
    std::shared_ptr<request::SupportedRpcs> rpcs;
};

TEST_F(SupportedRpcsTest, ReadKeepsUnlistedNamesUntilCleared)
{
    procedures = {{1, "one"}, {2, std::string(55, 'n')}, {5, ""}};
    std::vector<std::size_t> told;
    rpcs->addSupportedRpcsChangedCallback([&](const auto &map) { told.push_back(map.size()); });
    EXPECT_EQ(read(), (request::SupportedRpcs::RpcMap{{1, "one"}, {2, std::string(55, 'n')}, {5, ""}}));
    EXPECT_TRUE(rpcs->enumerated());

    // Only index 2 is reported now: its name is replaced, while 1 and 5 stay from the first read.
    procedures = {{2, "renamed"}};
    EXPECT_EQ(read(), (request::SupportedRpcs::RpcMap{{1, "one"}, {2, "renamed"}, {5, ""}}));

    rpcs->clearState();
    EXPECT_FALSE(rpcs->enumerated());
    EXPECT_TRUE(rpcs->supportedRpcs().empty());
    // Subscribers hear once per completed read, not once per entry: 3 names, still 3 after the
    // rename, then 0 from clearState.
    EXPECT_THAT(told, ::testing::ElementsAre(3u, 3u, 0u));
}

TEST_F(SupportedRpcsTest, ExecuteSendsTheIndexAndEndsWithTheDevicesCode)
{
    rig.reader().nack(REPORT_ID_RPC_EXECUTE, 2, "busy");
    CallbackRecorder done;
    rpcs->sendExecute(5, done.callback());
    ASSERT_TRUE(rig.pumpUntil([&] { return done.size() == 1; }));
    EXPECT_EQ(done.calls()[0].code, ReturnCode::Nack2);
    const auto sent = rig.reader().received(REPORT_ID_RPC_EXECUTE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(readLe<uint16_t>(sent[0], 2), 5);
}

TEST(SupportedRpcsCost, RepliesNobodyAskedForCostTheSameHoweverManyCameBefore)
{
    // Replies the device sends of its own accord, each with a new index: with
    // no request and no subscriber, none may cost a copy of the whole map.
    tvx::test::DecodeBench<request::SupportedRpcs> bench;
    constexpr uint16_t kReplies = 4000;
    std::vector<hid_report_t> replies;
    for (uint16_t index = 0; index < kReplies; ++index) {
        replies.push_back(tvx::test::device::rpcEntry(index, 1, std::string(40, 'n')));
    }
    // Taken after the replies are built, so their own allocations do not count.
    const std::size_t before = tvx::test::allocationsOnThisThread();
    for (const auto &reply : replies) {
        ASSERT_EQ(bench.offer(reply).status, ProcessingStatus::Finished);
    }
    // The bound is 40000 allocations. Copying the growing map for each reply would copy 1 + 2 +
    // ... + 4000 names, about 8 million.
    EXPECT_LT(tvx::test::allocationsOnThisThread() - before, 10U * kReplies);
    EXPECT_EQ(bench.command().supportedRpcs().size(), kReplies);

    // A subscriber gets the whole map; once per reply, as before.
    std::vector<std::size_t> told;
    bench.command().addSupportedRpcsChangedCallback([&](const auto &map) { told.push_back(map.size()); });
    // Earlier indexes ran from 0 to 3999, so 4000 is a new entry and the map grows to 4001.
    bench.offer(tvx::test::device::rpcEntry(kReplies, 1, "last"));
    EXPECT_EQ(told, std::vector<std::size_t>{kReplies + 1U});
}

} // namespace
