#include "publish/forwarder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/net.hpp"
#include "base/text.hpp"
#include "publish/data_path.hpp"
#include "publish/loopback_guard.hpp"
#include "publish/relay.hpp"
#include "publish/spawn.hpp"

namespace mp::publish {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);

// Small request/response exchanges must not wait for Nagle; both sockets.
void tune(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.native_non_blocking(true, ec);
}

asio::awaitable<void> relayBack(std::shared_ptr<Connection> c) {
  co_await relay(c->target, c->client, c->fwd->bytesOut, false);
  c->close();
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

  // There is no half-close: whichever direction ends first closes both
  // sockets, which ends the other.
  asio::co_spawn(c->client.get_executor(), relayBack(c), logFailure("forward"));
  co_await relay(c->client, c->target, f.bytesIn, true);
  c->close();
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
}

void ConnectionList::unlink(Connection* c) {
  if (c->prev) c->prev->next = c->next;
  else if (head == c) head = c->next;
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

void Connection::close() {
  if (closed) return;
  closed = true;
  fwd->live[loop].unlink(this);
  boost::system::error_code ignored;
  target.close(ignored);
  client.close(ignored);
}

void closeConnections(Forwarder& f, size_t i) {
  while (Connection* c = f.live[i].head) c->close();
}

asio::awaitable<void> serve(std::shared_ptr<Forwarder> f, DataPath& loops, const std::atomic<int>& guardPort) {
  for (;;) {
    // A stop may come before this task first runs; it closes and drops the
    // listener on this same loop, so checking here is enough.
    if (!f->listener || f->ctx->done()) co_return;
    size_t loop = loops.next();
    boost::system::error_code ec;
    tcp::socket sock =
        co_await f->listener->async_accept(loops.executor(loop), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A stop cancels before it closes, so its own aborted accept is no failure.
      if (!f->ctx->done()) f->setLastError(acceptError(*f->listener, ec));
      co_return;
    }
    f->connections.fetch_add(1, std::memory_order_relaxed);
    auto c = std::make_shared<Connection>(f, loop, std::move(sock));
    asio::co_spawn(loops.executor(loop), proxyConnection(std::move(c), guardPort), logFailure("forward"));
  }
}

}  // namespace mp::publish
