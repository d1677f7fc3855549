#pragma once
// The application context every handler and background task shares. Fields
// are set once at start-up, before any task runs; the locks guard what the
// comments say.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <string>

#include "base/async_mutex.hpp"
#include "base/cancel.hpp"
#include "frame/http.hpp"

namespace mp::publish {
class Store;
class Manager;
}  // namespace mp::publish

namespace mp::discovery {
struct PeerAutoSettings;
}  // namespace mp::discovery

namespace mp::frame {


class App {
 public:
  App(ContextPtr ctx, boost::asio::any_io_executor ex, publish::Store& store, publish::Manager& manager)
      : ctx(std::move(ctx)), executor(std::move(ex)), store(store), manager(manager) {}

  ContextPtr ctx;                          // the service context
  boost::asio::any_io_executor executor;   // where background tasks run
  publish::Store& store;
  publish::Manager& manager;
  std::string addressFile;
  std::string statusFile;
  std::string configFile;
  std::string adminEndpoint;
  std::string autoConfigFile;
  std::string peerFile;
  std::string publicPeersURL;
  // The management listener's port: rules must never forward to it on this host.
  int managementPort = 8080;

  AsyncMutex autoMu;          // one selection run at a time, held across the whole run
  std::mutex autoRunnerMu;    // guards autoCancel
  std::function<void()> autoCancel;
  // Writers of the node configuration file: read, write and hot reload as one step.
  AsyncMutex configMu;
  std::mutex candidatesMu;    // writers of the candidate file
  std::mutex autoSettingsMu;  // writers of the auto-selection settings file
  // Settings updates stored so far (guarded by autoSettingsMu): a run that
  // sees it changed records its outcome on top of the newer settings.
  uint64_t autoSettingsUpdates = 0;

  // Status and files (frame)
  boost::asio::awaitable<void> handleStatus(Request&, Response&);
  // Rules (publish)
  boost::asio::awaitable<void> handleRules(Request&, Response&);
  boost::asio::awaitable<void> handleCreateRule(Request&, Response&);
  boost::asio::awaitable<void> handleUpdateRule(Request&, Response&);
  boost::asio::awaitable<void> handleDeleteRule(Request&, Response&);
  boost::asio::awaitable<void> handleStartRule(Request&, Response&);
  boost::asio::awaitable<void> handleStopRule(Request&, Response&);
  boost::asio::awaitable<void> handleTestTarget(Request&, Response&);
  // Peers (peers)
  boost::asio::awaitable<void> handleGetPeers(Request&, Response&);
  boost::asio::awaitable<void> handleUpdatePeers(Request&, Response&);
  boost::asio::awaitable<void> handleGetPeerCandidates(Request&, Response&);
  boost::asio::awaitable<void> handleUpdatePeerCandidates(Request&, Response&);
  boost::asio::awaitable<void> handleActivePeerLatency(Request&, Response&);
  // Public peers and auto-selection (discovery)
  boost::asio::awaitable<void> handlePublicPeers(Request&, Response&);
  boost::asio::awaitable<void> handleMeasurePeers(Request&, Response&);
  boost::asio::awaitable<void> handleGetAutoSettings(Request&, Response&);
  boost::asio::awaitable<void> handleUpdateAutoSettings(Request&, Response&);
  boost::asio::awaitable<void> handleAutoSelectPeers(Request&, Response&);
};

}  // namespace mp::frame
