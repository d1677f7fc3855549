/*
 * Tests the conversion between Beast messages and the frame's Request and Response types.
 * toRequest keeps the method, headers and body, and splits the target into a decoded path and a
 * raw query. toAnswer sets the status, Content-Length and connection handling from a Response, and
 * copes with HEAD and with statuses that carry no body. closingAnswer builds a response that
 * closes the connection and carries the security headers.
 */
#include "frame/exchange.hpp"

#include <gtest/gtest.h>

namespace mp::frame {
namespace {

namespace http = boost::beast::http;

// Builds an HTTP/1.1 request (version 11) with a fixed Host header.
BeastRequest request(http::verb method, std::string target, std::string body = "") {
  BeastRequest req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:8080");
  req.body() = std::move(body);
  return req;
}

TEST(Exchange, RequestTargetsBecomePathAndQuery) {
  struct Case {
    std::string target, path, rawQuery;
  };
  const Case cases[] = {
      {"/api/rules", "/api/rules", ""},
      {"/api/public-peers?countries=a%2Cb&x", "/api/public-peers", "countries=a%2Cb&x"},
      {"/api/rules/rule%2D1", "/api/rules/rule-1", ""},
      {"http://127.0.0.1:8080/api/status?x=1", "/api/status", "x=1"},
      {"http://127.0.0.1:8080", "/", ""},
      {"*", "/*", ""},
  };
  for (const auto& c : cases) {
    auto req = request(http::verb::get, c.target);
    Request r = toRequest(req);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.rawQuery, c.rawQuery) << c.target;
  }
}

// Header lookup ignores case, as "host" and "SEC-FETCH-SITE" show.
TEST(Exchange, RequestKeepsMethodHeadersAndBody) {
  auto req = request(http::verb::put, "/api/peers", R"({"peers":[]})");
  req.set("Sec-Fetch-Site", "same-origin");
  Request r = toRequest(req);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, R"({"peers":[]})");
  EXPECT_EQ(r.header("host"), "127.0.0.1:8080");
  EXPECT_EQ(r.header("SEC-FETCH-SITE"), "same-origin");
}

// The arguments are HTTP/1.1, not HEAD, and keep-alive. The 14-byte length is the 13 JSON
// characters plus the trailing newline that writeJSON adds.
TEST(Exchange, AnswersCarryLengthBodyAndConnection) {
  Response w;
  writeJSON(w, 201, ErrorBody{"x"});
  Answer a = toAnswer(w, 11, false, true);
  EXPECT_EQ(a.response.result_int(), 201u);
  EXPECT_FALSE(a.headerOnly);
  EXPECT_EQ(a.response.body(), "{\"error\":\"x\"}\n");
  EXPECT_EQ(a.response[http::field::content_length], "14");
  EXPECT_EQ(a.response[http::field::content_type], "application/json");
  EXPECT_TRUE(a.response.keep_alive());

  // The same Response with keep-alive off gets "Connection: close".
  Answer closing = toAnswer(w, 11, false, false);
  EXPECT_EQ(closing.response[http::field::connection], "close");
}

// HEAD gets the GET answer's header, its length included, and no body.
TEST(Exchange, HeadWritesTheHeaderOnly) {
  Response w;
  w.body = "hello";
  Answer a = toAnswer(w, 11, true, true);
  EXPECT_TRUE(a.headerOnly);
  EXPECT_EQ(a.response[http::field::content_length], "5");
  EXPECT_EQ(a.response.body(), "");
}

// For 204, 304 and 101, both the body and Content-Length are dropped even when the Response has a
// body.
TEST(Exchange, NoBodyStatusesCarryNeitherBodyNorLength) {
  for (int status : {204, 304, 101}) {
    Response w;
    w.status = status;
    w.body = "ignored";
    Answer a = toAnswer(w, 11, false, true);
    EXPECT_EQ(a.response.body(), "") << status;
    EXPECT_EQ(a.response.count(http::field::content_length), 0u) << status;
  }
}

// The length of 3 counts "{}" plus the newline.
TEST(Exchange, ClosingAnswersCarryTheSecurityHeaders) {
  auto res = closingAnswer(http::status::payload_too_large, "application/json", "{}\n");
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res[http::field::connection], "close");
  EXPECT_EQ(res["X-Frame-Options"], "DENY");
  EXPECT_EQ(res[http::field::content_length], "3");
}

}  // namespace
}  // namespace mp::frame
