#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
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

}  // namespace mp::net
