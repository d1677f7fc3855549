/*
 * Runs the management HTTP server on an asio io_context. listen resolves and binds the address,
 * serve accepts in a loop, and State::start vets each socket and spawns one runSession coroutine
 * per connection on its own strand. State is shared by the Server, the accept loop and each
 * session's completion handler; its mutex guards the shutdown flag and the map of live
 * connections. shutdown only posts work and arms a timer, and waitDrained blocks until the map is
 * empty. serve dereferences the acceptor, so listen must have succeeded first.
 */
#include "frame/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/net.hpp"
#include "frame/session.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace mp::frame {

bool isMeshAddress(const asio::ip::address& a) {
  if (!a.is_v6()) return false;
  // Only the top seven bits of the first byte count: 0x02 and 0x03 both pass, since 0x03 & 0xFE is
  // 0x02.
  return (a.to_v6().to_bytes()[0] & 0xFE) == 0x02;
}

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::io_context& io;
  HandlerFn handler;
  std::unique_ptr<tcp::acceptor> acceptor;
  // An operator who names a mesh address on purpose is served there.
  bool meshListenAllowed = false;
  ContextPtr ctx = Context::background();

  std::mutex mu;  // guards what follows
  std::condition_variable drained;
  bool shuttingDown = false;
  uint64_t nextId = 1;
  // Weak pointers: the map tracks connections without keeping them alive, and each session's
  // completion handler erases its own entry.
  std::map<uint64_t, std::weak_ptr<Connection>> conns;
  const ServerLimits limits;
  const std::shared_ptr<BodyBudget> bodies;

  State(asio::io_context& io, HandlerFn h, ServerLimits l)
      : io(io), handler(std::move(h)), limits(l), bodies(std::make_shared<BodyBudget>(l.bodyBudget)) {}

  bool stopping() {
    std::lock_guard lock(mu);
    return shuttingDown;
  }
  std::vector<std::shared_ptr<Connection>> liveConnections() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mu);
    for (auto& [id, w] : conns)
      if (auto c = w.lock()) out.push_back(c);
    return out;
  }
  void start(tcp::socket sock);
};

size_t defaultConnectionLimit() {
  rlimit lim{};
  // A quarter of the soft descriptor limit, clamped to [16, 4096]: 1024 gives 256 and 40 gives 16,
  // while a failed query or an unlimited one gives 4096.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<size_t>(lim.rlim_cur / 4, 16, 4096);
}

Server::Server(asio::io_context& io, HandlerFn handler, ServerLimits limits)
    : state_(std::make_shared<State>(io, std::move(handler), limits)) {}

Server::~Server() = default;

Status Server::listen(const std::string& address) {
  auto split = net::splitHostPort(address);
  if (!split) return Error("listen tcp " + address + ": " + split.error().message);
  auto [host, portText] = *split;
  // An empty port text means port 0, so the system picks one and port() reports it.
  auto port = portText.empty() ? std::optional<uint16_t>(0) : net::parsePort(portText);
  if (!port) return Error("listen tcp " + address + ": address " + portText + ": invalid port");
  tcp::endpoint ep;
  if (host.empty()) {
    // With v6Only off below, IPv4 clients reach this wildcard too; meshListenAllowed stays false,
    // so start still closes mesh-addressed connections.
    ep = tcp::endpoint(asio::ip::address_v6::any(), *port);
  } else {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    // Not an address literal: resolve the name, preferring the first IPv4 result and otherwise
    // taking the first result of any family.
    if (ec) {
      tcp::resolver resolver(state_->io);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) return Error("listen tcp " + address + ": lookup " + host + ": no such host");
      addr = results.begin()->endpoint().address();
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) {
          addr = r.endpoint().address();
          break;
        }
    }
    ep = tcp::endpoint(addr, *port);
    // Only binding a mesh address by name or literal allows connections on it.
    state_->meshListenAllowed = isMeshAddress(addr);
  }
  // An IPv6 listener takes IPv4 clients too, as an empty host promises.
  auto acc = net::openListener(state_->io.get_executor(), ep, net::ListenOptions{.v6Only = false},
                               "listen tcp " + address);
  if (!acc) return acc.error();
  state_->acceptor = std::move(acc).value();
  return std::nullopt;
}

int Server::port() const { return state_->acceptor ? state_->acceptor->local_endpoint().port() : 0; }

asio::awaitable<void> Server::serve() {
  auto st = state_;
  for (;;) {
    boost::system::error_code ec;
    // Each accepted socket gets its own strand, which start reuses for the session.
    tcp::socket sock = co_await st->acceptor->async_accept(asio::make_strand(st->io),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed acceptor or an aborted accept ends serve, and this is how shutdown stops it.
      if (!st->acceptor->is_open() || ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: back off briefly, as servers do.
      asio::steady_timer t(st->io, 50ms);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    st->start(std::move(sock));
  }
}

void Server::State::start(tcp::socket sock) {
  boost::system::error_code ec;
  // The local endpoint is the address the client dialled, which a wildcard listener does not fix
  // in advance.
  auto local = sock.local_endpoint(ec);
  // The API has no login: it must never answer on the mesh address.
  if (ec || (isMeshAddress(local.address()) && !meshListenAllowed)) {
    sock.close(ec);
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);
  auto strand = asio::strand<asio::any_io_executor>(sock.get_executor());
  auto conn = std::make_shared<Connection>(strand, std::move(sock));
  uint64_t id;
  {
    std::lock_guard lock(mu);
    // Closed rather than queued: a flood must not take the descriptors that
    // forwarding and the node's control tool need.
    if (shuttingDown || conns.size() >= limits.maxConnections) {
      conn->stream.socket().close(ec);
      return;
    }
    // Ids only grow and are never reused, so the completion handler erases exactly this entry.
    id = nextId++;
    conns[id] = conn;
  }
  auto self = shared_from_this();
  // The settings point at State's handler, and the stop check captures `self`, so State outlives
  // every session that uses them.
  SessionSettings settings{&handler, ctx, [self] { return self->stopping(); }, limits.requestTimeout, bodies};
  // Runs when the session ends, whether it returned or threw (the pointer is null on a normal
  // end). The last connection to leave wakes waitDrained.
  asio::co_spawn(strand, runSession(conn, std::move(settings)), [self, id](std::exception_ptr e) {
    logException("http: panic serving connection", e);
    std::lock_guard lock(self->mu);
    self->conns.erase(id);
    if (self->conns.empty()) self->drained.notify_all();
  });
}

void Server::shutdown(std::chrono::milliseconds grace) {
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    // Set first, so start refuses new sockets and sessions stop reading before anything is closed.
    st->shuttingDown = true;
  }
  asio::post(st->io, [st] {
    boost::system::error_code ec;
    if (st->acceptor) st->acceptor->close(ec);
  });
  for (auto& c : st->liveConnections())
    asio::post(c->strand, [c] {
      // `idle` is read on the connection's strand, where the session writes it; a connection in
      // mid-request is left to finish within the grace period.
      if (c->idle) c->close();
    });
  // After the grace period nothing is left open.
  auto timer = std::make_shared<asio::steady_timer>(st->io, grace);
  // The handler captures the timer itself, which keeps it alive until it fires.
  timer->async_wait([st, timer](boost::system::error_code) {
    for (auto& c : st->liveConnections()) c->close();
  });
}

void Server::waitDrained(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // Blocks the calling thread for at most `limit`, and returns at once when no connection is open.
  state_->drained.wait_for(lock, limit, [&] { return state_->conns.empty(); });
}

}  // namespace mp::frame
