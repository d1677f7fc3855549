#include "publish/forwarder.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/error_text.hpp"
#include "base/log.hpp"
#include "base/net.hpp"
#include "base/text.hpp"
#include "publish/data_path.hpp"
#include "publish/detached.hpp"
#include "publish/loopback_guard.hpp"
#include "publish/poller.hpp"
#include "publish/relay.hpp"

namespace mp::publish {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr uint32_t kDialTimeoutMs = static_cast<uint32_t>(std::chrono::milliseconds(kDialTimeout).count());
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
// Connections taken per turn of the loop before others get theirs.
constexpr int kAcceptBatch = 32;

uint32_t nowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Ends a connection whose target could not be reached. A stop's own aborts
// are no failures.
void failDial(Connection& c, std::string why) {
  Forwarder& f = *c.fwd;
  if (f.ctx->done()) {
    c.close(EndReason::Stopped);
    return;
  }
  f.dialFailures.fetch_add(1, std::memory_order_relaxed);
  f.setLastError(why);
  c.close(EndReason::DialFailed, std::move(why));
}

// Targets given by name: resolved on the resolver's thread, then dialled.
asio::awaitable<void> dialByName(std::shared_ptr<Connection> c) {
  Forwarder& f = *c->fwd;
  int mgmtPort = f.guardPort->load(std::memory_order_relaxed);
  net::DialOptions opts;
  opts.timeout = kDialTimeout;
  opts.ctx = f.ctx;
  opts.check = [mgmtPort](const tcp::endpoint& ep) { return checkDialTarget(ep, mgmtPort); };
  auto dialed = co_await net::dial(f.rule.TargetHost, std::to_string(f.rule.TargetPort), std::move(opts));
  if (!dialed) {
    failDial(*c, dialed.error().message);
    co_return;
  }
  boost::system::error_code ec;
  int fd = dialed->release(ec);
  if (ec) fd = -1;
  if (c->closed || f.ctx->done() || fd < 0) {
    // Stopped while dialling: the sweep could only close the client.
    if (fd >= 0) ::close(fd);
    c->close(f.ctx->done() ? EndReason::Stopped : EndReason::Error, fd < 0 ? errorText(ec) : std::string());
    co_return;
  }
  // The dial left it non-blocking, which splice(2) needs.
  c->target = fd;
  if (!Poller::current().add(fd, c->slot, true)) {
    c->close(EndReason::Error, errorText(errno));
    co_return;
  }
  c->ready |= Connection::kTargetOut;
  startRelays(c);
}

void armDialSweep(const std::shared_ptr<Forwarder>& f, size_t i, uint32_t inMs);

// Times out the dials of loop i that have taken too long, and comes back for
// the rest. One timer per loop and rule rather than one per dial: a timer
// costs more than the whole dial of a short connection.
void sweepDials(const std::shared_ptr<Forwarder>& f, size_t i) {
  uint32_t now = nowMs();
  uint32_t next = kDialTimeoutMs;
  for (Connection* c = f->live[i].head; c;) {
    Connection* after = c->next;
    if (c->dialing) {
      uint32_t age = now - c->dialStartMs;
      if (age >= kDialTimeoutMs) {
        failDial(*c, f->dialText + ": i/o timeout");  // wakes the dial, which ends
      } else {
        next = std::min(next, kDialTimeoutMs - age);
      }
    }
    c = after;
  }
  if (f->dialing[i] > 0) armDialSweep(f, i, next);
}

void armDialSweep(const std::shared_ptr<Forwarder>& f, size_t i, uint32_t inMs) {
  auto& t = f->dialSweep[i];
  if (!t) t = std::make_unique<asio::steady_timer>(f->loops->executor(i));
  f->sweepArmed[i] = true;
  t->expires_after(std::chrono::milliseconds(inMs));
  t->async_wait([f, i](const boost::system::error_code& ec) {
    f->sweepArmed[i] = false;
    if (ec || f->ctx->done()) return;
    sweepDials(f, i);
  });
}

// Targets given as an address: dialled right here on the connection's own
// loop, with no resolver and no timer of its own; then the relays take over.
Detached dialLiteral(std::shared_ptr<Connection> c) {
  Forwarder& f = *c->fwd;
  const tcp::endpoint& ep = *f.literal;
  if (auto err = checkDialTarget(ep, f.guardPort->load(std::memory_order_relaxed))) {
    failDial(*c, err->message);
    co_return;
  }
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failDial(*c, f.dialText + ": socket: " + errorText(errno));
    co_return;
  }
  c->target = fd;
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 && errno != EINPROGRESS) {
    failDial(*c, f.dialText + ": connect: " + errorText(errno));
    co_return;
  }
  if (!Poller::current().add(fd, c->slot, true)) {
    failDial(*c, f.dialText + ": " + errorText(errno));
    co_return;
  }
  c->dialing = true;
  c->dialStartMs = nowMs();
  size_t i = c->loop;
  if (++f.dialing[i] == 1 && !f.sweepArmed[i]) armDialSweep(c->fwd, i, kDialTimeoutMs);
  // Writable: connected, or failed.
  bool open = co_await c->readiness(0, Connection::kTargetOut);
  c->dialing = false;
  --f.dialing[i];
  if (!open) co_return;  // stopped, or timed out by the sweep
  if (c->ready & Connection::kTargetFailed) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    failDial(*c, f.dialText + ": connect: " + errorText(err ? err : ECONNREFUSED));
    co_return;
  }
  startRelays(c);
}

std::string acceptError(int fd, int err) {
  std::string where;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    tcp::endpoint ep;
    len = static_cast<socklen_t>(std::min<size_t>(len, ep.capacity()));
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
    where = " " + text::joinHostPort(ep.address().to_string(), ep.port());
  }
  return "accept tcp" + where + ": " + errorText(err);
}

// Accept errors that say nothing about the listener itself: the process or
// the system is short of descriptors or memory, a firewall refused one
// connection, or one handshake failed before it could be taken. Linux also
// passes pending network errors of the new connection on to accept.
bool temporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPERM: case EINTR:
    case EPROTO: case ENETDOWN: case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH: case ENONET:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The loop with the fewest connections of this forwarder, when the accepting
// loop holds clearly more: a few long connections that happened to land on
// one loop would otherwise share one thread while the others idle.
size_t balanceTo(const Forwarder& f, size_t i) {
  size_t best = i;
  int least = f.live[i].count.load(std::memory_order_relaxed) - 1;
  for (size_t j = 0; j < f.live.size(); ++j) {
    int n = f.live[j].count.load(std::memory_order_relaxed);
    if (j != i && n < least) {
      best = j;
      least = n;
    }
  }
  return best;
}

// Loop i's listener failed for good: its descriptor goes (the port is free
// for a restart), and when no loop accepts any more the forwarder is down.
void closeListener(Forwarder& f, size_t i) {
  if (f.listeners[i] < 0) return;
  ::close(f.listeners[i]);
  f.listeners[i] = -1;
  if (f.watches[i].watched) {
    if (Poller* p = Poller::currentOrNull()) p->release(f.watches[i].slot);
    f.watches[i].watched = false;
  }
}

void listenerGone(Forwarder& f, size_t i, const std::string& why) {
  closeListener(f, i);
  if (f.accepting.fetch_sub(1, std::memory_order_acq_rel) == 1)
    logLine("forwarding: rule " + text::quote(f.rule.Name) + " stopped accepting: " + why);
}

// A new connection on loop i: dialled and relayed from here on that loop.
void spawnConnection(std::shared_ptr<Forwarder> f, size_t i, int fd, Source from) {
  auto c = std::make_shared<Connection>(std::move(f), i, fd, from);
  Forwarder& fw = *c->fwd;
  fw.live[i].link(c.get());
  // A stop that came between accept and here has already swept this loop.
  if (fw.ctx->done()) {
    c->close(EndReason::Stopped);
    return;
  }
  if (!Poller::current().add(fd, c->slot, false)) {
    c->close(EndReason::Error, errorText(errno));
    return;
  }
  // A client usually sends at once: its request is tried before waiting.
  c->ready = Connection::kClientIn | Connection::kClientOut;
  if (fw.literal) {
    dialLiteral(std::move(c));
    return;
  }
  asio::co_spawn(fw.loops->executor(i), dialByName(std::move(c)), logFailure("forward"));
}

void backOff(Forwarder& f, size_t i) {
  auto& t = f.backoff[i];
  if (!t) t = std::make_unique<asio::steady_timer>(f.loops->executor(i));
  t->expires_after(f.backoffWait[i]);
  t->async_wait([f = f.shared_from_this(), i](const boost::system::error_code& ec) {
    if (ec || f->ctx->done() || f->listeners[i] < 0) return;
    f->backoffWait[i] = std::min<std::chrono::milliseconds>(f->backoffWait[i] * 2, kMaxBackoff);
    acceptReady(*f, i);
  });
}

}  // namespace

Forwarder::Forwarder(Rule r, size_t n)
    : rule(std::move(r)), listeners(n, -1), watches(n), backoff(n), backoffWait(n), live(n), recent(n),
      dialing(n), dialSweep(n), sweepArmed(n) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(rule.TargetHost, ec);
  if (!ec) {
    literal.emplace(addr, static_cast<unsigned short>(rule.TargetPort));
    dialText = "dial tcp " + text::joinHostPort(addr.to_string(), rule.TargetPort);
  }
  for (size_t i = 0; i < n; ++i) watches[i] = ListenWatch{this, i};
  // validateRule refused the rule already if its list does not compile.
  if (auto compiled = AllowList::compile(rule.Allow)) allow = std::move(compiled).value();
}

void Forwarder::recordEnded(size_t i, EndedRecord r) {
  if (logConnections && logConnections->load(std::memory_order_relaxed)) logLine(endedLogLine(rule.Name, r));
  recent[i].push(std::move(r));
}

void collectOnLoop(const Forwarder& f, size_t i, ConnectionsView& view) {
  for (const Connection* c = f.live[i].head; c; c = c->next)
    view.Live.push_back(LiveConnection{c->source.addressText(), c->source.port, timeFromNs(c->sinceNs), c->moved[0],
                                       c->moved[1], {}});
  f.recent[i].forEach([&](const EndedRecord& r) { view.Recent.push_back(toEnded(r)); });
}

Forwarder::~Forwarder() {
  // Listeners that never reached their loop (a start cut short).
  for (int fd : listeners)
    if (fd >= 0) ::close(fd);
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

Connection::Connection(std::shared_ptr<Forwarder> f, size_t i, int clientFd, Source from)
    : fwd(std::move(f)), loop(static_cast<uint32_t>(i)), client(clientFd), source(from), sinceNs(wallNowNs()) {
  slot = Poller::current().open(this);
}

Connection::~Connection() {
  if (target >= 0) ::close(target);
  if (client >= 0) ::close(client);
}

void Connection::close(EndReason why, std::string err) {
  if (closed || hasReason) return close();
  hasReason = true;
  reason = why;
  error = std::move(err);
  close();
}

void Connection::close() {
  if (closed) return;
  closed = true;
  if (!hasReason)
    reason = ended == (kUp | kDown) ? (endedFirst == kUp ? EndReason::ClientClosed : EndReason::TargetClosed)
                                    : EndReason::Error;
  fwd->recordEnded(loop, EndedRecord{source, reason, sinceNs, wallNowNs(), moved[0], moved[1], std::move(error)});
  fwd->live[loop].unlink(this);
  if (Poller* p = Poller::currentOrNull()) p->release(slot);
  // Closing takes them out of the poller too.
  if (target >= 0) ::close(target);
  if (client >= 0) ::close(client);
  target = client = -1;
  // Whoever waits holds a reference; once the last one has run, `this` may be
  // gone, so nothing touches it after.
  std::coroutine_handle<> up = waiter[0], down = waiter[1];
  waiter[0] = waiter[1] = nullptr;
  if (up) up.resume();
  if (down) down.resume();
}

void Connection::beforeTargetWrite() {
  if (!targetWritten) {
    targetWritten = true;
    return;
  }
  int one = 1;
  ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  targetNoDelay = true;
}

void Connection::onEvents(uint32_t events, bool targetSide) {
  if (closed) return;
  // A reset or other failure of an established connection ends both
  // directions at once, also when the direction from that side has already
  // ended and nothing reads from it any more.
  if ((events & EPOLLERR) && !(targetSide && dialing)) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(targetSide ? target : client, SOL_SOCKET, SO_ERROR, &err, &len);
    close(endReasonOf(err ? err : ECONNRESET), std::string(targetSide ? "target: " : "client: ") +
                                                   errorText(err ? err : ECONNRESET));
    return;
  }
  uint8_t in = targetSide ? kTargetIn : kClientIn;
  uint8_t out = targetSide ? kTargetOut : kClientOut;
  uint8_t bits = 0;
  // An error or hang-up ready both ways: the next call reports it.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) bits |= in;
  if (events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) bits |= targetSide ? kTargetFinal : kClientFinal;
  if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) bits |= out;
  if (targetSide && dialing && (events & (EPOLLERR | EPOLLHUP))) bits |= kTargetFailed;
  ready |= bits;
  for (int d = 0; d < 2; ++d) {
    if (waiter[d] && (waitFor[d] & ready)) {
      auto h = waiter[d];
      waiter[d] = nullptr;
      h.resume();
      if (closed) return;
    }
  }
}

void startAccepting(const std::shared_ptr<Forwarder>& f, size_t i) {
  if (f->listeners[i] < 0 || f->ctx->done()) return;
  Poller& p = Poller::current();
  f->watches[i].slot = p.open(&f->watches[i]);
  f->watches[i].watched = true;
  if (!p.addListener(f->listeners[i], f->watches[i].slot)) {
    int err = errno;
    f->setLastError("accept tcp: " + errorText(err));
    listenerGone(*f, i, "accept tcp: " + errorText(err));
    return;
  }
  acceptReady(*f, i);
}

void acceptReady(Forwarder& f, size_t i) {
  // Waiting out a shortage: the timer comes back.
  if (f.backoffWait[i].count() > 0 && f.backoff[i] && f.backoff[i]->expiry() > std::chrono::steady_clock::now())
    return;
  for (int n = 0; n < kAcceptBatch; ++n) {
    int lfd = f.listeners[i];
    if (lfd < 0 || f.ctx->done()) return;
    sockaddr_in6 peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN) {
        f.backoffWait[i] = std::chrono::milliseconds(0);
        return;
      }
      std::string why = acceptError(lfd, err);
      f.setLastError(why);
      if (!temporaryAcceptError(err)) {
        listenerGone(f, i, why);
        return;
      }
      if (f.backoffWait[i].count() == 0) {
        logLine("forwarding: rule " + text::quote(f.rule.Name) + ": " + why + "; retrying");
        f.backoffWait[i] = kFirstBackoff;
      }
      // New clients wait in the listen queue meanwhile; accepting again at
      // once would only spin while the shortage lasts.
      backOff(f, i);
      return;
    }
    f.backoffWait[i] = std::chrono::milliseconds(0);
    Source from = Source::of(peer);
    if (!f.allow.empty()) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &peer.sin6_addr, bytes.size());
      if (peer.sin6_family != AF_INET6 || !f.allow.allows(asio::ip::address_v6(bytes))) {
        // Counted before the close, which the client may see at once and
        // then read the status. Closed before any dial: the target never
        // sees it.
        f.refused.fetch_add(1, std::memory_order_relaxed);
        int64_t now = wallNowNs();
        f.recordEnded(i, EndedRecord{from, EndReason::Refused, now, now, 0, 0, {}});
        ::close(fd);
        continue;
      }
    }
    f.connections.fetch_add(1, std::memory_order_relaxed);
    size_t j = balanceTo(f, i);
    if (j == i) {
      spawnConnection(f.shared_from_this(), i, fd, from);
      continue;
    }
    // Moving costs a cross-thread wakeup, so only imbalance pays for it.
    asio::post(f.loops->executor(j), [f = f.shared_from_this(), j, fd, from] { spawnConnection(f, j, fd, from); });
  }
  // More may be queued, and no new edge may come for them: another turn.
  asio::post(f.loops->executor(i), [f = f.shared_from_this(), i] { acceptReady(*f, i); });
}

void closeOnLoop(Forwarder& f, size_t i) {
  if (f.backoff[i]) f.backoff[i]->cancel();
  if (f.dialSweep[i]) f.dialSweep[i]->cancel();
  closeListener(f, i);
  while (Connection* c = f.live[i].head) c->close(EndReason::Stopped);
}

}  // namespace mp::publish
