// The HTTP side of public peers and automatic selection.
#include <chrono>

#include "discovery/directory.hpp"
#include "discovery/discovery.hpp"
#include "discovery/probe.hpp"
#include "peers/peers.hpp"

namespace asio = boost::asio;

namespace mp::discovery {

namespace {

// The largest request body, in bytes, that the measure route will decode.
constexpr size_t kMeasureBodyLimit = 65536;
constexpr size_t kMaxMeasuredPeers = 1000;
constexpr int64_t kDefaultTimeoutMS = 1500;

struct PeerMeasureRequest {
  std::vector<std::string> Peers;
  // Zero when the client leaves it out, which later means the default.
  int64_t TimeoutMS = 0;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("peers", &PeerMeasureRequest::Peers),
                           json::field("timeout_ms", &PeerMeasureRequest::TimeoutMS));
  }
};

}  // namespace

void AutoPeers::addRoutes(frame::Router& router) {
  // Each route calls a member of this same object, so the object has to outlive the router.
  router.add("POST /api/peers/measure", *this, &AutoPeers::measurePeers);
  router.add("GET /api/public-peers", *this, &AutoPeers::publicPeers);
  router.add("POST /api/peers/auto-select", *this, &AutoPeers::selectNow);
  router.add("GET /api/peers/auto-settings", *this, &AutoPeers::getSettings);
  router.add("PUT /api/peers/auto-settings", *this, &AutoPeers::updateSettings);
}



asio::awaitable<void> AutoPeers::publicPeers(frame::Request& r, frame::Response& w) {
  auto found = co_await fetchPublicPeers(http_, r.ctx, directoryURL_);
  if (!found) {
    // A failed directory fetch is an upstream failure, so it answers 502, not 500.
    frame::writeError(w, 502, found.error());
    co_return;
  }
  auto countries = splitCountries(r.query("countries"));
  // A missing or unusable countries query becomes an empty list.
  frame::writeJSON(w, 200, filterPeersByCountries(std::move(found).value(), countries.value_or(std::vector<std::string>{})));
}

asio::awaitable<void> AutoPeers::measurePeers(frame::Request& r, frame::Response& w) {
  PeerMeasureRequest body;
  if (auto err = json::decodeBody(r.body, kMeasureBodyLimit, body)) {
    frame::writeError(w, 400, *err);
    co_return;
  }
  auto cleaned = peers::normalizePeers(body.Peers);
  if (!cleaned) {
    frame::writeError(w, 400, cleaned.error());
    co_return;
  }
  // The cap is checked after normalization, so it counts cleaned addresses.
  if (cleaned->size() > kMaxMeasuredPeers) {
    frame::writeError(w, 400, "at most 1000 peers can be measured at once");
    co_return;
  }
  // Zero or a negative value falls back to 1500 before the range check, so -5 is accepted, while
  // 100 is refused.
  int64_t timeoutMS = body.TimeoutMS > 0 ? body.TimeoutMS : kDefaultTimeoutMS;
  if (timeoutMS < 250 || timeoutMS > 5000) {
    frame::writeError(w, 400, "timeout_ms must be between 250 and 5000");
    co_return;
  }
  std::vector<PublicPeer> list;
  list.reserve(cleaned->size());
  for (auto& address : *cleaned) {
    PublicPeer p;
    p.Address = std::move(address);
    list.push_back(std::move(p));
  }
  // Runs on the request's context, so a client that disconnects stops the measuring.
  auto measured = co_await measurePeerLatencies(r.ctx, std::move(list), std::chrono::milliseconds(timeoutMS));
  sortMeasuredPeers(measured);
  frame::writeJSON(w, 200, measured);
}

asio::awaitable<void> AutoPeers::getSettings(frame::Request&, frame::Response& w) {
  auto settings = settings_.read();
  if (!settings) {
    frame::writeError(w, 500, settings.error());
    co_return;
  }
  frame::writeJSON(w, 200, *settings);
}

asio::awaitable<void> AutoPeers::updateSettings(frame::Request& r, frame::Response& w) {
  auto settings = decodeAutoSettings(r.body);
  if (!settings) {
    frame::writeError(w, 400, settings.error());
    co_return;
  }
  // The runner is restarted only after the settings are stored, so a failed write leaves the
  // current schedule running.
  if (auto err = settings_.storeUpdate(*settings)) {
    frame::writeError(w, 500, *err);
    co_return;
  }
  restartRunner(*settings);
  frame::writeJSON(w, 200, *settings);
}

asio::awaitable<void> AutoPeers::selectNow(frame::Request& r, frame::Response& w) {
  auto settings = decodeAutoSettings(r.body);
  if (!settings) {
    frame::writeError(w, 400, settings.error());
    co_return;
  }
  // The run stores its outcome like a scheduled one. The runner it then restarts runs a selection
  // at once, before its first sleep.
  auto run = co_await runSelection(r.ctx, true, std::move(settings).value(), RunOrigin::Manual);
  if (run.err) {
    frame::writeError(w, 502, *run.err);
    co_return;
  }
  restartRunner(run.settings);
  frame::writeJSON(w, 200, run.settings);
}

}  // namespace mp::discovery
