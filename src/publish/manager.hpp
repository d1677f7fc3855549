#pragma once
// Turns rules into running forwarders on the node's mesh address.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "publish/data_path.hpp"
#include "publish/forwarder.hpp"
#include "publish/rule.hpp"

namespace mp::publish {

class Manager {
 public:
  // threads: data-path loops, 0 for one per hardware thread.
  explicit Manager(unsigned threads = 0);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stores the node address (trimmed); moves nothing that already runs.
  void setAddress(std::string_view address);
  // Starts a forwarder for the rule; success without change when it runs.
  mp::Status start(const Rule& rule);
  // Stops the rule's forwarder and every connection of it; no effect if none.
  void stop(const std::string& id);
  void stopAll();
  // The rule as passed in, with the live state of its forwarder.
  RuleStatus status(const Rule& rule) const;

  // The rule's live connections and its last ended ones; empty lists when it
  // does not run. Collected from each data-path loop in turn.
  boost::asio::awaitable<ConnectionsView> connections(const std::string& id);

  // One log line per ended connection from now on (forwarders started before too).
  void setLogConnections(bool on) { logConnections_.store(on, std::memory_order_relaxed); }

  // The management listener's port: no forwarder may dial it on this host.
  void setManagementPort(int port) { guardPort_.store(port, std::memory_order_relaxed); }
  int managementPort() const { return guardPort_.load(std::memory_order_relaxed); }

  // A data-path loop for short outbound work (target tests), where one thread
  // owns the socket from start to end.
  boost::asio::any_io_executor executor() { return loops_.executor(loops_.next()); }

 private:
  // Declared first so it goes last: connection tasks may still be finishing
  // on its loops while the rest of the manager is torn down.
  DataPath loops_;
  std::atomic<int> guardPort_{8080};
  std::atomic<bool> logConnections_{false};
  // Guards address_ and forwarders_; Start holds it across listening so two
  // starts never race for one port. Never held while anything waits.
  mutable std::shared_mutex mu_;
  std::string address_;
  std::map<std::string, std::shared_ptr<Forwarder>> forwarders_;
};

}  // namespace mp::publish
