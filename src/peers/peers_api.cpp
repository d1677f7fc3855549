// GET and PUT /api/peers: the node's configured peers, and replacing them in
// the file and in the running node at once.
#include "frame/app.hpp"
#include "peers/peers.hpp"

namespace asio = boost::asio;

namespace mp::frame {

asio::awaitable<void> App::handleGetPeers(Request&, Response& w) {
  auto peers = peers::readPeers(configFile);
  peers::PeerSettings out;
  if (peers) {
    out.Peers = std::move(peers).value();
    out.ConfigAvailable = true;
  } else if (!peers.error().notFound()) {
    writeError(w, 500, peers.error());
    co_return;
  }
  writeJSON(w, 200, out);
}

asio::awaitable<void> App::handleUpdatePeers(Request& r, Response& w) {
  peers::PeerSettings in;
  if (auto err = json::decodeBody(r.body, peers::kPeersBodyLimit, in)) {
    writeError(w, 400, *err);
    co_return;
  }
  auto desired = peers::normalizePeers(in.Peers);
  if (!desired) {
    writeError(w, 400, desired.error());
    co_return;
  }

  // Read, write and hot reload as one step against every other writer, so
  // that the difference applied to the node is taken against what the file
  // really held and the node ends with the list the file ends with.
  auto guard = co_await configMu.lock();
  auto current = peers::readPeers(configFile);
  std::vector<std::string> before = current ? std::move(current).value() : std::vector<std::string>{};
  if (auto err = peers::writePeers(configFile, *desired)) {
    writeError(w, 500, *err);
    co_return;
  }
  Status reload = co_await peers::hotReloadPeers(*this, std::move(before), *desired);
  guard.unlock();

  peers::PeerSettings out;
  out.Peers = std::move(desired).value();
  out.ConfigAvailable = true;
  if (reload) {
    out.RestartNeeded = true;
    out.HotReloadError = reload->message;
  } else {
    out.HotReloaded = true;
  }
  writeJSON(w, 200, out);
}

}  // namespace mp::frame
