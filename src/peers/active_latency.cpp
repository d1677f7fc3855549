// GET /api/peers/active-latency: how fast the configured peers answer, for
// the console's header. Measured afresh on every call, on the request's
// context, so a client that goes away stops the remaining attempts.
#include <chrono>

#include "discovery/probe.hpp"
#include "frame/app.hpp"
#include "peers/peers.hpp"

namespace asio = boost::asio;

namespace mp::peers {

namespace {

constexpr auto kPerPeerTimeout = std::chrono::milliseconds(1500);

// Members in name order; the average only when someone answered (even when
// it is 0), the records whenever any peer was measured.
struct ActiveLatency {
  int64_t count = 0;
  double sum = 0;
  std::vector<discovery::PublicPeer> measured;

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

}  // namespace

}  // namespace mp::peers

namespace mp::frame {

asio::awaitable<void> App::handleActivePeerLatency(Request& r, Response& w) {
  peers::ActiveLatency out;
  auto configured = peers::readPeers(configFile);
  if (!configured) {
    if (configured.error().notFound()) {
      writeJSON(w, 200, out);
    } else {
      writeError(w, 500, configured.error());
    }
    co_return;
  }
  if (configured->empty()) {
    writeJSON(w, 200, out);
    co_return;
  }
  std::vector<discovery::PublicPeer> records;
  records.reserve(configured->size());
  for (auto& p : *configured) {
    discovery::PublicPeer rec;
    rec.Address = std::move(p);  // as stored, blanks and all
    records.push_back(std::move(rec));
  }
  out.measured = co_await discovery::measurePeerLatencies(r.ctx, std::move(records), peers::kPerPeerTimeout);
  for (const auto& m : out.measured) {
    if (!m.LatencyError.empty()) continue;
    ++out.count;
    out.sum += m.LatencyMS;
  }
  writeJSON(w, 200, out);
}

}  // namespace mp::frame
