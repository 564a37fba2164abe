// Timing for the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

// Seconds per call of `f`: the best of `rounds` rounds of at least 0.2 s each.
template <class F>
double seconds_per_call(F&& f, int rounds = 7) {
  using Clock = std::chrono::steady_clock;
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    long n = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
      f();
      ++n;
      elapsed = Clock::now() - start;
    } while (elapsed.count() < 0.2);
    best = std::min(best, elapsed.count() / static_cast<double>(n));
  }
  return best;
}

// The middle value (the upper one of an even count).
inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace bench
