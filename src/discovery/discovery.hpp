#pragma once
// Public peers and automatic selection as the rest of the service sees them:
// the directory, measure and auto-selection routes, the active latency
// route, and the runner that repeats selection on a timer.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <string>

#include "base/async_mutex.hpp"
#include "base/cancel.hpp"
#include "base/http_client.hpp"
#include "base/metrics.hpp"
#include "discovery/auto_settings.hpp"
#include "frame/routes.hpp"
#include "peers/node_peers.hpp"

namespace mp::discovery {

struct RunResult {
  PeerAutoSettings settings;  // with the outcome, as stored when storing was asked for
  Status err;
};

class AutoPeers {
 public:
  // Background runs happen on `ex`, under children of `serviceCtx`.
  AutoPeers(ContextPtr serviceCtx, boost::asio::any_io_executor ex, HTTPClient& http, peers::NodePeers& nodePeers,
            std::string settingsFile, std::string directoryURL);
  // Ends the runner task, if any (it is not waited for).
  ~AutoPeers();
  AutoPeers(const AutoPeers&) = delete;
  AutoPeers& operator=(const AutoPeers&) = delete;

  void addRoutes(frame::Router& router);

  // Reads the stored settings and starts the periodic runner when they say
  // so; a read failure is logged and leaves no runner.
  void start();

  // One run, exclusive for its whole length: fetch, keep the countries,
  // measure, rank, make the best `Limit` addresses the node's peers through
  // NodePeers::replacePeers, record the outcome.
  boost::asio::awaitable<RunResult> runSelection(ContextPtr ctx, bool store, PeerAutoSettings settings,
                                                 RunOrigin origin);
  // Cancels the current runner task, if any, and starts a new one when
  // `settings` are enabled. The old task is not waited for.
  void restartRunner(const PeerAutoSettings& settings);
  bool runnerActive();

  AutoSettingsFile& settingsFile() { return settings_; }

  // The last run's time and outcome from the settings file, for GET /metrics.
  void collectMetrics(metrics::Exposition& out) const;

  boost::asio::awaitable<void> publicPeers(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> measurePeers(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> getSettings(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> updateSettings(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> selectNow(frame::Request&, frame::Response&);

 private:
  boost::asio::awaitable<void> runPeriodically(ContextPtr ctx);

  ContextPtr ctx_;
  boost::asio::any_io_executor ex_;
  HTTPClient& http_;
  peers::NodePeers& nodePeers_;
  AutoSettingsFile settings_;
  const std::string directoryURL_;

  AsyncMutex runMu_;          // one selection run at a time, held across the whole run
  std::mutex runnerMu_;       // guards cancelRunner_
  std::function<void()> cancelRunner_;
};

// GET /api/peers/active-latency: how fast the node's configured peers answer.
void addActiveLatencyRoute(frame::Router& router, const peers::NodePeers& nodePeers);

namespace testing {
// How long one of the interval's minutes lasts; lets a test see the timer fire.
void setMinuteLength(std::chrono::nanoseconds d);
}  // namespace testing

}  // namespace mp::discovery
