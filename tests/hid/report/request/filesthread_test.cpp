#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "commandrig.h"
#include "hid/report/request/files.h"

using namespace tvx::test;

// The device layer and embedding code read the table on their own threads
// while the protocol thread fills it from the device's replies.
TEST(FilesThreads, TableAccessorsRunWhileTheProtocolThreadFillsTheTable)
{
    CommandRig bench(ReaderKind::Dorv384);
    for (uint16_t id = 0; id < 40; ++id) {
        bench.model->files[id] = {"file-" + std::to_string(id), 0x80, {}};
    }
    bench.start();
    auto &files = bench.command<Files>();
    CallbackRecorder recorder;
    constexpr std::size_t kRounds = 5;
    {
        DeviceThreads threads(bench.rig.handler(), bench.rig.reader());
        for (std::size_t round = 0; round < kRounds; ++round) {
            files.readFilenames(recorder.callback());
        }
        // The deadline only guards against a hang.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (recorder.size() < kRounds && std::chrono::steady_clock::now() < giveUp) {
            for (const uint16_t id : files.ids()) {
                EXPECT_EQ(files.fileInfo(id).name, "file-" + std::to_string(id));
            }
            EXPECT_LE(files.fileInfos().size(), 40U);
            (void)files.enumerated();
        }
        ASSERT_TRUE(recorder.waitFor(kRounds));
    }
    EXPECT_EQ(recorder.count(ReturnCode::Success), kRounds);
    EXPECT_EQ(files.ids().size(), 40U);
    EXPECT_TRUE(files.enumerated());
}
