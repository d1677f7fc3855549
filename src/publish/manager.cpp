#include "publish/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/net.hpp"
#include "base/error_text.hpp"
#include <netinet/in.h>
#include <sys/socket.h>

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

// A UDP socket on [address]:port, IPv6 only. No SO_REUSEADDR: for UDP it
// would let a second socket take the same port and split its datagrams.
Result<int> listenUDP6(const std::string& address, int64_t port, bool shared) {
  std::string where = "listen udp6 " + text::joinHostPort(address, port);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v6(address, ec);
  if (ec) return Error(where + ": " + address + " is not an IPv6 address");
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(where + ": socket: " + errorText(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Room for a burst of many clients while the loop is busy elsewhere; the
  // kernel caps it at its own maximum.
  int rcv = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  // Shared: one socket per data-path loop on the same port. The kernel
  // picks the socket by the client's address and port, so each client stays
  // with one loop and its session.
  if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    int err = errno;
    ::close(fd);
    return Error(where + ": setsockopt: " + errorText(err));
  }
  asio::ip::udp::endpoint ep(addr, static_cast<unsigned short>(port));
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    int err = errno;
    ::close(fd);
    return Error(where + ": bind: " + errorText(err));
  }
  return fd;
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
  if (rule.isUDP()) return startUDP(rule);
  if (auto it = forwarders_.find(rule.ID); it != forwarders_.end()) {
    if (it->second->accepting.load(std::memory_order_acquire) > 0) return std::nullopt;
    // Its listener is gone: starting means listening afresh.
    auto dead = std::move(it->second);
    forwarders_.erase(it);
    dead->ctx->cancel();
    for (size_t i = 0; i < loops_.size(); ++i) loops_.runOn(i, [&dead, i] { closeOnLoop(*dead, i); });
  }
  if (const Rule* other = portTaken(rule))
    return Error("port " + std::to_string(rule.ListenPort) + " is already used by " + text::quote(other->Name));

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

const Rule* Manager::portTaken(const Rule& rule) const {
  if (rule.isUDP()) {
    for (const auto& [id, u] : udp_)
      if (u->rule.ListenPort == rule.ListenPort) return &u->rule;
    return nullptr;
  }
  for (const auto& [id, f] : forwarders_)
    if (f->rule.ListenPort == rule.ListenPort) return &f->rule;
  return nullptr;
}

mp::Status Manager::startUDP(const Rule& rule) {
  if (auto it = udp_.find(rule.ID); it != udp_.end()) {
    if (it->second->receiving.load(std::memory_order_acquire) > 0) return std::nullopt;
    // Its listener is gone: starting means listening afresh.
    auto dead = std::move(it->second);
    udp_.erase(it);
    dead->ctx->cancel();
    for (auto& sh : dead->shards) loops_.runOn(sh->loopIndex, [&sh] { sh->closeAll(); });
  }
  if (const Rule* other = portTaken(rule))
    return Error("port " + std::to_string(rule.ListenPort) + " is already used by " + text::quote(other->Name));
  bool shared = loops_.size() > 1;
  auto first = listenUDP6(address_, rule.ListenPort, shared);
  if (!first) return first.error();
  std::vector<int> fds{*first};
  for (size_t i = 1; i < loops_.size(); ++i) {
    auto fd = listenUDP6(address_, rule.ListenPort, true);
    if (!fd) break;  // out of descriptors: the loops that have a listener will do
    fds.push_back(*fd);
  }
  std::vector<asio::any_io_executor> loops;
  for (size_t i = 0; i < fds.size(); ++i) loops.push_back(loops_.executor(i));
  auto u = std::make_shared<UDPForwarder>(rule, loops, &guardPort_, udpSessionLimit_.load(std::memory_order_relaxed));
  u->logConnections = &logConnections_;
  u->receiving.store(static_cast<int>(fds.size()), std::memory_order_release);
  udp_[rule.ID] = u;
  for (size_t i = 0; i < fds.size(); ++i)
    asio::post(loops_.executor(i), [u, i, fd = fds[i]] { u->shards[i]->start(fd); });
  logLine("forwarding: rule " + text::quote(rule.Name) + " started: udp " + text::joinHostPort(address_, rule.ListenPort) +
          " to " + text::quote(text::joinHostPort(rule.TargetHost, rule.TargetPort)));
  return std::nullopt;
}

void Manager::stop(const std::string& id) {
  std::shared_ptr<Forwarder> f;
  std::shared_ptr<UDPForwarder> u;
  {
    std::unique_lock lock(mu_);
    if (auto it = udp_.find(id); it != udp_.end()) {
      u = std::move(it->second);
      udp_.erase(it);
    } else if (auto it = forwarders_.find(id); it != forwarders_.end()) {
      f = std::move(it->second);
      forwarders_.erase(it);
    } else {
      return;
    }
  }
  if (u) {
    // As for TCP: the port is free and every session closed on return.
    u->ctx->cancel();
    for (auto& sh : u->shards) loops_.runOn(sh->loopIndex, [&sh] { sh->closeAll(); });
    logLine("forwarding: rule " + text::quote(u->rule.Name) + " stopped");
    return;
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
    for (const auto& [id, f] : udp_) ids.push_back(id);
  }
  for (const auto& id : ids) stop(id);
}

asio::awaitable<ConnectionsView> Manager::connections(const std::string& id) {
  std::shared_ptr<Forwarder> f;
  std::shared_ptr<UDPForwarder> u;
  {
    std::shared_lock lock(mu_);
    auto it = forwarders_.find(id);
    if (it != forwarders_.end()) f = it->second;
    if (auto ut = udp_.find(id); ut != udp_.end()) u = ut->second;
  }
  // Each loop alone touches its lists, so each adds its part on its own
  // thread; one loop at a time, so the view needs no lock.
  ConnectionsView view;
  auto onLoop = [this](size_t i, std::function<void()> add) {
    return asio::co_spawn(
        loops_.executor(i),
        [add = std::move(add)]() -> asio::awaitable<void> {
          add();
          co_return;
        },
        asio::use_awaitable);
  };
  if (u) {
    for (auto& sh : u->shards) co_await onLoop(sh->loopIndex, [&sh, &view] { sh->collect(view); });
  } else if (f) {
    for (size_t i = 0; i < loops_.size(); ++i) co_await onLoop(i, [&f, &view, i] { collectOnLoop(*f, i, view); });
  }
  finishView(view);
  co_return view;
}

RuleStatus Manager::status(const Rule& rule) const {
  RuleStatus s;
  static_cast<Rule&>(s) = rule;
  std::shared_ptr<Forwarder> f;
  std::shared_ptr<UDPForwarder> u;
  {
    std::shared_lock lock(mu_);
    auto it = forwarders_.find(rule.ID);
    if (it != forwarders_.end()) f = it->second;
    if (auto ut = udp_.find(rule.ID); ut != udp_.end()) u = ut->second;
  }
  if (u) {
    u->copyTo(s);
    s.Running = u->receiving.load(std::memory_order_acquire) > 0;
    s.Evicted = u->evicted.load(std::memory_order_relaxed);
    s.Live = u->live.load(std::memory_order_relaxed);
  } else if (f) {
    f->copyTo(s);
    s.Running = f->accepting.load(std::memory_order_acquire) > 0;
    for (const auto& l : f->live) s.Live += l.count.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace mp::publish
