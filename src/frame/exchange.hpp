#pragma once
// The pure half of the HTTP server: Beast's request becomes ours, our answer
// becomes Beast's. No socket here, so every rule of the translation (targets
// in absolute form, HEAD, answers without a body) is testable on its own.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <string>

#include "frame/http.hpp"

namespace mp::frame {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Method, target, decoded path, raw query, headers in order and the body
// (moved out of `req`). The context is left for the caller to set.
Request toRequest(BeastRequest& req);

struct Answer {
  BeastResponse response;
  // HEAD: the header is written as for GET, with the GET body's length,
  // and the body is not.
  bool headerOnly = false;
};

// Our answer in the request's HTTP version, with a Date header. 1xx, 204 and
// 304 carry no body and no length.
Answer toAnswer(Response w, unsigned version, bool head, bool keepAlive);

// An answer the server gives before any handler runs (malformed or
// oversized requests): security headers and no-store like every other
// answer, and the connection is closed after it.
BeastResponse closingAnswer(boost::beast::http::status status, const char* type, std::string body);

// The Date header's value for `t`: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t);

}  // namespace mp::frame
