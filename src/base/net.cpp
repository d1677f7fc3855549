/*
 * Host and port helpers and socket setup. It splits and checks "host:port" text, opens a listening
 * acceptor with chosen socket options, and dials. dial is a coroutine: it resolves a host, passes
 * each address through an optional check, and connects to the first address that accepts.
 * Cancellation comes from a child Context, which may carry a deadline; the resolver and each
 * socket are registered to be cancelled when that context ends. The context's error kind then
 * tells "i/o timeout" apart from "operation was canceled".
 */
#include "base/net.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include "base/error_text.hpp"
#include "base/text.hpp"

namespace asio = boost::asio;

namespace mp::net {

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  return text::joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    return Error(std::string("address ") + std::string(hp) + ": " + why);
  };
  // Bracketed form: "[::1]:80" gives "::1" and "80". "[::1]" alone, or anything other than ':'
  // right after ']', fails.
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return fail("missing port in address");
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  // Unbracketed input splits at the last colon; a colon before it (as in "::1:80") is refused.
  // "host:" and ":80" pass with an empty part.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return fail("too many colons in address");
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::optional<uint16_t> parsePort(std::string_view text) {
  // The five-digit cap keeps the loop's value small before the range test; "65536" passes the cap
  // but fails that test, and "007" reads as 7.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

Result<std::unique_ptr<tcp::acceptor>> openListener(const asio::any_io_executor& ex, const tcp::endpoint& ep,
                                                    ListenOptions opts, std::string_view what) {
  boost::system::error_code ec;
  auto fail = [&](const char* op) { return Error(std::string(what) + ": " + op + ": " + errorText(ec)); };
  auto l = std::make_unique<tcp::acceptor>(ex);
  l->open(ep.protocol(), ec);
  if (ec) return fail("socket");
  if (ep.address().is_v6()) l->set_option(asio::ip::v6_only(opts.v6Only), ec);
  l->set_option(tcp::acceptor::reuse_address(true), ec);
  if (opts.reusePort) {
    int one = 1;
    // SO_REUSEPORT is set on the native handle; errno is copied into ec so the failure text reads
    // like the others.
    if (::setsockopt(l->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec.assign(errno, boost::system::system_category());
      return fail("setsockopt");
    }
  }
  l->bind(ep, ec);
  if (ec) return fail("bind");
  l->listen(tcp::socket::max_listen_connections, ec);
  if (ec) return fail("listen");
  return l;
}

asio::awaitable<Result<tcp::socket>> dial(std::string host, std::string port, DialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  // A child context keeps the added deadline from affecting the caller's context; with no context
  // given, the dial hangs off the background.
  ContextPtr ctx = opts.ctx ? opts.ctx->child() : Context::background();
  if (opts.timeout.count() > 0) ctx = ctx->withTimeout(ex, opts.timeout);

  auto why = [&]() -> std::string {
    return ctx->err().kind == ErrorKind::DeadlineExceeded ? "i/o timeout" : "operation was canceled";
  };

  // Resolution: literals need no lookup thread.
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto portNum = parsePort(port);
  if (!portNum) co_return Error("dial tcp: lookup tcp/" + port + ": unknown port");
  // A literal address needs no resolver.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, *portNum);
  } else {
    auto resolver = std::make_shared<tcp::resolver>(ex);
    // While reg lives, the context's end cancels the lookup.
    auto reg = cancelWhenDone(ctx, resolver);
    auto results = co_await resolver->async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    // The context is checked before ec, so a lookup cut short reports a timeout or cancellation
    // rather than the resolver's own error.
    if (ctx->done()) co_return Error("dial tcp: lookup " + host + ": " + why());
    if (ec) {
      std::string msg = ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again
                            ? "no such host"
                            : errorText(ec);
      co_return Error("dial tcp: lookup " + host + ": " + msg);
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return Error("dial tcp: lookup " + host + ": no such host");
  }

  // last ends up holding the outcome of the last address tried, whether the check refused it or
  // its connect failed.
  Error last("dial tcp: no address");
  for (const auto& ep : endpoints) {
    if (opts.check)
      if (auto err = opts.check(ep)) {
        last = *err;
        continue;
      }
    auto sock = std::make_shared<tcp::socket>(ex);
    auto reg = cancelWhenDone(ctx, sock);
    // This is checked before connecting, so an ended context starts no further attempt.
    if (ctx->done()) co_return Error("dial tcp " + endpointText(ep) + ": " + why());
    co_await sock->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    // The registration is dropped before the socket can be moved out.
    reg.reset();
    // Once the context has ended, that is reported even if the connect itself finished.
    if (ctx->done()) co_return Error("dial tcp " + endpointText(ep) + ": " + why());
    if (!ec) co_return std::move(*sock);
    last = Error("dial tcp " + endpointText(ep) + ": connect: " + errorText(ec));
  }
  co_return last;
}

}  // namespace mp::net
