#include "publish/forwarder.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "base/log.hpp"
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

std::string lowerFirst(std::string msg) {
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// Small request/response exchanges must not wait for Nagle. Accepted
// sockets have it from their listener already.
void tune(tcp::socket& s, bool nodelay) {
  boost::system::error_code ec;
  if (nodelay) s.set_option(tcp::no_delay(true), ec);
  // splice(2) honours only the socket's own non-blocking flag.
  if (!s.native_non_blocking()) s.native_non_blocking(true, ec);
}

void dialFailed(Forwarder& f, std::string why) {
  if (f.ctx->done()) return;  // a stop's own aborts are no failures
  f.dialFailures.fetch_add(1, std::memory_order_relaxed);
  f.setLastError(std::move(why));
}

// Targets given by name: resolved on the resolver's thread, then dialled.
asio::awaitable<void> proxyConnection(std::shared_ptr<Connection> c, const std::atomic<int>& guardPort) {
  Forwarder& f = *c->fwd;
  int mgmtPort = guardPort.load(std::memory_order_relaxed);
  net::DialOptions opts;
  opts.timeout = kDialTimeout;
  opts.ctx = f.ctx;
  opts.check = [mgmtPort](const tcp::endpoint& ep) { return checkDialTarget(ep, mgmtPort); };
  auto dialed = co_await net::dial(f.rule.TargetHost, std::to_string(f.rule.TargetPort), std::move(opts));
  if (!dialed) {
    dialFailed(f, dialed.error().message);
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
  tune(c->client, false);
  tune(c->target, true);

  // The directions carry the connection from here; this task's frame goes.
  startRelays(c);
}

uint32_t nowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr uint32_t kDialTimeoutMs = static_cast<uint32_t>(std::chrono::milliseconds(kDialTimeout).count());

void armDialSweep(const std::shared_ptr<Forwarder>& f, size_t i, const asio::any_io_executor& ex, uint32_t inMs);

// Times out the dials of loop i that have taken too long, and comes back for
// the rest. One timer per loop and rule rather than one per dial: a timer
// costs more than the whole dial of a short connection.
void sweepDials(const std::shared_ptr<Forwarder>& f, size_t i, const asio::any_io_executor& ex) {
  uint32_t now = nowMs();
  uint32_t next = kDialTimeoutMs;
  for (Connection* c = f->live[i].head; c; c = c->next) {
    if (c->dial != Connection::kDialing) continue;
    uint32_t age = now - c->dialStartMs;
    if (age >= kDialTimeoutMs) {
      c->dial = Connection::kTimedOut;
      boost::system::error_code ignored;
      c->target.close(ignored);  // the connect completes as aborted
    } else {
      next = std::min(next, kDialTimeoutMs - age);
    }
  }
  if (f->dialing[i] > 0) armDialSweep(f, i, ex, next);
}

void armDialSweep(const std::shared_ptr<Forwarder>& f, size_t i, const asio::any_io_executor& ex, uint32_t inMs) {
  auto& t = f->dialSweep[i];
  if (!t) t = std::make_unique<asio::steady_timer>(ex);
  f->sweepArmed[i] = true;
  t->expires_after(std::chrono::milliseconds(inMs));
  t->async_wait([f, i, ex](const boost::system::error_code& ec) {
    f->sweepArmed[i] = false;
    if (ec || f->ctx->done()) return;
    sweepDials(f, i, ex);
  });
}

void connected(const std::shared_ptr<Connection>& c, const boost::system::error_code& ec) {
  Forwarder& f = *c->fwd;
  bool timedOut = c->dial == Connection::kTimedOut;
  c->dial = Connection::kNotDialing;
  --f.dialing[c->loop];
  if (c->closed) return;  // stopped meanwhile
  if (timedOut || ec) {
    dialFailed(f, f.dialText + (timedOut ? ": i/o timeout" : ": connect: " + lowerFirst(ec.message())));
    c->close();
    return;
  }
  tune(c->client, false);
  startRelays(c);
}

// Targets given as an address: dialled right here on the connection's own
// loop, with no resolver, no task and no timer of its own.
void dialLiteral(const std::shared_ptr<Connection>& c, const std::atomic<int>& guardPort) {
  Forwarder& f = *c->fwd;
  const tcp::endpoint& ep = *f.literal;
  if (auto err = checkDialTarget(ep, guardPort.load(std::memory_order_relaxed))) {
    dialFailed(f, err->message);
    c->close();
    return;
  }
  boost::system::error_code ec;
  c->target.open(ep.protocol(), ec);
  if (ec) {
    dialFailed(f, f.dialText + ": socket: " + lowerFirst(ec.message()));
    c->close();
    return;
  }
  c->target.set_option(tcp::no_delay(true), ec);
  c->dial = Connection::kDialing;
  c->dialStartMs = nowMs();
  if (++f.dialing[c->loop] == 1 && !f.sweepArmed[c->loop])
    armDialSweep(c->fwd, c->loop, c->client.get_executor(), kDialTimeoutMs);
  c->target.async_connect(ep, [c](const boost::system::error_code& e) { connected(c, e); });
}

std::string acceptError(const tcp::acceptor& l, const boost::system::error_code& ec) {
  std::string where;
  boost::system::error_code ignored;
  auto ep = l.local_endpoint(ignored);
  if (!ignored) where = " " + text::joinHostPort(ep.address().to_string(), ep.port());
  return "accept tcp" + where + ": " + lowerFirst(ec.message());
}

// Accept errors that say nothing about the listener itself: the process or
// the system is short of descriptors or memory, a firewall refused one
// connection, or one handshake failed before it could be taken. Linux also
// passes pending network errors of the new connection on to accept.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPERM: case EINTR:
    case EAGAIN: case EPROTO: case ENETDOWN: case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH:
    case ENONET: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxBackoff = std::chrono::seconds(1);

}  // namespace

Forwarder::Forwarder(Rule r, size_t loops)
    : rule(std::move(r)), listeners(loops), backoff(loops), live(loops), dialing(loops), dialSweep(loops),
      sweepArmed(loops) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(rule.TargetHost, ec);
  if (!ec) {
    literal.emplace(addr, static_cast<unsigned short>(rule.TargetPort));
    dialText = "dial tcp " + text::joinHostPort(addr.to_string(), rule.TargetPort);
  }
}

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
  if (f.backoff[i]) f.backoff[i]->cancel();
  if (f.dialSweep[i]) f.dialSweep[i]->cancel();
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

// Loop i's listener failed for good: its descriptor goes (the port is free
// for a restart), and when no loop accepts any more the forwarder is down.
void listenerGone(Forwarder& f, size_t i, const std::string& why) {
  boost::system::error_code ignored;
  f.listeners[i]->close(ignored);
  f.listeners[i].reset();
  if (f.accepting.fetch_sub(1, std::memory_order_acq_rel) == 1)
    logLine("forwarding: rule " + text::quote(f.rule.Name) + " stopped accepting: " + why);
}

void spawnConnection(std::shared_ptr<Forwarder> f, size_t i, tcp::socket sock, const std::atomic<int>& guardPort) {
  auto c = std::make_shared<Connection>(std::move(f), i, std::move(sock));
  Forwarder& fw = *c->fwd;
  fw.live[i].link(c.get());
  // A stop that came between accept and here has already swept this loop.
  if (fw.ctx->done()) {
    c->close();
    return;
  }
  if (fw.literal) {
    dialLiteral(c, guardPort);
    return;
  }
  auto ex = c->client.get_executor();
  asio::co_spawn(ex, proxyConnection(std::move(c), guardPort), logFailure("forward"));
}

asio::awaitable<void> serve(std::shared_ptr<Forwarder> f, size_t i, DataPath& loops, const std::atomic<int>& guardPort) {
  auto wait = kFirstBackoff;
  bool failing = false;  // within a run of temporary errors: logged once
  for (;;) {
    // A stop may come before this task first runs; it closes and drops the
    // listener on this same loop, so checking here is enough.
    auto& listener = f->listeners[i];
    if (!listener || f->ctx->done()) co_return;
    boost::system::error_code ec;
    tcp::socket sock = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A stop cancels before it closes, so its own aborted accept is no failure.
      if (f->ctx->done() || !listener) co_return;
      std::string why = acceptError(*listener, ec);
      f->setLastError(why);
      if (!temporaryAcceptError(ec)) {
        listenerGone(*f, i, why);
        co_return;
      }
      if (!failing) logLine("forwarding: rule " + text::quote(f->rule.Name) + ": " + why + "; retrying");
      failing = true;
      // New clients wait in the listen queue meanwhile; accepting again at
      // once would only spin while the shortage lasts.
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      f->backoff[i] = &timer;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      f->backoff[i] = nullptr;
      wait = std::min<std::chrono::milliseconds>(wait * 2, kMaxBackoff);
      continue;
    }
    wait = kFirstBackoff;
    failing = false;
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
