#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mp {

// A point in time with nanoseconds and the zone offset it was read with, so a
// stored time written back keeps its form. The zero value is January 1 of
// year 1, 00:00:00 UTC.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t unixSec = kZeroUnix;
  int32_t nsec = 0;
  int32_t offsetSec = 0;

  static Time nowUTC();
  bool isZero() const { return unixSec == kZeroUnix && nsec == 0; }
  // Nanoseconds since the Unix epoch (valid for present-day times).
  int64_t unixNano() const { return unixSec * 1000000000 + nsec; }
  // Orders by instant, ignoring the offset.
  bool before(const Time& o) const {
    return unixSec != o.unixSec ? unixSec < o.unixSec : nsec < o.nsec;
  }
  bool operator==(const Time& o) const = default;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for UTC.
std::string formatRFC3339(const Time& t);
Result<Time> parseRFC3339(std::string_view s);

}  // namespace mp
