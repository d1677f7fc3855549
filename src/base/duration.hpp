#pragma once
#include <chrono>

namespace mp {

// Elapsed time as milliseconds: whole microseconds (truncated) divided by
// 1000, so every latency the service reports has at most three decimals.
inline double durationMS(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

}  // namespace mp
