// The one percentile definition the test client and the benchmarks report:
// the nearest rank.
#include <gtest/gtest.h>

#include <vector>

#include "client/stats.h"

namespace {

// Samples 1 .. n, so a percentile's value is its rank.
std::vector<float> OneTo(size_t n) {
    std::vector<float> out;
    for (size_t i = 1; i <= n; ++i) out.push_back(static_cast<float>(i));
    return out;
}

TEST(Stats, PercentileIsTheNearestRank) {
    struct Case {
        size_t n;
        double fraction;
        double rank;
    };
    // clang-format off
    const Case cases[] = {
        {1, 0.5, 1},      {1, 0.99, 1},      {1, 0.999, 1},
        {100, 0.5, 50},   {100, 0.99, 99},   {100, 0.999, 100},
        {1000, 0.5, 500}, {1000, 0.99, 990}, {1000, 0.999, 999},
        // A fraction whose product lands a rounding error above its rank.
        {100, 0.07, 7},
        // A rank part of the way to the next one takes the next.
        {3, 0.5, 2},      {10, 0.99, 10},
        // The ends: the smallest and the largest sample.
        {10, 0.0, 1},     {10, 1.0, 10},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << ", fraction " << c.fraction);
        EXPECT_EQ(Percentile(OneTo(c.n), c.fraction), c.rank);
        EXPECT_EQ(NearestRankIndex(c.n, c.fraction), static_cast<size_t>(c.rank) - 1);
    }
}

TEST(Stats, AnEmptySampleHasPercentilesOfZero) {
    EXPECT_EQ(Percentile(std::vector<double>{}, 0.5), 0);
    EXPECT_EQ(Percentile(std::vector<double>{}, 0.99), 0);
}

}  // namespace
