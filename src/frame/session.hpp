#pragma once
// One management connection: reads requests one after another under the
// server's limits, answers malformed and oversized ones itself, and hands
// the rest to the route table. Internal to the server.
#include <atomic>
#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <functional>
#include <memory>

#include "base/cancel.hpp"
#include "frame/routes.hpp"

namespace mp::frame {

struct Connection : std::enable_shared_from_this<Connection> {
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::beast::tcp_stream stream;
  // Waiting for the next request's first byte: shutdown may close it at once.
  bool idle = true;  // touched on the strand only

  Connection(boost::asio::strand<boost::asio::any_io_executor> s, boost::asio::ip::tcp::socket sock)
      : strand(s), stream(std::move(sock)) {}
  // Closes the socket on the connection's strand.
  void close();
};

// Body bytes all connections together may hold: a flood of large or
// trickling bodies is refused before it can take the machine's memory.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  bool take(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

struct SessionSettings {
  const HandlerFn* handler;
  ContextPtr serverCtx;  // parent of every request's context
  // True once the server shuts down: no further request is read, and the
  // answer in progress closes the connection.
  std::function<bool()> shuttingDown;
  // Headers and body of one request together.
  std::chrono::milliseconds requestTimeout;
  std::shared_ptr<BodyBudget> bodies;
};

// Runs on the connection's strand until the client or the server ends it.
boost::asio::awaitable<void> runSession(std::shared_ptr<Connection> c, SessionSettings s);

}  // namespace mp::frame
