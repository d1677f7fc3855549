/*
 * Tests the route table that rootHandler wraps: status routes reading the node files, one POST
 * route standing for a subsystem, and the embedded console files as fallback. rootHandler adds
 * security headers, cross-site write refusal and the plain-text 404. Each request goes straight to
 * the handler as a coroutine on the fixture's io_context, with no socket and no Host check, and
 * the tests write files under a temporary directory to drive the status answers.
 */
#include "frame/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "frame/embedded_files.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;

namespace mp::frame {
namespace {

class RoutesTest : public ::testing::Test {
 protected:
  // The fallback receives every request that no route matches, so console file lookup and the 404
  // answer both go through serveConsoleFile.
  RoutesTest() {
    auto router = std::make_shared<Router>();
    addStatusRoutes(*router, app_);
    // A state-changing route of the kind subsystems add.
    router->add("POST /api/test-target", [](Request&, Response& w) -> asio::awaitable<void> {
      writeJSON(w, 200, ErrorBody{"ok"});
      co_return;
    });
    router->fallback(serveConsoleFile);
    handler_ = rootHandler(router);
  }

  // The path is split at its first "?", so "/x?a=1" becomes path "/x" with rawQuery "a=1".
  Response call(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    auto q = path.find('?');
    r.path = path.substr(0, q);
    if (q != std::string::npos) r.rawQuery = path.substr(q + 1);
    r.headers = std::move(headers);
    r.ctx = Context::background();
    Response w;
    auto fut = asio::co_spawn(io_, handler_(r, w), asio::use_future);
    // restart is needed because run() returns once it runs out of work and leaves the context
    // stopped; without it, later calls would never run their coroutine.
    io_.restart();
    io_.run();
    // get rethrows any exception the handler coroutine threw, so a throwing route fails the test
    // instead of leaving an empty response.
    fut.get();
    return w;
  }

  void writeFile(const std::string& path, const std::string& content) {
    // The run directory does not exist until the first write, which is why the first status call
    // finds neither file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
  }

  test::TempDir tmp_;
  asio::io_context io_;
  // app_ uses tmp_.path(), so tmp_ must stay declared before app_ for the directory to exist when
  // the paths are built.
  NodeFiles app_{tmp_.path() + "/run/address.txt", tmp_.path() + "/run/status"};
  HandlerFn handler_;
};

void expectSecurityHeaders(const Response& w) {
  ASSERT_TRUE(w.get("X-Content-Type-Options"));
  EXPECT_EQ(*w.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*w.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(*w.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(*w.get("Content-Security-Policy"),
            "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'");
}

TEST_F(RoutesTest, StatusReadsTheNodeFiles) {
  auto w = call("GET", "/api/status");
  EXPECT_EQ(w.status, 200);
  // Missing files read as empty strings, and "ready" is false while the address is empty.
  EXPECT_EQ(w.body, "{\"address\":\"\",\"network_status\":\"\",\"ready\":false}\n");
  EXPECT_EQ(*w.get("Content-Type"), "application/json");
  EXPECT_EQ(*w.get("Cache-Control"), "no-store");
  expectSecurityHeaders(w);

  writeFile(app_.addressFile, "200:abcd::1\n");
  // A status file holding only white space trims to "", while a non-empty address alone is enough
  // to make ready true.
  writeFile(app_.statusFile, " \n\t ");
  w = call("GET", "/api/status");
  EXPECT_EQ(w.body, "{\"address\":\"200:abcd::1\",\"network_status\":\"\",\"ready\":true}\n");

  writeFile(app_.statusFile, "running <2 peers> & more\n");
  w = call("HEAD", "/api/status");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("running \\u003c2 peers\\u003e \\u0026 more"), std::string::npos);
}

TEST_F(RoutesTest, UnmatchedMethodsAndPathsFallThroughToNotFound) {
  // A path whose route exists only for another method, such as POST /api/status, also falls
  // through to 404 rather than a method error, and "/web/app.js" is not an embedded file name.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/api/peers"}, {"GET", "/api/rules/x/y"}, {"POST", "/api/status"},
           {"GET", "/api/rules/"}, {"GET", "/nothing-here"}, {"GET", "/web/app.js"}}) {
    auto w = call(method, path);
    EXPECT_EQ(w.status, 404) << method << " " << path;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(*w.get("Content-Type"), "text/plain; charset=utf-8");
    expectSecurityHeaders(w);
  }
}

TEST_F(RoutesTest, HealthAnswersPlainOk) {
  auto w = call("GET", "/healthz");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "ok\n");
  EXPECT_EQ(*w.get("Content-Type"), "text/plain; charset=utf-8");
  // Unlike the JSON routes, the health answer carries no Cache-Control header.
  EXPECT_EQ(w.get("Cache-Control"), nullptr);
  expectSecurityHeaders(w);
}

TEST_F(RoutesTest, ConsoleFilesAreServedFromTheBinary) {
  std::string index, js;
  for (const auto& f : embeddedFiles()) {
    if (f.name == "index.html") index = f.content;
    if (f.name == "app.js") js = f.content;
  }
  ASSERT_FALSE(index.empty());
  auto w = call("GET", "/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, index);
  EXPECT_EQ(*w.get("Content-Type"), "text/html; charset=utf-8");
  // Embedded files carry no Last-Modified or ETag, so clients get no validators for conditional
  // requests.
  EXPECT_EQ(w.get("Last-Modified"), nullptr);
  EXPECT_EQ(w.get("ETag"), nullptr);
  expectSecurityHeaders(w);

  w = call("POST", "/app.js");  // any method reads a file
  EXPECT_EQ(w.body, js);
  EXPECT_EQ(*w.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(*call("GET", "/app.css").get("Content-Type"), "text/css; charset=utf-8");

  w = call("GET", "/index.html");
  // "/index.html" is redirected to "./", the directory form that serves the same file.
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(*w.get("Location"), "./");
}

TEST_F(RoutesTest, ByteRanges) {
  std::string index;
  for (const auto& f : embeddedFiles())
    if (f.name == "index.html") index = f.content;
  // An inclusive range: bytes 0 through 4 give five bytes, a 206, and a Content-Range that names
  // the total size.
  auto w = call("GET", "/", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.body, index.substr(0, 5));
  EXPECT_EQ(*w.get("Content-Range"), "bytes 0-4/" + std::to_string(index.size()));
  w = call("GET", "/", {{"Range", "bytes=-3"}});
  EXPECT_EQ(w.body, index.substr(index.size() - 3));
  // A start beyond the file's length cannot be satisfied and gets 416.
  w = call("GET", "/", {{"Range", "bytes=999999-"}});
  EXPECT_EQ(w.status, 416);
}

TEST_F(RoutesTest, CrossSiteWritesAreRefused) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  // A Sec-Fetch-Site header decides on its own: only same-origin and none pass, even when Origin
  // names another host. Without it, Origin must equal the Host header's scheme-less host and port,
  // with host letters compared case-insensitively, and "null" is refused. A request with neither
  // header passes, and GET is never refused.
  const Case cases[] = {
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"PUT", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}}, false},
      {"POST", {{"Sec-Fetch-Site", "none"}}, false},
      {"DELETE", {{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:8080"}}, true},
      {"POST", {{"Origin", "null"}, {"Host", "127.0.0.1:8080"}}, true},
      {"POST", {{"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}}, false},
      // The same host on another port is another origin: another program.
      {"POST", {{"Origin", "http://127.0.0.1:8081"}, {"Host", "127.0.0.1:8080"}}, true},
      {"POST", {{"Origin", "http://127.0.0.1"}, {"Host", "127.0.0.1:8080"}}, true},
      {"POST", {{"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1"}}, true},
      // Host names compare without regard to letter case.
      {"POST", {{"Origin", "http://meshbox.lan:8080"}, {"Host", "MeshBox.LAN:8080"}}, false},
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST", {}, false},  // scripts send neither header
  };
  for (const auto& c : cases) {
    std::string row = c.method;
    // The row text is built only to label a failing expectation.
    for (const auto& [k, v] : c.headers) row += " " + k + ": " + v;
    // GET has no route of that method here: it reaches the route table's
    // not-found answer rather than the refusal.
    auto w = call(c.method, "/api/test-target", c.headers);
    if (c.refused) {
      EXPECT_EQ(w.status, 403) << row;
      EXPECT_EQ(w.body, "{\"error\":\"cross-site request refused\"}\n") << row;
    } else if (c.method == "GET") {
      EXPECT_EQ(w.status, 404) << row;
      EXPECT_EQ(w.body, "404 page not found\n") << row;
    } else {
      EXPECT_EQ(w.status, 200) << row;
      EXPECT_EQ(w.body, "{\"error\":\"ok\"}\n") << row;
    }
    expectSecurityHeaders(w);
  }
}

TEST(WriteJSON, EscapesAndEndsWithLineFeed) {
  Response w;
  writeError(w, 409, std::string("port 80 is already used by \"<web>\""));
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"error\":\"port 80 is already used by \\\"\\u003cweb\\u003e\\\"\"}\n");
}

}  // namespace
}  // namespace mp::frame
