#include "publish/target_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "private_net.hpp"
#include "publish/rule.hpp"
#include "sockets.hpp"

namespace mp::publish {
namespace {

using namespace std::chrono_literals;

Result<double> probe(std::string host, int port, int managementPort = 8080) {
  boost::asio::io_context ioc;
  std::optional<Result<double>> out;
  auto run = [&]() -> boost::asio::awaitable<void> {
    out.emplace(co_await testTCP(host, port, 5s, Context::background(), managementPort));
  };
  boost::asio::co_spawn(ioc, run, boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

TEST(DurationMS, WholeMicrosecondsOverAThousand) {
  EXPECT_EQ(durationMS(1234567ns), 1.234);
  EXPECT_EQ(durationMS(999ns), 0.0);
  EXPECT_EQ(durationMS(2s), 2000.0);
}

TEST(TestTCP, ReachableTargetGivesItsLatency) {
  REQUIRE_PRIVATE_NET();
  auto target = test::listenOn(test::kTargetAddr, 0);
  auto r = probe(test::kTargetAddr, test::localPort(target));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GE(*r, 0.0);
}

TEST(TestTCP, FailuresCarryTheDialText) {
  REQUIRE_PRIVATE_NET();
  auto target = test::listenOn(test::kTargetAddr, 0);
  int port = test::localPort(target);
  target.close();
  auto refused = probe(test::kTargetAddr, port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "dial tcp " + std::string(test::kTargetAddr) + ":" + std::to_string(port) + ": connect: connection refused");
  auto unknown = probe("no-such-host.invalid", 80);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message.rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u);
}

// What the text check cannot see is caught after resolution: names that
// resolve to loopback, and this host's own address on the management port.
TEST(TestTCP, DialGuardRefusesLoopbackAndThisHostsManagementPort) {
  REQUIRE_PRIVATE_NET();
  auto onLoopback = test::listenOn("127.0.0.1", 0);
  int port = test::localPort(onLoopback);
  for (const char* host : {"127.0.0.1", "localhost", "127.1", "::ffff:127.0.0.1"}) {
    auto r = probe(host, port);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().message, kLoopbackBlocked) << host;
  }
  auto own = test::listenOn(test::kTargetAddr, 0);
  int ownPort = test::localPort(own);
  auto mgmt = probe(test::kTargetAddr, ownPort, ownPort);
  ASSERT_FALSE(mgmt);
  EXPECT_EQ(mgmt.error().message, kLoopbackBlocked);
  auto node = test::listenOn(test::kNodeAddr, ownPort);
  auto mgmt6 = probe(test::kNodeAddr, ownPort, ownPort);
  ASSERT_FALSE(mgmt6);
  EXPECT_EQ(mgmt6.error().message, kLoopbackBlocked);
  EXPECT_TRUE(probe(test::kTargetAddr, ownPort, ownPort + 1));
}

}  // namespace
}  // namespace mp::publish
