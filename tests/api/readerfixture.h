#pragma once

// Suites of the C interface on the hidapi double's readers: each test starts
// and ends with an empty bus, frees the handles it kept, and leaves the
// double without misuse and without an open handle.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "fakehid.h"
#include "tevrixdevicelibrary.h"

namespace tvx::test {

inline tvx_fakehid_stats fakehidStats()
{
    tvx_fakehid_stats stats{};
    tvx_fakehid_get_stats(&stats);
    return stats;
}

class ReaderFixture : public ::testing::Test {
protected:
    void SetUp() override { tvx_fakehid_reset(); }
    void TearDown() override
    {
        for (const uint32_t handle : handles) {
            tevrix_free_device(handle);
        }
        EXPECT_EQ(tvx_fakehid_misuse(), 0u);
        EXPECT_EQ(fakehidStats().open_handles, 0u);
        tvx_fakehid_reset();
    }

    // Freed at the end of the test.
    std::vector<uint32_t> handles;
};

} // namespace tvx::test
