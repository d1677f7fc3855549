// The HTTP side of public peers and automatic selection.
#include <chrono>

#include "discovery/auto_runner.hpp"
#include "discovery/auto_settings.hpp"
#include "discovery/directory.hpp"
#include "discovery/probe.hpp"
#include "frame/app.hpp"
#include "peers/peers.hpp"

namespace asio = boost::asio;

namespace mp::discovery {

namespace {

constexpr size_t kMeasureBodyLimit = 65536;
constexpr size_t kMaxMeasuredPeers = 1000;
constexpr int64_t kDefaultTimeoutMS = 1500;

struct PeerMeasureRequest {
  std::vector<std::string> Peers;
  int64_t TimeoutMS = 0;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("peers", &PeerMeasureRequest::Peers),
                           json::field("timeout_ms", &PeerMeasureRequest::TimeoutMS));
  }
};

}  // namespace

}  // namespace mp::discovery

namespace mp::frame {

using namespace mp::discovery;

asio::awaitable<void> App::handlePublicPeers(Request& r, Response& w) {
  auto found = co_await fetchPublicPeers(r.ctx, publicPeersURL);
  if (!found) {
    writeError(w, 502, found.error());
    co_return;
  }
  auto countries = splitCountries(r.query("countries"));
  writeJSON(w, 200, filterPeersByCountries(std::move(found).value(), countries.value_or(std::vector<std::string>{})));
}

asio::awaitable<void> App::handleMeasurePeers(Request& r, Response& w) {
  PeerMeasureRequest body;
  if (auto err = json::decodeBody(r.body, kMeasureBodyLimit, body)) {
    writeError(w, 400, *err);
    co_return;
  }
  auto cleaned = peers::normalizePeers(body.Peers);
  if (!cleaned) {
    writeError(w, 400, cleaned.error());
    co_return;
  }
  if (cleaned->size() > kMaxMeasuredPeers) {
    writeError(w, 400, "at most 1000 peers can be measured at once");
    co_return;
  }
  int64_t timeoutMS = body.TimeoutMS > 0 ? body.TimeoutMS : kDefaultTimeoutMS;
  if (timeoutMS < 250 || timeoutMS > 5000) {
    writeError(w, 400, "timeout_ms must be between 250 and 5000");
    co_return;
  }
  std::vector<PublicPeer> list;
  list.reserve(cleaned->size());
  for (auto& address : *cleaned) {
    PublicPeer p;
    p.Address = std::move(address);
    list.push_back(std::move(p));
  }
  auto measured = co_await measurePeerLatencies(r.ctx, std::move(list), std::chrono::milliseconds(timeoutMS));
  sortMeasuredPeers(measured);
  writeJSON(w, 200, measured);
}

asio::awaitable<void> App::handleGetAutoSettings(Request&, Response& w) {
  auto settings = readAutoSettings(*this);
  if (!settings) {
    writeError(w, 500, settings.error());
    co_return;
  }
  writeJSON(w, 200, *settings);
}

asio::awaitable<void> App::handleUpdateAutoSettings(Request& r, Response& w) {
  auto settings = decodeAutoSettings(r.body);
  if (!settings) {
    writeError(w, 400, settings.error());
    co_return;
  }
  if (auto err = storeAutoSettingsUpdate(*this, *settings)) {
    writeError(w, 500, *err);
    co_return;
  }
  restartAutoPeers(*this, *settings);
  writeJSON(w, 200, *settings);
}

asio::awaitable<void> App::handleAutoSelectPeers(Request& r, Response& w) {
  auto settings = decodeAutoSettings(r.body);
  if (!settings) {
    writeError(w, 400, settings.error());
    co_return;
  }
  auto run = co_await runAutoPeerSelection(*this, r.ctx, true, std::move(settings).value(), RunOrigin::Manual);
  if (run.err) {
    writeError(w, 502, *run.err);
    co_return;
  }
  restartAutoPeers(*this, run.settings);
  writeJSON(w, 200, run.settings);
}

}  // namespace mp::frame
