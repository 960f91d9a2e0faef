// Percentiles of a sorted sample, one definition for the test client and
// every benchmark: the nearest rank, the smallest sample with at least the
// fraction of the samples at or below it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// Index of the nearest-rank sample for `fraction` (0 to 1) of n > 0 sorted
// samples: ceil(fraction * n) - 1, at least 0. The product is taken a hair
// low so that one landing a rounding error above a whole rank (0.07 * 100)
// keeps that rank.
inline size_t NearestRankIndex(size_t n, double fraction) {
    double rank = std::ceil(fraction * static_cast<double>(n) * (1 - 1e-12));
    if (rank < 1) return 0;
    return std::min(static_cast<size_t>(rank), n) - 1;
}

// The nearest-rank percentile of an ascending sample; 0 for an empty one.
template <typename T>
double Percentile(const std::vector<T>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    return static_cast<double>(sorted[NearestRankIndex(sorted.size(), fraction)]);
}
