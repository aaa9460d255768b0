/*
 * Runs opticalDensity() over a table of raw counts and checks the density and the valid flag
 * separately, since a NaN density can still come with valid set.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "hid/report/request/ovra1triggermeasurement.h"

namespace {

using tvx::devices::tevrix::hid::report::request::Ovra1TriggerMeasurement;

struct DensityCase {
    const char *name;
    int32_t sig;
    int32_t ref;
    int32_t sig0;
    int32_t ref0;
    bool valid;
    double od; // NaN: not a number expected
};

TEST(Ovra1OpticalDensity, Table)
{
    const double nan = std::nan("");
    // For 500, 800, 1000, 1000 the two ratios are 0.5 and 0.8, giving -log10(0.625) = 0.204. A
    // signal ratio under 1e-5, such as 5 / 1000000, yields 5.0 outright. In this table a zero
    // divisor is what clears valid.
    const DensityCase cases[] = {
        {"worked example", 500, 800, 1000, 1000, true, -std::log10(0.5 / 0.8)},
        {"zero signal", 0, 800, 1000, 1000, true, 5.0},
        {"negative signal", -5, 800, 1000, 1000, true, 5.0},
        {"ratio just below 1e-5", 5, 1000, 1'000'000, 1000, true, 5.0},
        {"ratio at 1e-5", 10, 800, 1'000'000, 1000, true, -std::log10(1e-5 / 0.8)},
        {"references of opposite sign", 500, -800, 1000, 1000, true, nan},
        {"zero signal zero", 500, 800, 0, 1000, false, nan},
        {"zero reference", 500, 0, 1000, 1000, false, nan},
        {"zero reference zero", 500, 800, 1000, 0, false, nan},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto density = Ovra1TriggerMeasurement::opticalDensity(c.sig, c.ref, c.sig0, c.ref0);
        EXPECT_EQ(density.valid, c.valid);
        // NaN compares unequal even to itself, so EXPECT_FLOAT_EQ could not pass for it.
        if (std::isnan(c.od)) {
            EXPECT_TRUE(std::isnan(density.od));
        } else {
            EXPECT_FLOAT_EQ(density.od, static_cast<float>(c.od));
        }
    }
    EXPECT_NEAR(Ovra1TriggerMeasurement::opticalDensity(500, 800, 1000, 1000).od, 0.204F, 5e-4F);
}

} // namespace
