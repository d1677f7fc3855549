#include "publish/udp_forwarder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "base/error_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "publish/loopback_guard.hpp"

namespace mp::publish {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Datagrams taken per system call, and batches per turn of the loop before
// other work gets its turn.
constexpr unsigned kBatch = 32;
constexpr int kTurns = 8;
// Room for the largest datagram IPv6 carries without jumbograms.
constexpr size_t kDatagramMax = 65536;
// Datagrams kept for a session while its target's name is looked up; more
// are dropped, as a full socket buffer would drop them.
constexpr size_t kPendingMax = 32;
constexpr auto kLookupTimeout = std::chrono::seconds(10);

// The buffers of one batch, shared by every rule of the loop: each read is
// handled completely (sent on, or dropped) before the next one.
struct Batch {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in6 from[kBatch];
  // Untouched pages of it cost nothing: a small datagram touches one.
  std::unique_ptr<char[]> buf{new char[kBatch * kDatagramMax]};

  void prepare(bool withSource) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {buf.get() + i * kDatagramMax, kDatagramMax};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (withSource) {
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
    }
  }
};

Batch& batch() {
  thread_local std::unique_ptr<Batch> b;
  if (!b) b = std::make_unique<Batch>();
  return *b;
}

uint64_t nowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

UDPShard::ClientKey keyOf(const sockaddr_in6& a) {
  UDPShard::ClientKey k;
  std::memcpy(&k.hi, a.sin6_addr.s6_addr, 8);
  std::memcpy(&k.lo, a.sin6_addr.s6_addr + 8, 8);
  k.port = a.sin6_port;
  k.scope = a.sin6_scope_id;
  return k;
}

asio::ip::address_v6 sourceOf(const sockaddr_in6& a) {
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.sin6_addr.s6_addr, b.size());
  return asio::ip::address_v6(b);
}

// Errors a datagram socket reports for one earlier datagram (an ICMP answer
// to it) or for a passing shortage; the socket itself is fine.
bool passingError(int err) {
  switch (err) {
    case EINTR: case ECONNREFUSED: case EHOSTUNREACH: case ENETUNREACH: case EHOSTDOWN: case ENONET:
    case ENOMEM: case ENOBUFS: case EMSGSIZE: case EPERM: case ETIMEDOUT: case EPROTO:
      return true;
    default:
      return false;
  }
}

// Sends msgs[0..n) on fd as far as the socket takes them, and the byte count
// that went. What it does not take is dropped, as the network might have.
int64_t sendAll(int fd, mmsghdr* msgs, unsigned n) {
  int64_t bytes = 0;
  unsigned done = 0;
  int failures = 0;
  while (done < n) {
    int r = ::sendmmsg(fd, msgs + done, n - done, MSG_DONTWAIT);
    if (r < 0) {
      // A refusal reported here belongs to an earlier datagram; this one was
      // not sent and deserves its own try.
      if ((errno == EINTR || errno == ECONNREFUSED) && ++failures < 3) continue;
      ++done;  // this one is lost; the rest may still go
      continue;
    }
    for (int k = 0; k < r; ++k) bytes += msgs[done + k].msg_len;
    done += static_cast<unsigned>(r);
  }
  return bytes;
}

}  // namespace

UDPForwarder::UDPForwarder(Rule r, const std::vector<asio::any_io_executor>& loops, const std::atomic<int>* guard,
                           size_t limit)
    : rule(std::move(r)), guardPort(guard), idle(std::chrono::seconds(rule.UDPIdleSeconds.value_or(kDefaultUDPIdleSeconds))) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(rule.TargetHost, ec);
  if (!ec) literal.emplace(addr, static_cast<unsigned short>(rule.TargetPort));
  // validateRule refused the rule already if its list does not compile.
  if (auto compiled = AllowList::compile(rule.Allow)) allow = std::move(compiled).value();
  // Each loop keeps its share of the bound, so the rule never holds more.
  size_t share = std::max<size_t>(1, limit / std::max<size_t>(1, loops.size()));
  for (size_t i = 0; i < loops.size(); ++i) shards.push_back(std::make_unique<UDPShard>(*this, i, loops[i], share));
}

UDPShard::UDPShard(UDPForwarder& f, size_t i, asio::any_io_executor ex, size_t lim)
    : fwd(f), loopIndex(i), loop(std::move(ex)), limit(lim), idleTimer(loop) {}

UDPForwarder::~UDPForwarder() = default;

void UDPForwarder::dialFailed(std::string why) {
  if (ctx->done()) return;  // a stop's own aborts are no failures
  dialFailures.fetch_add(1, std::memory_order_relaxed);
  setLastError(std::move(why));
}

void UDPShard::start(int fd) {
  boost::system::error_code ec;
  listener = std::make_unique<udp::socket>(loop);
  listener->assign(udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    listener.reset();
    fwd.setLastError("listen udp: " + errorText(ec));
    fwd.receiving.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  if (fwd.ctx->done()) {
    closeAll();
    return;
  }
  readClients();
}

void UDPShard::waitClients() {
  listener->async_wait(udp::socket::wait_read,
                       [self = fwd.shared_from_this(), this](const boost::system::error_code& ec) {
                         if (ec || fwd.ctx->done() || !listener || !listener->is_open()) return;
                         readClients();
                       });
}

void UDPShard::readClients() {
  Batch& b = batch();
  int lfd = listener->native_handle();
  for (int turn = 0; turn < kTurns; ++turn) {
    b.prepare(true);
    int n = ::recvmmsg(lfd, b.msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN) {
        waitClients();
        return;
      }
      if (passingError(err)) continue;
      std::string why = "read udp: " + errorText(err);
      boost::system::error_code ec;
      udp::endpoint here = listener->local_endpoint(ec);
      if (!ec) why = "read udp " + text::joinHostPort(here.address().to_string(), here.port()) + ": " + errorText(err);
      fwd.setLastError(why);
      listener->close(ec);
      if (fwd.receiving.fetch_sub(1, std::memory_order_acq_rel) == 1)
        logLine("forwarding: rule " + text::quote(fwd.rule.Name) + " stopped receiving: " + why);
      return;
    }
    uint64_t now = nowMs();
    // One client's datagrams usually come in runs: each run goes out with
    // one call, in the order it came.
    for (int i = 0; i < n;) {
      ClientKey key = keyOf(b.from[i]);
      int j = i + 1;
      while (j < n && keyOf(b.from[j]) == key) ++j;
      auto it = table.find(key);
      UDPSession* s = nullptr;
      if (it != table.end()) {
        s = it->second.get();
      } else if (b.from[i].sin6_family != AF_INET6 || !fwd.allow.allows(sourceOf(b.from[i]))) {
        fwd.refused.fetch_add(j - i, std::memory_order_relaxed);
      } else {
        s = newSession(key, b.from[i], now);
      }
      if (s) {
        touch(s, now);
        s->sendUp(b.msgs + i, static_cast<unsigned>(j - i));
      }
      i = j;
    }
    if (n < static_cast<int>(kBatch)) {
      // The queue was empty: the next datagram raises a new edge.
      waitClients();
      return;
    }
  }
  // More may be queued, and no new edge comes for it: another turn, after
  // whatever else waits on this loop.
  asio::post(loop, [self = fwd.shared_from_this(), this] {
    if (!fwd.ctx->done() && listener && listener->is_open()) readClients();
  });
}

UDPSession* UDPShard::newSession(const ClientKey& key, const sockaddr_in6& from, uint64_t now) {
  if (fwd.ctx->done()) return nullptr;
  int mgmt = fwd.guardPort ? fwd.guardPort->load(std::memory_order_relaxed) : 0;
  const auto& literal = fwd.literal;
  if (literal) {
    if (auto err = checkDialTarget(asio::ip::tcp::endpoint(literal->address(), literal->port()), mgmt)) {
      fwd.dialFailed(err->message);
      return nullptr;
    }
  }
  // Room first: the least recently active session of this loop goes.
  while (table.size() >= limit && oldest) {
    fwd.evicted.fetch_add(1, std::memory_order_relaxed);
    oldest->close(EndReason::Evicted);
  }
  auto s = std::make_shared<UDPSession>(*this, key, from);
  if (literal) {
    s->connectTo(*literal);
    if (s->closed) return nullptr;
  }
  table.emplace(key, s);
  s->listed = true;
  s->lastActiveMs = now;
  s->prev = newest;
  if (newest) newest->next = s.get();
  else oldest = s.get();
  newest = s.get();
  fwd.connections.fetch_add(1, std::memory_order_relaxed);
  fwd.live.fetch_add(1, std::memory_order_relaxed);
  if (!literal) {
    // The name is looked up for each new client, as a TCP dial would: a
    // target that moved is found again by new clients.
    asio::co_spawn(
        loop,
        [s, host = fwd.rule.TargetHost, port = std::to_string(fwd.rule.TargetPort), mgmt]() -> asio::awaitable<void> {
          UDPForwarder& f = *s->fwd;
          ContextPtr ctx = f.ctx->child()->withTimeout(s->shard.loop, kLookupTimeout);
          auto resolver = std::make_shared<udp::resolver>(s->shard.loop);
          auto reg = cancelWhenDone(ctx, resolver);
          boost::system::error_code ec;
          auto results = co_await resolver->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
          if (s->closed) co_return;
          std::string lookup = "dial udp: lookup " + host + ": ";
          if (ctx->done()) {
            std::string why = lookup + (ctx->err().kind == ErrorKind::DeadlineExceeded ? "i/o timeout" : "operation was canceled");
            f.dialFailed(why);
            s->close(f.ctx->done() ? EndReason::Stopped : EndReason::DialFailed, why);
            co_return;
          }
          if (ec || results.empty()) {
            bool none = !ec || ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
            std::string why = lookup + (none ? std::string("no such host") : errorText(ec));
            f.dialFailed(why);
            s->close(EndReason::DialFailed, why);
            co_return;
          }
          std::optional<Error> last;
          for (const auto& r : results) {
            udp::endpoint ep = r.endpoint();
            if (auto err = checkDialTarget(asio::ip::tcp::endpoint(ep.address(), ep.port()), mgmt)) {
              last = *err;
              continue;
            }
            s->connectTo(ep);
            if (!s->closed) s->waitTarget();
            co_return;
          }
          std::string why = last ? last->message : lookup + "no such host";
          f.dialFailed(why);
          s->close(EndReason::DialFailed, why);
        },
        logFailure("forward udp"));
  } else {
    s->waitTarget();
  }
  armIdleSweep();
  return s.get();
}

void UDPShard::touch(UDPSession* s, uint64_t now) {
  s->lastActiveMs = now;
  if (newest == s) return;
  // Out of its place...
  if (s->prev) s->prev->next = s->next;
  else oldest = s->next;
  if (s->next) s->next->prev = s->prev;
  // ...to the most recent end.
  s->prev = newest;
  s->next = nullptr;
  newest->next = s;
  newest = s;
}

void UDPShard::sessionEnded(UDPSession* s) {
  if (s->prev) s->prev->next = s->next;
  else if (oldest == s) oldest = s->next;
  if (s->next) s->next->prev = s->prev;
  else if (newest == s) newest = s->prev;
  s->prev = s->next = nullptr;
  fwd.live.fetch_sub(1, std::memory_order_relaxed);
  table.erase(s->key);
}

// One timer for all sessions of the rule, set for when the oldest would be
// idle too long: a datagram only moves its session in the list, and the
// timer, when it fires early for a session that was busy since, just sets
// itself for the new oldest.
void UDPShard::armIdleSweep() {
  if (sweepArmed || !oldest || fwd.ctx->done()) return;
  sweepArmed = true;
  idleTimer.expires_at(std::chrono::steady_clock::time_point(std::chrono::milliseconds(oldest->lastActiveMs) + fwd.idle));
  idleTimer.async_wait([self = fwd.shared_from_this(), this](const boost::system::error_code& ec) {
    sweepArmed = false;
    if (ec || fwd.ctx->done()) return;
    sweepIdle();
  });
}

void UDPShard::sweepIdle() {
  uint64_t now = nowMs();
  auto idleMs = static_cast<uint64_t>(fwd.idle.count());
  while (oldest && oldest->lastActiveMs + idleMs <= now) oldest->close(EndReason::Idle);
  armIdleSweep();
}

void UDPShard::closeAll() {
  idleTimer.cancel();
  boost::system::error_code ec;
  if (listener && listener->is_open()) {
    listener->close(ec);
    fwd.receiving.fetch_sub(1, std::memory_order_acq_rel);
  }
  while (oldest) oldest->close(EndReason::Stopped);
}

void UDPShard::recordEnded(EndedRecord r) {
  if (fwd.logConnections && fwd.logConnections->load(std::memory_order_relaxed))
    logLine("udp " + endedLogLine(fwd.rule.Name, r));
  recent.push(std::move(r));
}

void UDPShard::collect(ConnectionsView& view) const {
  for (const UDPSession* s = oldest; s; s = s->next)
    view.Live.push_back(
        LiveConnection{s->source.addressText(), s->source.port, timeFromNs(s->sinceNs), s->moved[0], s->moved[1], "udp"});
  recent.forEach([&](const EndedRecord& r) {
    view.Recent.push_back(toEnded(r));
    view.Recent.back().Protocol = "udp";
  });
}

UDPSession::UDPSession(UDPShard& sh, const UDPShard::ClientKey& k, const sockaddr_in6& from)
    : fwd(sh.fwd.shared_from_this()), shard(sh), source(Source::of(from)), sinceNs(wallNowNs()), key(k), client(from),
      sock(sh.loop) {}

void UDPSession::connectTo(const udp::endpoint& ep) {
  UDPForwarder& f = *fwd;
  std::string where = "dial udp " + text::joinHostPort(ep.address().to_string(), ep.port());
  int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::string why = where + ": socket: " + errorText(errno);
    f.dialFailed(why);
    close(EndReason::DialFailed, why);
    return;
  }
  // A connected socket takes only the target's datagrams, and the kernel
  // finds the session for each of them without any lookup of ours.
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    std::string why = where + ": connect: " + errorText(errno);
    f.dialFailed(why);
    ::close(fd);
    close(EndReason::DialFailed, why);
    return;
  }
  boost::system::error_code ec;
  sock.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    std::string why = where + ": " + errorText(ec);
    f.dialFailed(why);
    close(EndReason::DialFailed, why);
    return;
  }
  connected = true;
  if (pending.empty()) return;
  std::vector<mmsghdr> msgs(pending.size());
  std::vector<iovec> iov(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    iov[i] = {pending[i].data(), pending[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int64_t sent = sendAll(fd, msgs.data(), static_cast<unsigned>(msgs.size()));
  moved[0] += sent;
  f.bytesIn.fetch_add(sent, std::memory_order_relaxed);
  pending.clear();
  pending.shrink_to_fit();
}

void UDPSession::sendUp(mmsghdr* msgs, unsigned n) {
  if (closed) return;
  if (!connected) {
    for (unsigned i = 0; i < n && pending.size() < kPendingMax; ++i)
      pending.emplace_back(static_cast<const char*>(msgs[i].msg_hdr.msg_iov->iov_base), msgs[i].msg_len);
    return;
  }
  for (unsigned i = 0; i < n; ++i) {
    // The connected socket has its destination already.
    msgs[i].msg_hdr.msg_name = nullptr;
    msgs[i].msg_hdr.msg_namelen = 0;
    msgs[i].msg_hdr.msg_iov->iov_len = msgs[i].msg_len;
  }
  int64_t sent = sendAll(sock.native_handle(), msgs, n);
  moved[0] += sent;
  fwd->bytesIn.fetch_add(sent, std::memory_order_relaxed);
}

void UDPSession::waitTarget() {
  sock.async_wait(udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->closed) return;
    self->readTarget();
  });
}

void UDPSession::readTarget() {
  UDPForwarder& f = *fwd;
  if (!shard.listener || !shard.listener->is_open()) return;
  Batch& b = batch();
  int fd = sock.native_handle();
  int lfd = shard.listener->native_handle();
  for (int turn = 0; turn < kTurns; ++turn) {
    b.prepare(false);
    int n = ::recvmmsg(fd, b.msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN) {
        waitTarget();
        return;
      }
      // The target refused an earlier datagram: the client's next ones may
      // still find it listening.
      if (passingError(err)) continue;
      close(EndReason::Error, "read udp: " + errorText(err));
      return;
    }
    for (int i = 0; i < n; ++i) {
      b.msgs[i].msg_hdr.msg_name = &client;
      b.msgs[i].msg_hdr.msg_namelen = sizeof client;
      b.iov[i].iov_len = b.msgs[i].msg_len;
    }
    int64_t sent = sendAll(lfd, b.msgs, static_cast<unsigned>(n));
    moved[1] += sent;
    f.bytesOut.fetch_add(sent, std::memory_order_relaxed);
    if (n > 0) shard.touch(this, nowMs());
    if (n < static_cast<int>(kBatch)) {
      waitTarget();
      return;
    }
  }
  asio::post(shard.loop, [self = shared_from_this()] {
    if (!self->closed) self->readTarget();
  });
}

void UDPSession::close(EndReason why, std::string error) {
  if (closed) return;
  auto self = shared_from_this();  // the table may hold the last reference
  closed = true;
  shard.recordEnded(EndedRecord{source, why, sinceNs, wallNowNs(), moved[0], moved[1], std::move(error)});
  boost::system::error_code ec;
  sock.close(ec);
  pending.clear();
  if (listed) shard.sessionEnded(this);
  listed = false;
}

}  // namespace mp::publish
