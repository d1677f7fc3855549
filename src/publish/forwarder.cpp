#include "publish/forwarder.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/net.hpp"
#include "base/text.hpp"
#include "publish/data_path.hpp"
#include "publish/loopback_guard.hpp"
#include "publish/relay.hpp"
#include "base/log.hpp"

namespace mp::publish {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);

// Small request/response exchanges must not wait for Nagle; both sockets.
void tune(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  // splice(2) honours only the socket's own non-blocking flag.
  if (!s.native_non_blocking()) s.native_non_blocking(true, ec);
}

asio::awaitable<void> proxyConnection(std::shared_ptr<Connection> c, const std::atomic<int>& guardPort) {
  Forwarder& f = *c->fwd;
  f.live[c->loop].link(c.get());
  // A stop that came between accept and here has already swept this loop.
  if (f.ctx->done()) {
    c->close();
    co_return;
  }

  int mgmtPort = guardPort.load(std::memory_order_relaxed);
  net::DialOptions opts;
  opts.timeout = kDialTimeout;
  opts.ctx = f.ctx;
  opts.check = [mgmtPort](const tcp::endpoint& ep) { return checkDialTarget(ep, mgmtPort); };
  auto dialed = co_await net::dial(f.rule.TargetHost, std::to_string(f.rule.TargetPort), std::move(opts));
  if (!dialed) {
    if (!f.ctx->done()) f.setLastError(dialed.error().message);
    c->close();
    co_return;
  }
  c->target = std::move(*dialed);
  if (c->closed || f.ctx->done()) {
    // Stopped while dialling: the sweep could only close the client.
    boost::system::error_code ignored;
    c->target.close(ignored);
    c->close();
    co_return;
  }
  tune(c->client);
  tune(c->target);

  // The directions carry the connection from here; this task's frame goes.
  startRelays(c);
}

std::string acceptError(const tcp::acceptor& l, const boost::system::error_code& ec) {
  std::string where;
  boost::system::error_code ignored;
  auto ep = l.local_endpoint(ignored);
  if (!ignored) where = " " + text::joinHostPort(ep.address().to_string(), ep.port());
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return "accept tcp" + where + ": " + msg;
}

}  // namespace

void ConnectionList::link(Connection* c) {
  c->prev = nullptr;
  c->next = head;
  if (head) head->prev = c;
  head = c;
  count.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionList::unlink(Connection* c) {
  if (c->prev) c->prev->next = c->next;
  else if (head == c) head = c->next;
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
  count.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::close() {
  if (closed) return;
  closed = true;
  fwd->live[loop].unlink(this);
  boost::system::error_code ignored;
  target.close(ignored);
  client.close(ignored);
}

void closeOnLoop(Forwarder& f, size_t i) {
  if (auto& l = f.listeners[i]) {
    boost::system::error_code ignored;
    l->close(ignored);
    l.reset();
  }
  while (Connection* c = f.live[i].head) c->close();
}

// The loop with the fewest connections of this forwarder, when the accepting
// loop holds clearly more: a few long connections that happened to land on
// one loop would otherwise share one thread while the others idle.
size_t balanceTo(const Forwarder& f, size_t i) {
  size_t best = i;
  int least = f.live[i].count.load(std::memory_order_relaxed) - 1;
  for (size_t j = 0; j < f.live.size(); ++j) {
    int n = f.live[j].count.load(std::memory_order_relaxed);
    if (j != i && f.listeners.size() > j && n < least) {
      best = j;
      least = n;
    }
  }
  return best;
}

void spawnConnection(std::shared_ptr<Forwarder> f, size_t i, tcp::socket sock, const std::atomic<int>& guardPort) {
  auto ex = sock.get_executor();
  auto c = std::make_shared<Connection>(std::move(f), i, std::move(sock));
  asio::co_spawn(ex, proxyConnection(std::move(c), guardPort), logFailure("forward"));
}

asio::awaitable<void> serve(std::shared_ptr<Forwarder> f, size_t i, DataPath& loops, const std::atomic<int>& guardPort) {
  for (;;) {
    // A stop may come before this task first runs; it closes and drops the
    // listener on this same loop, so checking here is enough.
    auto& listener = f->listeners[i];
    if (!listener || f->ctx->done()) co_return;
    boost::system::error_code ec;
    tcp::socket sock = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A stop cancels before it closes, so its own aborted accept is no failure.
      if (!f->ctx->done()) f->setLastError(acceptError(*listener, ec));
      co_return;
    }
    f->connections.fetch_add(1, std::memory_order_relaxed);
    size_t j = balanceTo(*f, i);
    if (j == i) {
      spawnConnection(f, i, std::move(sock), guardPort);
      continue;
    }
    // Moving costs a cross-thread wakeup, so only imbalance pays for it.
    int fd = sock.release(ec);
    if (ec) continue;
    asio::post(loops.executor(j), [f, j, fd, &loops, &guardPort] {
      tcp::socket moved(loops.executor(j));
      boost::system::error_code err;
      moved.assign(tcp::v6(), fd, err);
      if (err) {
        ::close(fd);
        return;
      }
      spawnConnection(f, j, std::move(moved), guardPort);
    });
  }
}

}  // namespace mp::publish
