#pragma once
// The management HTTP server: accepts connections, runs one session
// coroutine per connection, shuts down gracefully.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "frame/routes.hpp"

namespace mp::frame {

// Open connections beyond which new ones are closed at once: what the
// descriptor limit leaves after forwarding and children, at most 4096.
size_t defaultConnectionLimit();

struct ServerLimits {
  // Open connections beyond which new ones are closed at once.
  size_t maxConnections = defaultConnectionLimit();
  // Headers and body of one request; a client that trickles slower than
  // this loses the connection.
  std::chrono::milliseconds requestTimeout{30000};
  // Body bytes all connections together may hold at once.
  size_t bodyBudget = 16 * 1024 * 1024;
};

class Server {
 public:
  Server(boost::asio::io_context& io, HandlerFn handler, ServerLimits limits = {});
  ~Server();

  // Opens the listener for "host:port" (empty host: every interface, IPv4
  // and IPv6). Failure texts read "listen tcp ADDR: bind: address already in use".
  Status listen(const std::string& address);
  // The port actually bound (useful with port 0).
  int port() const;
  // Accepts until shutdown; returns once the listener is closed.
  boost::asio::awaitable<void> serve();
  // Closes the listener at once and idle connections; requests in flight may
  // finish within `grace`, after which every connection is closed.
  void shutdown(std::chrono::milliseconds grace);
  // Waits until no connection is left or `limit` has passed.
  void waitDrained(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// True for addresses in the mesh range 200::/7.
bool isMeshAddress(const boost::asio::ip::address& a);

}  // namespace mp::frame
