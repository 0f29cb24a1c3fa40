// Medians and other quantiles of a benchmark's samples, read between the two
// nearest samples.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

namespace brevanto::bench {

// q from 0 (the lowest) to 1 (the highest); 0 for no samples.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

inline double median(const std::vector<double>& v) { return quantile(v, 0.5); }

}  // namespace brevanto::bench
