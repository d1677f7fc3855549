/*
 * Names end reasons, converts socket sources, and keeps a bounded ring of ended connections per
 * loop. The ring's records are turned into JSON rows and log lines. Each loop pushes records into
 * its own RecentRing. A reader converts every loop's records with toEnded, then finishView orders
 * and trims the merged lists.
 */
#include "publish/connection_record.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/text.hpp"

namespace mp::publish {

std::string_view endReasonText(EndReason r) {
  switch (r) {
    case EndReason::ClientClosed: return "client_closed";
    case EndReason::TargetClosed: return "target_closed";
    case EndReason::Reset: return "reset";
    case EndReason::Refused: return "refused";
    case EndReason::DialFailed: return "dial_failed";
    case EndReason::Stopped: return "stopped";
    // Error falls through to the "error" after the switch, which also covers values outside the
    // enum.
    case EndReason::Error: break;
  }
  return "error";
}

EndReason endReasonOf(int err) {
  // EPIPE is what a write gets after the peer reset, so it counts as a reset too.
  return err == ECONNRESET || err == EPIPE || err == ECONNABORTED ? EndReason::Reset : EndReason::Error;
}

Source Source::of(const sockaddr_in6& sa) {
  Source s;
  // A non-IPv6 address leaves the zero address and port 0.
  if (sa.sin6_family != AF_INET6) return s;
  s.addr = sa.sin6_addr;
  s.port = ntohs(sa.sin6_port);
  return s;
}

std::string Source::addressText() const {
  char buf[INET6_ADDRSTRLEN];
  // If inet_ntop fails, the text is empty.
  if (!::inet_ntop(AF_INET6, &addr, buf, sizeof buf)) return "";
  return buf;
}

int64_t wallNowNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

void RecentRing::push(EndedRecord r) {
  if (items_.size() < kCapacity) {
    items_.push_back(std::move(r));
    return;
  }
  // Once the ring is full, next_ points at the oldest slot, so forEach's (next_ + k) % n stays
  // oldest first. After 103 pushes next_ is 3, and slots 0 to 2 hold the newest records.
  items_[next_] = std::move(r);
  next_ = (next_ + 1) % kCapacity;
}

Time timeFromNs(int64_t ns) {
  Time t;
  t.unixSec = ns / 1000000000;
  // 1500000000 ns gives 1 s and 500000000 ns.
  t.nsec = static_cast<int32_t>(ns % 1000000000);
  return t;
}

EndedConnection toEnded(const EndedRecord& r) {
  EndedConnection e;
  e.Source = r.source.addressText();
  e.SourcePort = r.source.port;
  e.Since = timeFromNs(r.sinceNs);
  e.Ended = timeFromNs(r.endedNs);
  // Clamped at zero in case the wall clock stepped back between start and end.
  e.DurationMS = std::max<int64_t>(0, (r.endedNs - r.sinceNs) / 1000000);
  e.BytesIn = r.bytesIn;
  e.BytesOut = r.bytesOut;
  e.End = std::string(endReasonText(r.reason));
  e.Error = r.error;
  return e;
}

void finishView(ConnectionsView& v) {
  std::stable_sort(v.Live.begin(), v.Live.end(),
                   [](const LiveConnection& a, const LiveConnection& b) { return a.Since.before(b.Since); });
  std::stable_sort(v.Recent.begin(), v.Recent.end(),
                   [](const EndedConnection& a, const EndedConnection& b) { return b.Ended.before(a.Ended); });
  // Each loop adds up to 100 records; after sorting, only the newest 100 of the merged list
  // remain.
  if (v.Recent.size() > RecentRing::kCapacity) v.Recent.resize(RecentRing::kCapacity);
}

std::string endedLogLine(std::string_view ruleName, const EndedRecord& r) {
  char figures[160];
  // Durations are in seconds to the millisecond, so 1.5 s prints as "after 1.500s".
  std::snprintf(figures, sizeof figures, " after %.3fs, %lld bytes in, %lld bytes out",
                static_cast<double>(std::max<int64_t>(0, r.endedNs - r.sinceNs)) / 1e9,
                static_cast<long long>(r.bytesIn), static_cast<long long>(r.bytesOut));
  std::string line = "connection: rule " + text::quote(ruleName) + " from " +
                     text::joinHostPort(r.source.addressText(), static_cast<int64_t>(r.source.port)) + " " +
                     std::string(endReasonText(r.reason)) + figures;
  // The error text is added only when set, and is quoted like the rule name.
  if (!r.error.empty()) line += ": " + text::quote(r.error);
  return line;
}

}  // namespace mp::publish
