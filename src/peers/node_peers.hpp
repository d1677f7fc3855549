#pragma once
// The node's peers as the rest of the service sees them: the peers and
// candidates routes, and the one step that replaces the node's peers.
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/cancel.hpp"
#include "base/result.hpp"
#include "frame/routes.hpp"

namespace mp::peers {

struct NodePeersFiles {
  std::string configFile;      // the node's configuration file
  std::string adminEndpoint;   // the node's admin socket, "unix://..." (empty: no hot reload)
  std::string candidatesFile;  // the console's candidate list
};

class NodePeers {
 public:
  // `serviceCtx`: hot reloads run on it, not on a request's context, so a
  // client that goes away never leaves the node half reconfigured.
  NodePeers(ContextPtr serviceCtx, NodePeersFiles files) : ctx_(std::move(serviceCtx)), files_(std::move(files)) {}

  void addRoutes(frame::Router& router);

  struct Replaced {
    Status written;   // the file could not be written: nothing changed
    Status reloaded;  // the file holds the new list, the running node may not
  };
  // Writes `desired` (already normalised) as the node's peers and applies
  // the difference to the running node. Reading the file, writing it and the
  // hot reload are one step against every other writer (configMu_), so the
  // difference is taken against what the file really held and the node
  // ends with the list the file ends with. The file work runs on the
  // blocking pool, the hot reload on the service's loop.
  boost::asio::awaitable<Replaced> replacePeers(std::vector<std::string> desired);

  // The peers the configuration file holds now (readers need no lock: the
  // file is only ever replaced by a rename), read on the blocking pool.
  boost::asio::awaitable<Result<std::vector<std::string>>> configuredPeers() const;

  const NodePeersFiles& files() const { return files_; }

  boost::asio::awaitable<void> getPeers(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> updatePeers(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> getCandidates(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> updateCandidates(frame::Request&, frame::Response&);

 private:
  ContextPtr ctx_;
  const NodePeersFiles files_;
  AsyncMutex configMu_;       // writers of the node configuration file
  std::mutex candidatesMu_;   // writers of the candidate file
};

}  // namespace mp::peers
