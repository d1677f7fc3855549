// The server on a loopback port with small limits: what a flood of
// connections and a trickling client get.
#include "frame/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "support/http_client.hpp"

namespace mp::frame {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ServerLimitsTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    auto router = std::make_shared<Router>();
    router->add("GET /healthz", serveHealth);
    router->add("PUT /echo-size", [](Request& r, Response& w) -> asio::awaitable<void> {
      w.body = std::to_string(r.body.size());
      co_return;
    });
    server_ = std::make_unique<Server>(io_, rootHandler(router), limits);
    ASSERT_FALSE(server_->listen("127.0.0.1:0"));
    port_ = server_->port();
    asio::co_spawn(io_, server_->serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerLimitsTest() override {
    if (server_) server_->shutdown(0ms);
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // True when the server closes `fd` within `limit` without a byte.
  static bool closedWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char b;
    return ::recv(fd, &b, 1, 0) <= 0;
  }

  // One request on a kept-alive connection, read up to its body "ok\n".
  static bool answeredKeepingAlive(int fd) {
    std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nok\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ServerLimitsTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  start({.maxConnections = 3, .requestTimeout = 30s});
  // Three clients that were each answered once and keep their connection.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(test::connectTo("127.0.0.1", port_));
    ASSERT_TRUE(answeredKeepingAlive(held.back()));
  }
  int extra = test::connectTo("127.0.0.1", port_);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closedWithin(extra, 2000ms));
  ::close(extra);

  // A slot that frees up serves the next client.
  ::close(held.back());
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = test::request("127.0.0.1", port_, "GET", "/healthz").status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  for (int fd : held) ::close(fd);
}

TEST_F(ServerLimitsTest, ATricklingRequestLosesItsConnection) {
  start({.maxConnections = 16, .requestTimeout = 1s});
  int fd = test::connectTo("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  std::string head = "PUT /echo-size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nab";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  EXPECT_TRUE(closedWithin(fd, 3000ms));
  ::close(fd);
}

// Only what an endpoint can read is kept of a body.
TEST_F(ServerLimitsTest, BodiesAreKeptUpToTheLargestEndpointLimit) {
  start({});
  std::string body(kMaxBodyRead + 1000, 'x');
  auto r = test::request("127.0.0.1", port_, "PUT", "/echo-size", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(kMaxBodyRead));
}

// Bodies held across all connections have one budget: what would pass it
// is refused, and what a refused or finished request held is given back.
TEST_F(ServerLimitsTest, BodiesBeyondTheBudgetAreRefused) {
  start({.maxConnections = 16, .requestTimeout = 30s, .bodyBudget = 16 * 1024});
  auto refused = test::request("127.0.0.1", port_, "PUT", "/echo-size", std::string(60000, 'y'));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"too many request bodies in progress\"}\n");
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");
  for (int i = 0; i < 3; ++i) {
    auto served = test::request("127.0.0.1", port_, "PUT", "/echo-size", std::string(10000, 'y'));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "10000");
  }
}

}  // namespace
}  // namespace mp::frame
