#pragma once
// One peer of the public directory, and later its measured connect time.
// Configured and candidate peers travel in the same record when they are
// measured, with only the address set.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.hpp"

namespace mp::discovery {

struct PublicPeer {
  std::string Country;
  std::string Address;
  std::string Status;
  int64_t Reliability = 0;
  double LatencyMS = 0;
  std::string LatencyError;  // empty: the peer answered

  bool reachable() const { return LatencyError.empty(); }
  bool operator==(const PublicPeer&) const = default;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("country", &PublicPeer::Country),
                           json::field("address", &PublicPeer::Address),
                           json::field("status", &PublicPeer::Status),
                           json::field("reliability", &PublicPeer::Reliability),
                           json::field("latency_ms", &PublicPeer::LatencyMS, json::kOmitEmpty),
                           json::field("latency_error", &PublicPeer::LatencyError, json::kOmitEmpty));
  }
};

}  // namespace mp::discovery
