/*
 * Reads the clock and converts Time to and from RFC 3339 text. Day and second splits use floor
 * division, so instants before 1970 still fall on the right calendar day. Calendar dates go
 * through std::chrono's year_month_day and sys_days, and the stored offset decides the zone a time
 * is printed in.
 */
#include "base/time.hpp"

#include <chrono>
#include <cstdio>

namespace mp {

namespace {
using namespace std::chrono;

constexpr int64_t kSecPerDay = 86400;

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1, where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}
}  // namespace

Time Time::nowUTC() {
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  Time t;
  t.unixSec = floorDiv(ns, 1000000000);
  // With floor division, nsec always stays in [0, 1e9), even before the epoch.
  t.nsec = static_cast<int32_t>(ns - t.unixSec * 1000000000);
  t.offsetSec = 0;
  return t;
}

std::string formatRFC3339(const Time& t) {
  // The wall-clock fields are printed in the time's own zone, not in UTC.
  int64_t local = t.unixSec + t.offsetSec;
  int64_t days = floorDiv(local, kSecPerDay);
  int64_t secs = local - days * kSecPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string out = buf;
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offsetSec == 0) {
    out += 'Z';
  } else {
    int off = t.offsetSec;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Any seconds within the offset are not printed.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto fail = [&] {
    return Error("parsing time \"" + std::string(s) + "\" as RFC 3339: cannot parse");
  };
  int Y, M, D, h, m, sec;
  // Twenty characters is the shortest legal form, the nineteen of date and time plus "Z". The
  // length check guards the direct indexing that follows.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return fail();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are accepted and dropped, not rounded: ".1234567891" gives 123456789
      // ns.
      if (scale > 0) nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only the "+hh:mm" form is accepted. The pos + 3 check keeps s[pos + 3] inside the string.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return fail();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return fail();
  // Second 60 is a leap second, which only ever ends a UTC day. Time keeps
  // no leap seconds, so it reads as the first second of the next day, the
  // instant that follows it.
  if (sec == 60 && ((h * 60 + m - offset / 60) % 1440 + 1440) % 1440 != 23 * 60 + 59) return fail();
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  Time t;
  // Subtracting the offset turns local time into UTC: "2020-01-01T01:00:00+02:00" gives 23:00 on
  // the previous day. Second 60 carries into the next minute.
  t.unixSec = days * kSecPerDay + h * 3600 + m * 60 + sec - offset;
  t.nsec = static_cast<int32_t>(nsec);
  // The offset is kept so formatRFC3339 writes the time back the way it was read.
  t.offsetSec = offset;
  return t;
}

}  // namespace mp
