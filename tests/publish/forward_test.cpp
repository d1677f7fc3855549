// Forwarding as its peers see it: half-closes passed on, resets and stops
// closing both sides, accepting that survives running out of descriptors, a
// listener that is gone shown as such, and failed dials counted.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "private_net.hpp"
#include "support/files.hpp"
#include "publish/manager.hpp"
#include "sockets.hpp"

namespace mp::publish {
namespace {

using namespace std::chrono_literals;
using test::kNodeAddr;
using test::kTargetAddr;
using test::kOtherSource;
using test::Sock;

constexpr int kPort = 18180;

// Forwarding state changes on the manager's own threads: poll for it, bounded.
bool eventually(const std::function<bool()>& cond) { return test::eventually(cond, 5s); }

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * seed + i / 4093);
  return s;
}

struct ForwardTest : ::testing::Test {
  void SetUp() override {
    REQUIRE_PRIVATE_NET();
    target = test::listenOn(kTargetAddr, 0);
    ASSERT_TRUE(target);
    rule.ID = "rule-1";
    rule.Name = "web";
    rule.ListenPort = kPort;
    rule.TargetHost = kTargetAddr;
    rule.TargetPort = test::localPort(target);
    rule.Enabled = true;
    m.setAddress(kNodeAddr);
    ASSERT_FALSE(m.start(rule));
  }
  // A client connected through the forwarder, and the target's side of it.
  std::pair<Sock, Sock> connectPair() {
    Sock client = test::connectTo(kNodeAddr, kPort);
    Sock served = test::acceptOne(target);
    return {std::move(client), std::move(served)};
  }
  Manager m{2};
  Sock target;
  Rule rule;
};

// Clients that send their request and shut down their sending side
// (HTTP/1.0-style clients, a file piped in) still get the whole answer.
TEST_F(ForwardTest, HalfClosingClientGetsTheWholeAnswer) {
  int64_t in = 0, out = 0;
  // Around 16 KiB a direction moves from plain reads to splicing.
  for (size_t size : {size_t(100), size_t(16384), size_t(16385), size_t(4) << 20}) {
    SCOPED_TRACE(size);
    auto [client, served] = connectPair();
    ASSERT_TRUE(client && served);
    std::string request = pattern(size, 7), answer = pattern(size, 13);
    std::thread send([&] {
      client.sendAll(request);
      client.shutdownWrite();
    });
    std::string got;
    EXPECT_TRUE(served.readToEnd(&got));  // the half-close arrives as an end of stream
    send.join();
    EXPECT_TRUE(got == request);
    ASSERT_TRUE(served.sendAll(answer));
    served.close();
    std::string reply;
    EXPECT_TRUE(client.readToEnd(&reply));
    EXPECT_EQ(reply.size(), answer.size());
    EXPECT_TRUE(reply == answer);
    in += static_cast<int64_t>(size);
    out += static_cast<int64_t>(size);
  }
  EXPECT_TRUE(eventually([&] {
    auto s = m.status(rule);
    return s.BytesIn == in && s.BytesOut == out;
  }));
  auto st = m.status(rule);
  EXPECT_EQ(st.BytesIn, in);
  EXPECT_EQ(st.BytesOut, out);
  EXPECT_EQ(st.Connections, 4);
}

// A target that greets and then half-closes keeps receiving what the client
// sends afterwards; the client's own end then closes the connection.
TEST_F(ForwardTest, TargetHalfClosingAfterItsGreetingStillReceives) {
  auto [client, served] = connectPair();
  ASSERT_TRUE(client && served);
  ASSERT_TRUE(served.sendAll("220 hello\r\n"));
  ASSERT_TRUE(served.shutdownWrite());
  std::string greeting;
  EXPECT_TRUE(client.readToEnd(&greeting));
  EXPECT_EQ(greeting, "220 hello\r\n");
  std::string later = pattern(1 << 20, 3);
  std::thread send([&] {
    client.sendAll(later);
    client.close();
  });
  std::string got;
  EXPECT_TRUE(served.readToEnd(&got));
  send.join();
  EXPECT_TRUE(got == later);
}

// A reset in the direction still running closes both sides at once, whichever
// side half-closed first.
TEST_F(ForwardTest, ResetAfterAHalfCloseClosesBothSides) {
  for (bool clientHalfCloses : {true, false}) {
    SCOPED_TRACE(clientHalfCloses ? "client half-closes, target resets" : "target half-closes, client resets");
    auto [client, served] = connectPair();
    ASSERT_TRUE(client && served);
    Sock& quiet = clientHalfCloses ? client : served;
    Sock& loud = clientHalfCloses ? served : client;
    ASSERT_TRUE(quiet.shutdownWrite());
    EXPECT_EQ(loud.readN(1), "");  // the half-close has arrived: one direction has ended
    ASSERT_TRUE(loud.sendAll("x"));
    EXPECT_EQ(quiet.readN(1), "x");  // the other still runs
    loud.reset();
    EXPECT_TRUE(quiet.readToEnd());
  }
  // The half-closed side resets: its own direction has ended already, and
  // the other side still learns at once.
  auto [client, served] = connectPair();
  ASSERT_TRUE(client && served);
  ASSERT_TRUE(client.shutdownWrite());
  EXPECT_EQ(served.readN(1), "");
  client.reset();
  EXPECT_TRUE(served.readToEnd());
}

// Stop closes half-closed connections with the rest, at once.
TEST_F(ForwardTest, StopClosesHalfClosedConnections) {
  auto [client1, served1] = connectPair();
  auto [client2, served2] = connectPair();
  ASSERT_TRUE(client1 && served1 && client2 && served2);
  ASSERT_TRUE(client1.shutdownWrite());
  EXPECT_EQ(served1.readN(1), "");
  ASSERT_TRUE(served2.shutdownWrite());
  EXPECT_EQ(client2.readN(1), "");
  auto before = std::chrono::steady_clock::now();
  m.stop(rule.ID);
  EXPECT_TRUE(client1.readToEnd());
  EXPECT_TRUE(served1.readToEnd());
  EXPECT_TRUE(client2.readToEnd());
  EXPECT_TRUE(served2.readToEnd());
  // Nothing waited for a peer: well inside the sockets' 5 s read limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

// A client's bytes that arrive while the forwarder waits for a slow target to
// take the previous ones are passed on once it has, without a further event
// from the client to prompt it: here the client sends nothing after them.
TEST_F(ForwardTest, BytesArrivingWhileAWriteWaitsFollowIt) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(target.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto [client, served] = connectPair();
  ASSERT_TRUE(client && served);
  // Short chunks, each passed on before the next is sent, until one is not:
  // the target has stopped reading and its queues are full, so the forwarder
  // is waiting to write the last one.
  // Below 16 KiB, each is taken by one plain read.
  const std::string chunk = pattern(15000, 5);
  int64_t sent = 0;
  auto passedOn = [&] {
    for (auto end = std::chrono::steady_clock::now() + 100ms; std::chrono::steady_clock::now() < end;) {
      if (m.status(rule).BytesIn == sent) return true;
      std::this_thread::sleep_for(200us);
    }
    return false;
  };
  bool waiting = false;
  while (!waiting && sent < (int64_t(64) << 20)) {
    ASSERT_TRUE(client.sendAll(chunk));
    sent += static_cast<int64_t>(chunk.size());
    waiting = !passedOn();
  }
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(client.sendAll(chunk));  // arrives during that wait
  sent += static_cast<int64_t>(chunk.size());
  std::string got = served.readN(static_cast<size_t>(sent));
  EXPECT_EQ(static_cast<int64_t>(got.size()), sent);
  EXPECT_TRUE(got.size() >= chunk.size() && got.compare(got.size() - chunk.size(), chunk.size(), chunk) == 0);
}

// Descriptors running out makes accept fail for a while; the forwarder waits
// the shortage out and serves the clients that queued meanwhile.
TEST_F(ForwardTest, AcceptingResumesAfterDescriptorsRanOut) {
  Sock client = test::socketFor(kNodeAddr);  // opened while descriptors last
  ASSERT_TRUE(client);
  // Each loop's first look at its listener must be over before the table is
  // filled: accept takes a descriptor number before it finds the queue
  // empty and frees it after, which would leave a hole for the client. A
  // view of the connections runs on every loop after that first look.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, m.connections(rule.ID), boost::asio::detached);
  io.run();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fillers;
  {
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    fillers.push_back(probe);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  }
  auto release = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
  };
  bool connected = test::connectSock(client, kNodeAddr, kPort);  // queued by the kernel
  bool failed = eventually([&] { return m.status(rule).LastError.find("too many open files") != std::string::npos; });
  auto during = m.status(rule);
  release();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(failed) << during.LastError;
  EXPECT_EQ(during.LastError, "accept tcp [" + std::string(kNodeAddr) + "]:" + std::to_string(kPort) +
                                  ": too many open files");
  EXPECT_TRUE(during.Running);

  // Served without restarting the rule: the queued client, then a new one.
  Sock served = test::acceptOne(target);
  ASSERT_TRUE(served);
  ASSERT_TRUE(client.sendAll("queued"));
  EXPECT_EQ(served.readN(6), "queued");
  auto [client2, served2] = connectPair();
  ASSERT_TRUE(client2 && served2);
  ASSERT_TRUE(served2.sendAll("new"));
  EXPECT_EQ(client2.readN(3), "new");
  EXPECT_TRUE(m.status(rule).Running);
}

// The descriptors of this process's listening sockets on `port`.
std::vector<int> listeningSockets(int port) {
  std::vector<int> found;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in6 a{};
    socklen_t alen = sizeof a;
    if (fd > 2 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin6_family == AF_INET6 &&
        ntohs(a.sin6_port) == port)
      found.push_back(fd);
  }
  ::closedir(d);
  return found;
}

// A listener that really is gone says so, and starting the rule again
// listens afresh.
TEST_F(ForwardTest, GoneListenerIsReportedAndAStartListensAgain) {
  auto fds = listeningSockets(kPort);
  ASSERT_FALSE(fds.empty());
  // Shut down, a listening socket refuses every further accept (EINVAL).
  for (int fd : fds) ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_TRUE(eventually([&] { return !m.status(rule).Running; }));
  EXPECT_EQ(m.status(rule).LastError,
            "accept tcp [" + std::string(kNodeAddr) + "]:" + std::to_string(kPort) + ": invalid argument");
  EXPECT_FALSE(test::connectTo(kNodeAddr, kPort));

  ASSERT_FALSE(m.start(rule));
  auto st = m.status(rule);
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.LastError, "");
  auto [client, served] = connectPair();
  ASSERT_TRUE(client && served);
  ASSERT_TRUE(client.sendAll("again"));
  EXPECT_EQ(served.readN(5), "again");
}

TEST_F(ForwardTest, FailedDialsAreCountedAndShownOnlyWhenThereAreAny) {
  std::string fresh = json::encode(m.status(rule));
  EXPECT_EQ(fresh.find("dial_failures"), std::string::npos) << fresh;
  target.close();  // nothing listens on the target port any more
  for (int i = 0; i < 3; ++i) {
    Sock client = test::connectTo(kNodeAddr, kPort);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client.readToEnd());
  }
  ASSERT_TRUE(eventually([&] { return m.status(rule).DialFailures == 3; }));
  auto st = m.status(rule);
  EXPECT_EQ(st.Connections, 3);
  EXPECT_TRUE(st.Running);
  std::string body = json::encode(st);
  // A new member at the end; the existing ones keep their places.
  EXPECT_NE(body.find("\"last_error\":\"dial tcp " + std::string(kTargetAddr)), std::string::npos) << body;
  EXPECT_NE(body.find("\",\"dial_failures\":3}"), std::string::npos) << body;
}

// An allow list decides at accept: a source it names is forwarded, any
// other is closed before a dial, so the target never sees it.
TEST_F(ForwardTest, AllowListForwardsNamedSourcesAndRefusesOthers) {
  m.stop(rule.ID);
  rule.Allow = {std::string(kNodeAddr)};
  ASSERT_FALSE(m.start(rule));

  Sock refused = test::connectFrom(kOtherSource, kNodeAddr, kPort);
  ASSERT_TRUE(refused);
  std::string none;
  EXPECT_TRUE(refused.readToEnd(&none));  // closed at once
  EXPECT_EQ(none, "");

  Sock allowed = test::connectFrom(kNodeAddr, kNodeAddr, kPort);
  ASSERT_TRUE(allowed);
  Sock served = test::acceptOne(target);  // the first the target sees is the allowed one
  ASSERT_TRUE(served);
  ASSERT_TRUE(allowed.sendAll("hello"));
  EXPECT_EQ(served.readN(5), "hello");

  auto st = m.status(rule);
  EXPECT_EQ(st.Refused, 1);
  EXPECT_EQ(st.Connections, 1);
  EXPECT_NE(json::encode(st).find(R"("refused":1)"), std::string::npos);

  // A prefix naming the other source's /64 lets it in too.
  m.stop(rule.ID);
  rule.Allow = {std::string(kNodeAddr), "fd31:232::/64"};
  ASSERT_FALSE(m.start(rule));
  Sock now = test::connectFrom(kOtherSource, kNodeAddr, kPort);
  ASSERT_TRUE(now);
  EXPECT_TRUE(test::acceptOne(target));
  EXPECT_EQ(m.status(rule).Refused, 0);
}

}  // namespace
}  // namespace mp::publish
