/*
 * Translates between Beast's message types and the server's own Request and Response. It also
 * builds the closing answers and the Date values used on every reply.
 */
#include "frame/exchange.hpp"

#include "frame/routes.hpp"
#include "frame/url_escape.hpp"

namespace http = boost::beast::http;

namespace mp::frame {

Request toRequest(BeastRequest& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string_view target = r.target;
  // An absolute-form target ("http://host/path") names the path after the host.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  // The path is percent-decoded with '+' kept literal, while the query stays raw for
  // Request::query to decode.
  r.path = unescapeURL(target.substr(0, q), false);
  if (r.path.empty() || r.path.front() != '/') r.path = "/" + r.path;
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req.body());
  return r;
}

Answer toAnswer(Response w, unsigned version, bool head, bool keepAlive) {
  Answer a;
  a.response = BeastResponse{static_cast<http::status>(w.status), version};
  auto& res = a.response;
  for (const auto& [k, v] : w.headers) res.set(k, v);
  res.set(http::field::date, httpDate(std::time(nullptr)));
  // Status 204, 304 and every 1xx drop the body and get no Content-Length.
  bool noBody = w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
  if (noBody) {
    w.body.clear();
  } else {
    res.content_length(w.body.size());
  }
  // For HEAD, the length set above still describes the body a GET would have carried, but the body
  // itself is left out.
  if (!head) res.body() = std::move(w.body);
  res.keep_alive(keepAlive);
  a.headerOnly = head;
  return a;
}

BeastResponse closingAnswer(http::status status, const char* type, std::string body) {
  Response w;
  addSecurityHeaders(w);
  // The version is always HTTP/1.1 (11), and prepare_payload below sets the Content-Length from
  // the body.
  BeastResponse res{status, 11};
  for (const auto& [k, v] : w.headers) res.set(k, v);
  res.set(http::field::date, httpDate(std::time(nullptr)));
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace mp::frame
