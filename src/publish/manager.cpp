#include "publish/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/net.hpp"

namespace mp::publish {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An IPv6-only listener on [address]:port, failing with the step's own text.
Result<std::unique_ptr<tcp::acceptor>> listenTCP6(asio::any_io_executor ex, const std::string& address,
                                                  int64_t port, bool shared = false) {
  std::string where = "listen tcp6 " + text::joinHostPort(address, port);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v6(address, ec);
  if (ec) return Error(where + ": " + address + " is not an IPv6 address");
  // Shared: one socket per data-path loop on the same port; the kernel hands
  // each new connection to one of them, so only one loop wakes for it.
  return net::openListener(ex, tcp::endpoint(addr, static_cast<unsigned short>(port)),
                           net::ListenOptions{.v6Only = true, .reusePort = shared}, where);
}

}  // namespace

Manager::Manager(unsigned threads) : loops_(threads) {}

Manager::~Manager() {
  stopAll();
  // Stopped connections finish within moments; a dial stuck in name
  // resolution is not worth waiting for.
  loops_.drain(std::chrono::seconds(2));
}

void Manager::setAddress(std::string_view address) {
  std::unique_lock lock(mu_);
  address_ = std::string(text::trimSpace(address));
}

mp::Status Manager::start(const Rule& rule) {
  if (auto err = validateRule(rule)) return err;
  std::unique_lock lock(mu_);
  if (address_.empty()) return Error("Yggdrasil address is not ready");
  if (auto it = forwarders_.find(rule.ID); it != forwarders_.end()) {
    if (it->second->accepting.load(std::memory_order_acquire) > 0) return std::nullopt;
    // Its listener is gone: starting means listening afresh.
    auto dead = std::move(it->second);
    forwarders_.erase(it);
    dead->ctx->cancel();
    for (size_t i = 0; i < loops_.size(); ++i) loops_.runOn(i, [&dead, i] { closeOnLoop(*dead, i); });
  }
  for (const auto& [id, f] : forwarders_)
    if (f->rule.ListenPort == rule.ListenPort)
      return Error("port " + std::to_string(rule.ListenPort) + " is already used by " + text::quote(f->rule.Name));

  auto listener = listenTCP6(loops_.executor(0), address_, rule.ListenPort, loops_.size() > 1);
  if (!listener) return listener.error();
  auto f = std::make_shared<Forwarder>(rule, loops_.size());
  f->loops = &loops_;
  f->guardPort = &guardPort_;
  f->logConnections = &logConnections_;
  std::vector<std::unique_ptr<tcp::acceptor>> ls;
  ls.push_back(std::move(*listener));
  for (size_t i = 1; i < loops_.size(); ++i) {
    auto l = listenTCP6(loops_.executor(i), address_, rule.ListenPort, true);
    if (!l) break;  // out of descriptors: the loops that have a listener will do
    ls.push_back(std::move(*l));
  }
  for (size_t i = 0; i < ls.size(); ++i) {
    boost::system::error_code ec;
    // Accepted sockets inherit it, which saves a call per connection.
    ls[i]->set_option(tcp::no_delay(true), ec);
    ls[i]->non_blocking(true, ec);
    // The loop's own poller watches it from here.
    int fd = ls[i]->release(ec);
    if (ec) break;
    f->listeners[i] = fd;
    f->accepting.fetch_add(1, std::memory_order_relaxed);
  }
  forwarders_[rule.ID] = f;
  for (size_t i = 0; i < loops_.size(); ++i)
    if (f->listeners[i] >= 0) asio::post(loops_.executor(i), [f, i] { startAccepting(f, i); });
  logLine("forwarding: rule " + text::quote(rule.Name) + " started: " + text::joinHostPort(address_, rule.ListenPort) +
          " to " + text::quote(text::joinHostPort(rule.TargetHost, rule.TargetPort)));
  return std::nullopt;
}

void Manager::stop(const std::string& id) {
  std::shared_ptr<Forwarder> f;
  {
    std::unique_lock lock(mu_);
    auto it = forwarders_.find(id);
    if (it == forwarders_.end()) return;
    f = std::move(it->second);
    forwarders_.erase(it);
  }
  // Cancel first: dials in progress abort, and the accept task then takes the
  // closed listener for a stop rather than a failure.
  f->ctx->cancel();
  // Every listener is closed before returning, so the port is free for an
  // immediate restart; every connection is closed with it.
  for (size_t i = 0; i < loops_.size(); ++i) loops_.runOn(i, [&f, i] { closeOnLoop(*f, i); });
  logLine("forwarding: rule " + text::quote(f->rule.Name) + " stopped");
}

void Manager::stopAll() {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, f] : forwarders_) ids.push_back(id);
  }
  for (const auto& id : ids) stop(id);
}

asio::awaitable<ConnectionsView> Manager::connections(const std::string& id) {
  std::shared_ptr<Forwarder> f;
  {
    std::shared_lock lock(mu_);
    auto it = forwarders_.find(id);
    if (it != forwarders_.end()) f = it->second;
  }
  ConnectionsView view;
  if (!f) co_return view;
  // Each loop alone touches its lists, so each adds its part on its own
  // thread; one loop at a time, so the view needs no lock.
  for (size_t i = 0; i < loops_.size(); ++i) {
    co_await asio::co_spawn(
        loops_.executor(i),
        [&f, &view, i]() -> asio::awaitable<void> {
          collectOnLoop(*f, i, view);
          co_return;
        },
        asio::use_awaitable);
  }
  finishView(view);
  co_return view;
}

RuleStatus Manager::status(const Rule& rule) const {
  RuleStatus s;
  static_cast<Rule&>(s) = rule;
  std::shared_ptr<Forwarder> f;
  {
    std::shared_lock lock(mu_);
    auto it = forwarders_.find(rule.ID);
    if (it != forwarders_.end()) f = it->second;
  }
  if (f) {
    s.Running = f->accepting.load(std::memory_order_acquire) > 0;
    s.Connections = f->connections.load(std::memory_order_relaxed);
    s.BytesIn = f->bytesIn.load(std::memory_order_relaxed);
    s.BytesOut = f->bytesOut.load(std::memory_order_relaxed);
    s.LastError = f->lastErrorText();
    s.DialFailures = f->dialFailures.load(std::memory_order_relaxed);
    s.Refused = f->refused.load(std::memory_order_relaxed);
    for (const auto& l : f->live) s.Live += l.count.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace mp::publish
