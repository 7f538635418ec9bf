#pragma once
// The nearest-rank percentile the whole-program benchmarks quote (p from 0 to 1; 0 for no samples).

#include <algorithm>
#include <cstddef>
#include <vector>

namespace veko::bench {

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace veko::bench
