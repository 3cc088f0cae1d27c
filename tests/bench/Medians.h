#pragma once
// The median and quantiles of a benchmark's samples.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace medians {

// The middle value, the mean of the two middle ones for an even count; 0 for none.
inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The sample at fraction q of the sorted samples (q = 0.99: the 99th
// percentile); 0 for none.
inline double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace medians
