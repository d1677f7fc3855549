#include "publish/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/text.hpp"
#include "base/log.hpp"
#include "base/net.hpp"

namespace mp::publish {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An IPv6-only listener on [address]:port, failing with the step's own text.
Result<std::unique_ptr<tcp::acceptor>> listenTCP6(asio::any_io_executor ex, const std::string& address,
                                                  int64_t port) {
  std::string where = "listen tcp6 " + text::joinHostPort(address, port);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v6(address, ec);
  if (ec) return Error(where + ": " + address + " is not an IPv6 address");
  return net::openListener(ex, tcp::endpoint(addr, static_cast<unsigned short>(port)), net::ListenOptions{}, where);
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
  if (forwarders_.count(rule.ID)) return std::nullopt;
  for (const auto& [id, f] : forwarders_)
    if (f->rule.ListenPort == rule.ListenPort)
      return Error("port " + std::to_string(rule.ListenPort) + " is already used by " + text::quote(f->rule.Name));

  auto listener = listenTCP6(loops_.executor(0), address_, rule.ListenPort);
  if (!listener) return listener.error();
  auto f = std::make_shared<Forwarder>(rule, loops_.size());
  f->listeners[0] = std::move(*listener);
  for (size_t i = 1; i < loops_.size(); ++i) {
    boost::system::error_code ec;
    int fd = ::dup(f->listeners[0]->native_handle());
    auto l = std::make_unique<tcp::acceptor>(loops_.executor(i));
    if (fd >= 0) l->assign(tcp::v6(), fd, ec);
    if (fd < 0 || ec) {
      if (fd >= 0) ::close(fd);
      break;  // out of descriptors: the loops that have a listener will do
    }
    f->listeners[i] = std::move(l);
  }
  forwarders_[rule.ID] = f;
  for (size_t i = 0; i < loops_.size(); ++i)
    if (f->listeners[i]) asio::co_spawn(loops_.executor(i), serve(f, i, loops_, guardPort_), logFailure("accept"));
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
}

void Manager::stopAll() {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, f] : forwarders_) ids.push_back(id);
  }
  for (const auto& id : ids) stop(id);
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
    s.Running = true;
    s.Connections = f->connections.load(std::memory_order_relaxed);
    s.BytesIn = f->bytesIn.load(std::memory_order_relaxed);
    s.BytesOut = f->bytesOut.load(std::memory_order_relaxed);
    s.LastError = f->lastErrorText();
  }
  return s;
}

}  // namespace mp::publish
