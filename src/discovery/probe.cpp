#include "discovery/probe.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include "base/net.hpp"
#include "base/text.hpp"
#include "discovery/peer_uri.hpp"

namespace asio = boost::asio;

namespace mp::discovery {

namespace {

std::atomic<testing::ProbeClock> probeClock{nullptr};

std::chrono::steady_clock::time_point now() {
  auto clock = probeClock.load(std::memory_order_relaxed);
  return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace

void testing::setProbeClock(ProbeClock clock) { probeClock.store(clock); }

bool isTCPPeer(std::string_view uri) {
  auto parsed = parsePeerURI(uri);
  if (!parsed) return false;
  const std::string& s = parsed->scheme;
  return s == "tcp" || s == "tls" || s == "ws" || s == "wss";
}

Result<std::string> peerHostPort(std::string_view uri) {
  auto parsed = parsePeerURI(uri);
  if (!parsed) return parsed.error();
  if (parsed->host.empty()) return Error("peer " + text::quote(uri) + " has no host");
  if (uriPort(parsed->host).empty()) return Error("peer " + text::quote(uri) + " has no port");
  return std::move(parsed->host);
}

asio::awaitable<std::vector<PublicPeer>> measurePeerLatencies(ContextPtr ctx, std::vector<PublicPeer> peers,
                                                              std::chrono::nanoseconds timeout) {
  std::vector<PublicPeer> out;
  out.reserve(peers.size());
  for (const PublicPeer& in : peers) {
    PublicPeer p = in;
    p.LatencyMS = 0;
    p.LatencyError.clear();
    if (!isTCPPeer(p.Address)) {
      p.LatencyError = "protocol is not TCP measurable";
    } else if (auto target = peerHostPort(p.Address); !target) {
      p.LatencyError = target.error().message;
    } else if (auto hostPort = net::splitHostPort(*target); !hostPort) {
      p.LatencyError = "dial tcp: " + hostPort.error().message;
    } else if (ctx && ctx->done()) {
      // Settled here rather than in the dialer: a name lookup that has not
      // started yet would otherwise still run to its end.
      p.LatencyError = "dial tcp " + *target + ": operation was canceled";
    } else {
      auto start = now();
      // The deadline lives in a context held here, below the caller's: a
      // dial given both a context and a time-out would derive an inner
      // context that nothing holds, and cancelling the caller's would no
      // longer reach the connection attempt.
      ContextPtr base = ctx ? ctx : Context::background();
      ContextPtr attempt = base->withTimeout(co_await asio::this_coro::executor, timeout);
      net::DialOptions opts;
      opts.ctx = attempt;
      auto conn = co_await net::dial(hostPort->first, hostPort->second, std::move(opts));
      if (conn) {
        p.LatencyMS = durationMS(now() - start);
        boost::system::error_code ignored;
        conn->close(ignored);
      } else {
        p.LatencyError = conn.error().message.empty() ? "dial tcp " + *target + ": failed" : conn.error().message;
      }
    }
    out.push_back(std::move(p));
  }
  co_return out;
}

void sortMeasuredPeers(std::vector<PublicPeer>& peers) {
  std::stable_sort(peers.begin(), peers.end(), [](const PublicPeer& a, const PublicPeer& b) {
    if (a.reachable() != b.reachable()) return a.reachable();
    if (a.LatencyMS != b.LatencyMS) return a.LatencyMS < b.LatencyMS;
    return a.Reliability > b.Reliability;
  });
}

}  // namespace mp::discovery
