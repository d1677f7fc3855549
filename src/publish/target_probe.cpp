#include "publish/target_probe.hpp"

#include "base/net.hpp"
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

}  // namespace mp::publish
