#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace mp::net {

using tcp = boost::asio::ip::tcp;

struct DialOptions {
  std::chrono::nanoseconds timeout{0};  // 0: none beyond the context
  ContextPtr ctx;                       // may be null
  // Looks at every resolved address before it is dialled; an error refuses it.
  std::function<Status(const tcp::endpoint&)> check;
};

// Resolves `host` once and connects to the first address that answers, all
// within the time-out. Error texts read "dial tcp ADDR: connect: connection
// refused", "dial tcp ADDR: i/o timeout", "dial tcp: lookup HOST: no such host".
boost::asio::awaitable<Result<tcp::socket>> dial(std::string host, std::string port, DialOptions opts);

// "host:port" split as the join writes it; brackets around IPv6 removed.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// A decimal port number 0..65535, digits only; nothing for anything else.
std::optional<uint16_t> parsePort(std::string_view text);

struct ListenOptions {
  // IPv6 sockets: accept IPv6 only (true), or IPv4-mapped as well (false).
  bool v6Only = true;
  // SO_REUSEPORT: several sockets of this process listen on one port.
  bool reusePort = false;
};

// A listening socket on `ep` with SO_REUSEADDR, so a restarted listener gets
// its port back while old connections linger in TIME_WAIT. Failures read
// "<what>: bind: address already in use".
Result<std::unique_ptr<tcp::acceptor>> openListener(const boost::asio::any_io_executor& ex, const tcp::endpoint& ep,
                                                    ListenOptions opts, std::string_view what);

}  // namespace mp::net
