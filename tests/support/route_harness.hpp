#pragma once
// Serves requests through a subsystem's routes without a server: the routes
// on a Router behind the root handler, run on the caller's loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>

#include "base/cancel.hpp"
#include "frame/routes.hpp"

namespace mp::test {

// A request as the server hands it to the routes: path and query split.
inline std::shared_ptr<frame::Request> makeRequest(std::string method, const std::string& target, std::string body,
                                                   ContextPtr ctx) {
  auto r = std::make_shared<frame::Request>();
  r->method = std::move(method);
  r->target = target;
  auto q = target.find('?');
  r->path = target.substr(0, q);
  if (q != std::string::npos) r->rawQuery = target.substr(q + 1);
  r->body = std::move(body);
  r->ctx = std::move(ctx);
  return r;
}

// Starts the request on `ex`; the future completes with its answer.
inline std::future<frame::Response> serveOn(const boost::asio::any_io_executor& ex, frame::HandlerFn handler,
                                            std::shared_ptr<frame::Request> r) {
  return boost::asio::co_spawn(
      ex,
      [handler = std::move(handler), r]() -> boost::asio::awaitable<frame::Response> {
        frame::Response w;
        co_await handler(*r, w);
        co_return w;
      },
      boost::asio::use_future);
}

}  // namespace mp::test
