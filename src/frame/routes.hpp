#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "frame/app.hpp"
#include "frame/http.hpp"

namespace mp::frame {

using HandlerFn = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

// Patterns are "METHOD /path" with "{name}" standing for one non-empty
// segment; GET patterns answer HEAD too; anything unmatched goes to the
// fallback, so no request is ever answered 405.
class Router {
 public:
  void add(const std::string& pattern, HandlerFn fn);
  void fallback(HandlerFn fn) { fallback_ = std::move(fn); }
  boost::asio::awaitable<void> serve(Request& r, Response& w) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    HandlerFn fn;
  };
  std::vector<Route> routes_;
  HandlerFn fallback_;
};

// True for a state-changing request that a browser sent from another site.
bool isCrossSite(const Request& r);

// The security headers every answer carries.
void addSecurityHeaders(Response& w);

// The root handler: security headers around the route table.
HandlerFn routes(App& app);

// Console files compiled into the binary, served as if web/ were the root.
boost::asio::awaitable<void> serveConsoleFile(Request& r, Response& w);
boost::asio::awaitable<void> serveHealth(Request& r, Response& w);

}  // namespace mp::frame
