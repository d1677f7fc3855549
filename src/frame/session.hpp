#pragma once
// One management connection: reads requests one after another under the
// server's limits, answers malformed and oversized ones itself, and hands
// the rest to the route table. Internal to the server.
#include <atomic>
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

struct SessionSettings {
  const HandlerFn* handler;
  ContextPtr serverCtx;  // parent of every request's context
  // True once the server shuts down: no further request is read, and the
  // answer in progress closes the connection.
  std::function<bool()> shuttingDown;
};

// Runs on the connection's strand until the client or the server ends it.
boost::asio::awaitable<void> runSession(std::shared_ptr<Connection> c, SessionSettings s);

}  // namespace mp::frame
