/*
 * Probes a target before a rule is saved. testTCP dials through net::dial with checkDialTarget as
 * its guard, closes at once and returns the elapsed milliseconds. testUDP resolves the name
 * itself, takes the first endpoint the guard allows, sends one empty datagram on a connected
 * socket, then waits for readability until its context ends. Reaching the deadline counts as
 * reachable. A readable socket means either a reply or a pending error, and a one-byte recv tells
 * which.
 */
#include "publish/target_probe.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/error_text.hpp"
#include "base/net.hpp"
#include "base/text.hpp"
#include "publish/loopback_guard.hpp"

namespace mp::publish {

namespace asio = boost::asio;

asio::awaitable<Result<double>> testTCP(std::string host, int64_t port, std::chrono::nanoseconds timeout,
                                        ContextPtr ctx, int managementPort) {
  auto start = std::chrono::steady_clock::now();
  net::DialOptions opts;
  opts.timeout = timeout;
  opts.ctx = std::move(ctx);
  opts.check = [managementPort](const net::tcp::endpoint& ep) { return checkDialTarget(ep, managementPort); };
  auto conn = co_await net::dial(std::move(host), std::to_string(port), std::move(opts));
  if (!conn) co_return conn.error();
  boost::system::error_code ignored;
  conn->close(ignored);
  co_return durationMS(std::chrono::steady_clock::now() - start);
}

asio::awaitable<Result<UDPProbe>> testUDP(std::string host, int64_t port, std::chrono::nanoseconds timeout,
                                          ContextPtr ctx, int managementPort) {
  using udp = asio::ip::udp;
  auto start = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  // A child context with its own deadline, so the time-out ends only this probe. With no caller
  // context it hangs off the background one.
  ctx = (ctx ? ctx->child() : Context::background())->withTimeout(ex, timeout);
  auto why = [&]() -> std::string {
    return ctx->err().kind == ErrorKind::DeadlineExceeded ? "i/o timeout" : "operation was canceled";
  };
  std::string portText = std::to_string(port);
  std::vector<udp::endpoint> endpoints;
  boost::system::error_code ec;
  // A literal address skips the resolver, and the port is narrowed to the 16 bits an endpoint
  // holds.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(port));
  } else {
    auto resolver = std::make_shared<udp::resolver>(ex);
    auto reg = cancelWhenDone(ctx, resolver);
    auto results = co_await resolver->async_resolve(host, portText, asio::redirect_error(asio::use_awaitable, ec));
    // The context is checked before ec because a cancelled lookup also fails. Its error is
    // reported as a time-out or cancellation rather than as a lookup failure.
    if (ctx->done()) co_return Error("dial udp: lookup " + host + ": " + why());
    if (ec) {
      bool none = ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
      co_return Error("dial udp: lookup " + host + ": " + (none ? std::string("no such host") : errorText(ec)));
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return Error("dial udp: lookup " + host + ": no such host");
  }
  // The first address the guard lets through is the one a forwarder would use.
  std::optional<udp::endpoint> chosen;
  Error last("dial udp: no address");
  for (const auto& ep : endpoints) {
    // The guard takes TCP endpoints, so the UDP address and port are rewrapped. If every address
    // is refused, the last refusal is what the caller sees.
    if (auto err = checkDialTarget(net::tcp::endpoint(ep.address(), ep.port()), managementPort)) {
      last = *err;
      continue;
    }
    chosen = ep;
    break;
  }
  if (!chosen) co_return last;
  std::string where = "dial udp " + text::joinHostPort(chosen->address().to_string(), chosen->port());
  auto sock = std::make_shared<udp::socket>(ex);
  sock->open(chosen->protocol(), ec);
  if (!ec) sock->connect(*chosen, ec);
  if (ec) co_return Error(where + ": connect: " + errorText(ec));
  // A zero-length datagram, which is still a real datagram that a closed port can refuse.
  sock->send(asio::buffer("", 0), 0, ec);
  if (ec) co_return Error(where + ": write: " + errorText(ec));
  UDPProbe out;
  // Set at send time first: if nothing comes back, this is the latency reported.
  out.latencyMS = durationMS(std::chrono::steady_clock::now() - start);
  // A refusal arrives as the socket's error: the wait ends with it.
  auto reg = cancelWhenDone(ctx, sock);
  co_await sock->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ctx->done()) {
    // Only the deadline means silence. Any other end of the context is a cancellation and is
    // returned as an error.
    if (ctx->err().kind == ErrorKind::DeadlineExceeded) co_return out;  // silence: as far as UDP can tell, reachable
    co_return Error(where + ": " + why());
  }
  char byte;
  sock->non_blocking(true, ec);
  ::ssize_t n = ::recv(sock->native_handle(), &byte, 1, MSG_DONTWAIT | MSG_TRUNC);
  // EAGAIN means nothing was actually queued. That reads as reachable but unanswered rather than
  // as a failure.
  if (n < 0 && errno != EAGAIN) co_return Error(where + ": read: " + errorText(errno));
  // The latency is taken again so that it measures up to the reply.
  out.latencyMS = durationMS(std::chrono::steady_clock::now() - start);
  out.answered = n >= 0;
  co_return out;
}

}  // namespace mp::publish
