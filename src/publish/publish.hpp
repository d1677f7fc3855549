#pragma once
// Service publishing as the rest of the service sees it: the rule API's
// routes and the address watcher. The rules, their store and the forwarding
// manager are in store.hpp and manager.hpp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "base/cancel.hpp"
#include "base/metrics.hpp"
#include "frame/routes.hpp"
#include "publish/manager.hpp"
#include "publish/store.hpp"

namespace mp::publish {

// The HTTP face of the rules. Each step locks what it touches (the store,
// the manager) only for that step; nothing here holds a lock across a
// suspension.
class RuleApi {
 public:
  // `managementPort`: the management listener's port, which no rule may
  // forward to on this host.
  RuleApi(Store& store, Manager& manager, int managementPort)
      : store_(store), manager_(manager), managementPort_(managementPort) {}

  void addRoutes(frame::Router& router);

  boost::asio::awaitable<void> list(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> create(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> update(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> remove(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> start(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> stop(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> testTarget(frame::Request&, frame::Response&);
  boost::asio::awaitable<void> connections(frame::Request&, frame::Response&);

  // Every stored rule's figures (rule_metrics.hpp), for GET /metrics.
  void collectMetrics(metrics::Exposition& out) const;

 private:
  void saveAndStart(const Rule& rule, int okStatus, frame::Response& w);

  Store& store_;
  Manager& manager_;
  const int managementPort_;
};

// How often the watcher reads, and who hears that a read has been acted on
// (tests wait on that instead of on the clock).
struct AddressWatch {
  std::chrono::milliseconds tick{1000};
  std::function<void()> afterRead;  // on the watcher's strand, after each read and what it led to
};

// Follows the node address file once a tick; when a new address appears,
// hands it to the manager and starts every enabled rule on it. Runs until
// `ctx` ends.
void startAddressWatcher(ContextPtr ctx, const boost::asio::any_io_executor& ex, std::string addressFile,
                         Store& store, Manager& manager, AddressWatch watch = {});

}  // namespace mp::publish
