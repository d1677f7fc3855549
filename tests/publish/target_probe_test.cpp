/*
 * Tests the reachability probes and their millisecond conversion against real sockets on the test
 * network. The probe and probeUDP helpers run a single probe coroutine on a fresh io_context until
 * it finishes and return its result. TCP tests cover a reachable target, a refused port and a name
 * that does not resolve. The UDP test covers a silent listener, one that answers and a closed
 * port. Both protocols are checked against the dial guard, which refuses loopback and this host's
 * own address on the management port.
 */
#include "publish/target_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "private_net.hpp"
#include "publish/rule.hpp"
#include "sockets.hpp"

namespace mp::publish {
namespace {

using namespace std::chrono_literals;

// ioc.run() returns only once the single coroutine has finished, so out is filled by the time it
// is read. managementPort defaults to 8080, which none of the targets here use.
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
  // 1234567 ns is 1234 whole µs, which gives 1.234; 999 ns is 0 µs; 2 s is 2,000,000 µs, which
  // gives 2000.0.
  EXPECT_EQ(durationMS(1234567ns), 1.234);
  EXPECT_EQ(durationMS(999ns), 0.0);
  EXPECT_EQ(durationMS(2s), 2000.0);
}

TEST(TestTCP, ReachableTargetGivesItsLatency) {
  REQUIRE_PRIVATE_NET();
  // The listener never calls accept; the kernel completes the handshake into the backlog, which is
  // enough for the probe to connect.
  auto target = test::listenOn(test::kTargetAddr, 0);
  auto r = probe(test::kTargetAddr, test::localPort(target));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GE(*r, 0.0);
}

TEST(TestTCP, FailuresCarryTheDialText) {
  REQUIRE_PRIVATE_NET();
  auto target = test::listenOn(test::kTargetAddr, 0);
  int port = test::localPort(target);
  // With the port freed and nothing listening on it, a connect there is refused.
  target.close();
  auto refused = probe(test::kTargetAddr, port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "dial tcp " + std::string(test::kTargetAddr) + ":" + std::to_string(port) + ": connect: connection refused");
  // .invalid is a reserved top-level domain that never resolves, so the lookup error text is
  // expected.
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
  // A listener really exists on loopback, so each failure must come from the guard and not from a
  // refused connection.
  for (const char* host : {"127.0.0.1", "localhost", "127.1", "::ffff:127.0.0.1"}) {
    auto r = probe(host, port);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().message, kLoopbackBlocked) << host;
  }
  auto own = test::listenOn(test::kTargetAddr, 0);
  int ownPort = test::localPort(own);
  // The target's own port is passed as the management port: reaching this host there is refused
  // with the loopback message.
  auto mgmt = probe(test::kTargetAddr, ownPort, ownPort);
  ASSERT_FALSE(mgmt);
  EXPECT_EQ(mgmt.error().message, kLoopbackBlocked);
  // The same check on the node's IPv6 address.
  auto node = test::listenOn(test::kNodeAddr, ownPort);
  auto mgmt6 = probe(test::kNodeAddr, ownPort, ownPort);
  ASSERT_FALSE(mgmt6);
  EXPECT_EQ(mgmt6.error().message, kLoopbackBlocked);
  // With a different management port, the same target passes.
  EXPECT_TRUE(probe(test::kTargetAddr, ownPort, ownPort + 1));
}

Result<UDPProbe> probeUDP(std::string host, int port, std::chrono::milliseconds timeout, int managementPort = 8080) {
  boost::asio::io_context ioc;
  std::optional<Result<UDPProbe>> out;
  auto run = [&]() -> boost::asio::awaitable<void> {
    out.emplace(co_await testUDP(host, port, timeout, Context::background(), managementPort));
  };
  boost::asio::co_spawn(ioc, run, boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

// A UDP socket on the target address; port 0 picks one.
struct UDPTarget {
  // Binds port 0 on the target address, then reads back the port the kernel chose.
  UDPTarget() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, test::kTargetAddr, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UDPTarget() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  int port = 0;
};

// A closed port refuses at once; a silent listener is reachable as far as UDP
// can tell, after the whole time-out; one that answers is confirmed.
TEST(TestUDP, RefusalSilenceAndAnswer) {
  REQUIRE_PRIVATE_NET();
  UDPTarget silent;
  auto start = std::chrono::steady_clock::now();
  // A listener that never answers still succeeds, but only after the full 300 ms, and with
  // answered false.
  auto quiet = probeUDP(test::kTargetAddr, silent.port, 300ms);
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_FALSE(quiet->answered);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The empty datagram arrived as it was sent.
  char buf[16];
  // The probe sends an empty datagram, which recv returns here as a zero-length read.
  EXPECT_EQ(::recv(silent.fd, buf, sizeof buf, MSG_DONTWAIT), 0);

  // Waits for the next probe's empty datagram and answers its source, so the probe sees a reply.
  std::thread answer([&] {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(silent.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) == 0)
      ::sendto(silent.fd, "hi", 2, 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  auto answered = probeUDP(test::kTargetAddr, silent.port, 5s);
  // Joined after the probe, since the thread stays blocked in recvfrom until the probe's datagram
  // arrives.
  answer.join();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_TRUE(answered->answered);

  int port = silent.port;
  // With the socket closed, the kernel answers the next datagram with port unreachable, which the
  // probe reads as connection refused.
  silent.close();
  start = std::chrono::steady_clock::now();
  auto refused = probeUDP(test::kTargetAddr, port, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "dial udp " + std::string(test::kTargetAddr) + ":" + std::to_string(port) + ": read: connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the refusal, not the time-out

  // The same guard as TCP: loopback, and this host on the management port.
  auto loop = probeUDP("localhost", 53, 300ms);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, kLoopbackBlocked);
  // The closed port is also passed as the management port, so the guard refuses before any
  // datagram is sent.
  auto mgmt = probeUDP(test::kTargetAddr, port, 300ms, port);
  ASSERT_FALSE(mgmt);
  EXPECT_EQ(mgmt.error().message, kLoopbackBlocked);
}

}  // namespace
}  // namespace mp::publish
