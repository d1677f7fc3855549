#pragma once
// What a rule remembers of its connections: the facts of each open one and a
// short history of ended ones, for the connections view and the connection
// log. Kept per data-path loop and touched only by that loop, so the data
// path takes no lock for it; a reader collects from each loop in turn.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"

namespace mp::publish {

// How a connection ended.
enum class EndReason : uint8_t {
  ClientClosed,  // the client finished first, cleanly
  TargetClosed,  // the target finished first, cleanly
  Reset,         // either side reset the connection
  Refused,       // turned away by the allow list
  DialFailed,    // the target could not be reached
  Stopped,       // the rule was stopped or changed
  Error,         // any other failure while relaying
};

std::string_view endReasonText(EndReason r);
// A socket error's reason: a reset (or a write after one) or another failure.
EndReason endReasonOf(int err);

// The source of a connection as the forwarder keeps it.
struct Source {
  in6_addr addr{};
  uint16_t port = 0;  // host order

  static Source of(const sockaddr_in6& sa);
  std::string addressText() const;
};

// Wall-clock nanoseconds since the Unix epoch.
int64_t wallNowNs();

// One ended connection, compact: kept in a ring of kRecentPerLoop per loop.
struct EndedRecord {
  Source source;
  EndReason reason = EndReason::Error;
  int64_t sinceNs = 0;
  int64_t endedNs = 0;
  int64_t bytesIn = 0;   // client to target
  int64_t bytesOut = 0;  // target to client
  std::string error;     // the failure's text; empty for a clean end
};

// The last ended connections of one loop, oldest overwritten first.
class RecentRing {
 public:
  static constexpr size_t kCapacity = 100;
  void push(EndedRecord r);
  // Oldest first.
  template <class F>
  void forEach(F&& f) const {
    size_t n = items_.size();
    for (size_t k = 0; k < n; ++k) f(items_[(next_ + k) % n]);
  }

 private:
  std::vector<EndedRecord> items_;
  size_t next_ = 0;  // where the next record goes once full
};

// The JSON of GET /api/rules/{id}/connections.
struct LiveConnection {
  std::string Source;
  int64_t SourcePort = 0;
  Time Since;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("source", &LiveConnection::Source),
                           json::field("source_port", &LiveConnection::SourcePort),
                           json::field("since", &LiveConnection::Since),
                           json::field("bytes_in", &LiveConnection::BytesIn),
                           json::field("bytes_out", &LiveConnection::BytesOut));
  }
};

struct EndedConnection {
  std::string Source;
  int64_t SourcePort = 0;
  Time Since;
  Time Ended;
  int64_t DurationMS = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  std::string End;
  std::string Error;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("source", &EndedConnection::Source),
                           json::field("source_port", &EndedConnection::SourcePort),
                           json::field("since", &EndedConnection::Since),
                           json::field("ended", &EndedConnection::Ended),
                           json::field("duration_ms", &EndedConnection::DurationMS),
                           json::field("bytes_in", &EndedConnection::BytesIn),
                           json::field("bytes_out", &EndedConnection::BytesOut),
                           json::field("end", &EndedConnection::End),
                           json::field("error", &EndedConnection::Error, json::kOmitEmpty));
  }
};

struct ConnectionsView {
  std::vector<LiveConnection> Live;     // oldest first
  std::vector<EndedConnection> Recent;  // newest first, at most RecentRing::kCapacity
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("live", &ConnectionsView::Live),
                           json::field("recent", &ConnectionsView::Recent));
  }
};

Time timeFromNs(int64_t ns);
EndedConnection toEnded(const EndedRecord& r);

// Puts the view's lists in order and cuts the history to its bound, once
// every loop has added its part.
void finishView(ConnectionsView& v);

// One log line's text for an ended connection; untrusted text is quoted.
std::string endedLogLine(std::string_view ruleName, const EndedRecord& r);

}  // namespace mp::publish
