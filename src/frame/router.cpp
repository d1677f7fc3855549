/*
 * Matches requests against the route table by method and path segments, and wraps that table in
 * the checks every answer passes through. splitPath turns both patterns and request paths into
 * segment lists. serve tries routes in the order they were added, so the first match wins.
 * rootHandler adds the security headers and then refuses disallowed hosts and cross-site writes
 * with 403 before the table is reached.
 */
#include "frame/routes.hpp"

#include "base/text.hpp"

namespace mp::frame {

namespace {

// Drops the first character and splits the rest at every '/', keeping empty segments: "/" gives
// [""], "/a/" gives ["a",""], so a trailing slash never matches the same route as "/a".
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 1;  // paths start with "/"
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

void Router::add(const std::string& pattern, HandlerFn fn) {
  auto sp = pattern.find(' ');
  // The text before the first space is the method: "GET /api/{id}" stores GET with segments
  // ["api","{id}"].
  routes_.push_back({pattern.substr(0, sp), splitPath(pattern.substr(sp + 1)), std::move(fn)});
}

boost::asio::awaitable<void> Router::serve(Request& r, Response& w) const {
  auto segs = splitPath(r.path);
  for (const auto& route : routes_) {
    if (route.method != r.method && !(route.method == "GET" && r.method == "HEAD")) continue;
    if (route.segments.size() != segs.size()) continue;
    // Built fresh for each route and moved into the request only after every segment matches, so a
    // partial match leaves r.params unchanged.
    std::map<std::string, std::string> params;
    bool ok = true;
    for (size_t i = 0; ok && i < segs.size(); ++i) {
      const auto& p = route.segments[i];
      // "{}" has size 2 and is therefore matched literally.
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) ok = false;
        else params[p.substr(1, p.size() - 2)] = segs[i];
      } else if (p != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    r.params = std::move(params);
    co_await route.fn(r, w);
    co_return;
  }
  // fallback_ must have been set, since calling an empty std::function throws.
  co_await fallback_(r, w);
}

// A page of another site must not drive the API through the operator's
// browser. Browsers say where a request comes from; scripts say nothing and
// pass.
bool isCrossSite(const Request& r) {
  // GET, HEAD and OPTIONS pass unchecked; only the other methods are judged.
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return false;
  std::string site = r.header("Sec-Fetch-Site");
  // When Sec-Fetch-Site is present it decides alone: "same-site" is refused, and only
  // "same-origin" and "none" pass.
  if (!site.empty()) return site != "same-origin" && site != "none";
  std::string origin = r.header("Origin");
  if (origin.empty()) return false;
  auto scheme = origin.find("://");
  std::string host = scheme == std::string::npos ? std::string() : origin.substr(scheme + 3);
  if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
  return !text::equalFoldASCII(host, r.header("Host"));
}

void addSecurityHeaders(Response& w) {
  w.set("X-Content-Type-Options", "nosniff");
  w.set("X-Frame-Options", "DENY");
  w.set("Referrer-Policy", "no-referrer");
  w.set("Content-Security-Policy",
        "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'");
}

HandlerFn rootHandler(std::shared_ptr<const Router> router, HostCheck hosts) {
  return [router = std::move(router), hosts = std::move(hosts)](Request& r,
                                                                Response& w) -> boost::asio::awaitable<void> {
    // Set before the checks, so the 403 answers carry the headers too.
    addSecurityHeaders(w);
    if (!hosts.allows(r.header("Host"))) {
      writeError(w, 403, "host " + text::quote(r.header("Host")) + " is not allowed; add it with -allowed-hosts");
      co_return;
    }
    if (isCrossSite(r)) {
      writeError(w, 403, "cross-site request refused");
      co_return;
    }
    co_await router->serve(r, w);
  };
}

}  // namespace mp::frame
