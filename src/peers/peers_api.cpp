// GET and PUT /api/peers: the node's configured peers, and replacing them in
// the file and in the running node at once; the candidates routes.
#include "base/blocking.hpp"
#include "peers/node_peers.hpp"
#include "peers/peers.hpp"

namespace asio = boost::asio;

namespace mp::peers {

// Each route calls a member on this object, so the NodePeers has to live as long as the router
// serves requests.
void NodePeers::addRoutes(frame::Router& router) {
  router.add("GET /api/peers", *this, &NodePeers::getPeers);
  router.add("PUT /api/peers", *this, &NodePeers::updatePeers);
  router.add("GET /api/peer-candidates", *this, &NodePeers::getCandidates);
  router.add("PUT /api/peer-candidates", *this, &NodePeers::updateCandidates);
}

asio::awaitable<Result<std::vector<std::string>>> NodePeers::configuredPeers() const {
  // (A lambda that owns a string, as a temporary in this co_await, is
  // destroyed twice by GCC 12; `this` outlives every request anyway.)
  auto peers = co_await runBlocking([this] { return readPeers(files_.configFile); });
  // A missing file keeps its NotFound kind here, which getPeers answers as no configuration rather
  // than as a failure.
  co_return peers;
}

asio::awaitable<NodePeers::Replaced> NodePeers::replacePeers(std::vector<std::string> desired) {
  // The guard lives until the coroutine returns, so a second replacement waits through the first
  // one's yggdrasilctl runs too, not just its file write.
  auto guard = co_await configMu_.lock();
  std::vector<std::string> before;
  Status written = co_await runBlocking([&] {
    auto current = readPeers(files_.configFile);
    // If the read fails, before stays empty, and a write that still succeeds makes hotReloadPeers
    // issue only addPeer runs, one per desired peer.
    if (current) before = std::move(current).value();
    return writePeers(files_.configFile, desired);
  });
  // A failed write returns before any hot reload, so the running node is never told about a list
  // the file does not hold.
  if (written) co_return Replaced{written, std::nullopt};
  Status reload = co_await hotReloadPeers(ctx_, files_.adminEndpoint, std::move(before), std::move(desired));
  co_return Replaced{std::nullopt, std::move(reload)};
}

asio::awaitable<void> NodePeers::getPeers(frame::Request&, frame::Response& w) {
  auto peers = co_await configuredPeers();
  PeerSettings out;
  if (peers) {
    out.Peers = std::move(peers).value();
    out.ConfigAvailable = true;
  } else if (!peers.error().notFound()) {
    frame::writeError(w, 500, peers.error());
    co_return;
  }
  frame::writeJSON(w, 200, out);
}

asio::awaitable<void> NodePeers::updatePeers(frame::Request& r, frame::Response& w) {
  PeerSettings in;
  if (auto err = json::decodeBody(r.body, kPeersBodyLimit, in)) {
    frame::writeError(w, 400, *err);
    co_return;
  }
  // For example, [" a ", "a", ""] becomes ["a"]. An address with inner whitespace, or a list left
  // empty, is a 400.
  auto desired = normalizePeers(in.Peers);
  if (!desired) {
    frame::writeError(w, 400, desired.error());
    co_return;
  }
  // A copy is passed because desired is still needed afterwards for the response body.
  auto replaced = co_await replacePeers(*desired);
  if (replaced.written) {
    frame::writeError(w, 500, *replaced.written);
    co_return;
  }
  PeerSettings out;
  out.Peers = std::move(desired).value();
  out.ConfigAvailable = true;
  // A failed hot reload still answers 200, since the file holds the new list; the client learns of
  // it through restart_needed and hot_reload_error.
  if (replaced.reloaded) {
    out.RestartNeeded = true;
    out.HotReloadError = replaced.reloaded->message;
  } else {
    out.HotReloaded = true;
  }
  frame::writeJSON(w, 200, out);
}

asio::awaitable<void> NodePeers::getCandidates(frame::Request&, frame::Response& w) {
  auto list = co_await runBlocking([&] { return readPeerCandidates(files_.candidatesFile); });
  if (!list) {
    frame::writeError(w, 500, list.error());
    co_return;
  }
  frame::writeJSON(w, 200, *list);
}

asio::awaitable<void> NodePeers::updateCandidates(frame::Request& r, frame::Response& w) {
  std::vector<PeerCandidate> in;
  if (auto err = json::decodeBody(r.body, kCandidatesBodyLimit, in)) {
    frame::writeError(w, 400, *err);
    co_return;
  }
  // Unlike the peers route, an empty result is accepted here; only inner whitespace in an address
  // fails.
  auto clean = normalizePeerCandidates(in);
  if (!clean) {
    frame::writeError(w, 400, clean.error());
    co_return;
  }
  Status err = co_await runBlocking([&] {
    // One at a time, so the last rename carries the last PUT's list.
    std::lock_guard lock(candidatesMu_);
    return writePeerCandidates(files_.candidatesFile, *clean);
  });
  if (err) {
    frame::writeError(w, 500, *err);
    co_return;
  }
  // The cleaned list is echoed back, so the client sees the dropped duplicates and the filled-in
  // default sources.
  frame::writeJSON(w, 200, *clean);
}

}  // namespace mp::peers
