#pragma once
// The route table and what every answer goes through. Subsystems add their
// own routes; start-up assembles the table and hands its root to the server.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "frame/host_check.hpp"
#include "frame/http.hpp"

namespace mp::frame {

using HandlerFn = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

// Patterns are "METHOD /path" with "{name}" standing for one non-empty
// segment; GET patterns answer HEAD too; anything unmatched goes to the
// fallback, so no request is ever answered 405.
class Router {
 public:
  void add(const std::string& pattern, HandlerFn fn);
  // A handler that is a member function of a subsystem object; the object
  // must outlive the router.
  template <class T>
  void add(const std::string& pattern, T& owner, boost::asio::awaitable<void> (T::*method)(Request&, Response&)) {
    add(pattern, [&owner, method](Request& r, Response& w) { return (owner.*method)(r, w); });
  }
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

// The root handler: security headers, the host check and the cross-site
// refusal around the route table.
HandlerFn rootHandler(std::shared_ptr<const Router> router, HostCheck hosts = HostCheck::any());

// The node launcher's end, when it ended while the service runs.
class LauncherExit {
 public:
  void record(std::string text);
  // The text, when the launcher ended after `notBefore`, else nothing.
  std::optional<std::string> since(std::chrono::system_clock::time_point notBefore) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> exit_;
};

// Where the node launcher reports on the node.
struct NodeFiles {
  std::string addressFile;  // the node's mesh address, once it has one
  std::string statusFile;   // a line on the node's state
  // Shown as network_status when the status file says nothing newer.
  std::shared_ptr<const LauncherExit> launcherExit;
};

// GET /api/status and GET /healthz.
void addStatusRoutes(Router& router, NodeFiles files);

// Console files compiled into the binary, served as if web/ were the root.
boost::asio::awaitable<void> serveConsoleFile(Request& r, Response& w);
boost::asio::awaitable<void> serveHealth(Request& r, Response& w);

}  // namespace mp::frame
