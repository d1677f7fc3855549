// GET /api/peers/active-latency: how fast the configured peers answer, for
// the console's header. Measured afresh on every call, on the request's
// context, so a client that goes away stops the remaining attempts.
#include <chrono>

#include "discovery/discovery.hpp"
#include "discovery/probe.hpp"

namespace asio = boost::asio;

namespace mp::discovery {

namespace {

constexpr auto kPerPeerTimeout = std::chrono::milliseconds(1500);

// Members in name order; the average only when someone answered (even when
// it is 0), the records whenever any peer was measured.
struct ActiveLatency {
  int64_t count = 0;
  double sum = 0;
  std::vector<PublicPeer> measured;

  void writeJSON(json::Writer& w) const {
    w.beginObject();
    if (count > 0) {
      w.key("avg_latency_ms");
      w.number(sum / static_cast<double>(count));
    }
    w.key("count");
    w.integer(count);
    if (!measured.empty()) {
      w.key("measured");
      json::write(w, measured);
    }
    w.endObject();
  }
  Status readJSON(const json::Value&) { return Error("active latency is an answer only"); }
  bool isEmptyJSON() const { return false; }
};

asio::awaitable<void> activeLatency(const peers::NodePeers& nodePeers, frame::Request& r, frame::Response& w) {
  ActiveLatency out;
  auto configured = co_await nodePeers.configuredPeers();
  if (!configured) {
    if (configured.error().notFound()) {
      frame::writeJSON(w, 200, out);
    } else {
      frame::writeError(w, 500, configured.error());
    }
    co_return;
  }
  if (configured->empty()) {
    frame::writeJSON(w, 200, out);
    co_return;
  }
  std::vector<PublicPeer> records;
  records.reserve(configured->size());
  for (auto& p : *configured) {
    PublicPeer rec;
    rec.Address = std::move(p);  // as stored, blanks and all
    records.push_back(std::move(rec));
  }
  out.measured = co_await measurePeerLatencies(r.ctx, std::move(records), kPerPeerTimeout);
  for (const auto& m : out.measured) {
    if (!m.LatencyError.empty()) continue;
    ++out.count;
    out.sum += m.LatencyMS;
  }
  frame::writeJSON(w, 200, out);
}

}  // namespace

void addActiveLatencyRoute(frame::Router& router, const peers::NodePeers& nodePeers) {
  router.add("GET /api/peers/active-latency", [&nodePeers](frame::Request& r, frame::Response& w) {
    return activeLatency(nodePeers, r, w);
  });
}

}  // namespace mp::discovery
