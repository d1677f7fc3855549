#include "publish/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "private_net.hpp"
#include "publish/loopback_guard.hpp"
#include "sockets.hpp"
#include "support/files.hpp"

namespace mp::publish {
namespace {

using namespace std::chrono_literals;
using test::kNodeAddr;
using test::kOtherSource;
using test::kTargetAddr;
using test::Sock;

// Forwarding state changes on the manager's own threads: poll for it, bounded.
bool eventually(const std::function<bool()>& cond) { return test::eventually(cond, 5s); }

Rule ruleFor(std::string id, int64_t listenPort, int targetPort, std::string name = "web") {
  Rule r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.ListenPort = listenPort;
  r.TargetHost = kTargetAddr;
  r.TargetPort = targetPort;
  r.Enabled = true;
  return r;
}

struct ManagerTest : ::testing::Test {
  void SetUp() override {
    REQUIRE_PRIVATE_NET();
    target = test::listenOn(kTargetAddr, 0);
    ASSERT_TRUE(target);
    targetPort = test::localPort(target);
    m.setAddress(std::string(" ") + kNodeAddr + "\n");
  }
  Manager m{2};
  Sock target;
  int targetPort = 0;
};

TEST(ManagerNoAddress, StartFailsUntilTheAddressIsKnown) {
  Manager m(1);
  Rule r = ruleFor("rule-1", 18080, 80);
  auto err = m.start(r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Yggdrasil address is not ready");
  // Validation comes first, before the address.
  r.Name = "";
  EXPECT_EQ(m.start(r)->message, "name is required");
  auto st = m.status(ruleFor("rule-1", 18080, 80));
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(json::encode(st).find("last_error"), std::string::npos);
}

TEST_F(ManagerTest, ForwardsBothWaysAndCounts) {
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort)));
  Sock client = test::connectTo(kNodeAddr, 18080);  // the trimmed address, in brackets
  ASSERT_TRUE(client);
  Sock served = test::acceptOne(target);
  ASSERT_TRUE(served);
  ASSERT_TRUE(client.sendAll("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(served.readN(18), "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(served.sendAll("HTTP/1.0 200 OK\r\n\r\nhello"));
  EXPECT_EQ(client.readN(24), "HTTP/1.0 200 OK\r\n\r\nhello");
  // A count lands just after its write, so the peer may read first.
  Rule r = ruleFor("rule-1", 18080, targetPort);
  EXPECT_TRUE(eventually([&] { return m.status(r).BytesOut == 24; }));
  auto st = m.status(r);
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Connections, 1);
  EXPECT_EQ(st.BytesIn, 18);
  EXPECT_EQ(st.BytesOut, 24);
  EXPECT_EQ(st.LastError, "");
}

// Enough to fill socket buffers and pipes both ways at once, so both
// directions have to wait for the other side to drain.
TEST_F(ManagerTest, LargeTransfersBothWaysArriveWhole) {
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort)));
  Sock client = test::connectTo(kNodeAddr, 18080);
  Sock served = test::acceptOne(target);
  ASSERT_TRUE(client && served);
  std::string up(8 << 20, '\0'), down(6 << 20, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7 + i / 65536);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + 1);
  std::string gotUp, gotDown;
  std::thread a([&] { client.sendAll(up); });
  std::thread b([&] { served.sendAll(down); });
  std::thread c([&] { gotUp = served.readN(up.size()); });
  gotDown = client.readN(down.size());
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
  Rule r = ruleFor("rule-1", 18080, targetPort);
  EXPECT_TRUE(eventually([&] {
    auto s = m.status(r);
    return s.BytesIn == static_cast<int64_t>(up.size()) && s.BytesOut == static_cast<int64_t>(down.size());
  }));
  auto st = m.status(r);
  EXPECT_EQ(st.BytesIn, static_cast<int64_t>(up.size()));
  EXPECT_EQ(st.BytesOut, static_cast<int64_t>(down.size()));
}

TEST_F(ManagerTest, EitherSideClosingClosesTheOther) {
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort)));
  {
    Sock client = test::connectTo(kNodeAddr, 18080);
    Sock served = test::acceptOne(target);
    ASSERT_TRUE(client && served);
    client.close();
    EXPECT_TRUE(served.readToEnd());
  }
  {
    Sock client = test::connectTo(kNodeAddr, 18080);
    Sock served = test::acceptOne(target);
    ASSERT_TRUE(client && served);
    served.close();
    EXPECT_TRUE(client.readToEnd());
  }
  {
    // A client that vanishes mid-transfer frees the target side at once.
    Sock client = test::connectTo(kNodeAddr, 18080);
    Sock served = test::acceptOne(target);
    ASSERT_TRUE(client && served);
    std::thread flood([&] { served.sendAll(std::string(32 << 20, 'x')); });
    client.readN(1000);
    client.reset();
    EXPECT_TRUE(served.readToEnd());
    flood.join();
  }
}

TEST_F(ManagerTest, RefusedDialIsRecordedAndClosesTheClient) {
  target.close();  // nothing listens on the target port any more
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort)));
  Sock client = test::connectTo(kNodeAddr, 18080);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client.readToEnd());
  Rule r = ruleFor("rule-1", 18080, targetPort);
  ASSERT_TRUE(eventually([&] { return !m.status(r).LastError.empty(); }));
  auto st = m.status(r);
  EXPECT_TRUE(st.Running);  // a failed dial never ends the forwarder
  EXPECT_EQ(st.Connections, 1);
  EXPECT_EQ(st.LastError, "dial tcp " + std::string(kTargetAddr) + ":" + std::to_string(targetPort) +
                              ": connect: connection refused");
  // The next client still gets through to a target that is back.
  Sock again = test::listenOn(kTargetAddr, targetPort);
  ASSERT_TRUE(again);
  Sock client2 = test::connectTo(kNodeAddr, 18080);
  Sock served = test::acceptOne(again);
  ASSERT_TRUE(served);
  EXPECT_EQ(m.status(r).Connections, 2);
  EXPECT_FALSE(m.status(r).LastError.empty());  // later successes do not clear it
}

TEST_F(ManagerTest, StopClosesLiveConnectionsWithoutAnError) {
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort)));
  Sock client1 = test::connectTo(kNodeAddr, 18080);
  Sock served1 = test::acceptOne(target);
  Sock client2 = test::connectTo(kNodeAddr, 18080);
  Sock served2 = test::acceptOne(target);
  ASSERT_TRUE(client1 && served1 && client2 && served2);
  ASSERT_TRUE(client1.sendAll("ping"));
  EXPECT_EQ(served1.readN(4), "ping");

  m.stop("rule-1");
  EXPECT_TRUE(client1.readToEnd());
  EXPECT_TRUE(client2.readToEnd());
  EXPECT_TRUE(served1.readToEnd());
  EXPECT_TRUE(served2.readToEnd());
  auto st = m.status(ruleFor("rule-1", 18080, targetPort));
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Connections, 0);
  EXPECT_EQ(st.LastError, "");
  EXPECT_FALSE(test::connectTo(kNodeAddr, 18080));  // the listener is gone
  m.stop("rule-1");                                  // a second stop is harmless
  m.stop("rule-never");

  // The port is free at once, and counters begin again at zero.
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort)));
  auto again = m.status(ruleFor("rule-1", 18080, targetPort));
  EXPECT_TRUE(again.Running);
  EXPECT_EQ(again.Connections, 0);
  EXPECT_EQ(again.BytesIn, 0);
}

TEST_F(ManagerTest, StartingARunningRuleKeepsTheOldForwarder) {
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort)));
  {
    Sock client = test::connectTo(kNodeAddr, 18080);
    Sock served = test::acceptOne(target);
    ASSERT_TRUE(client.sendAll("abc"));
    EXPECT_EQ(served.readN(3), "abc");
  }
  EXPECT_TRUE(eventually([&] { return m.status(ruleFor("rule-1", 18080, targetPort)).BytesIn == 3; }));
  Rule changed = ruleFor("rule-1", 18081, 1, "renamed");
  EXPECT_FALSE(m.start(changed));
  auto st = m.status(changed);
  EXPECT_EQ(st.Name, "renamed");  // the status shows the rule as passed in...
  EXPECT_EQ(st.Connections, 1);   // ...with the old forwarder's counters
  EXPECT_EQ(st.BytesIn, 3);
  EXPECT_TRUE(test::connectTo(kNodeAddr, 18080));
  EXPECT_FALSE(test::connectTo(kNodeAddr, 18081));
}

TEST_F(ManagerTest, PortHeldByAnotherRuleIsRefusedByName) {
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort, "web \"main\"")));
  auto err = m.start(ruleFor("rule-2", 18080, targetPort, "other"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "port 18080 is already used by \"web \\\"main\\\"\"");
  EXPECT_FALSE(m.status(ruleFor("rule-2", 18080, targetPort)).Running);
}

TEST_F(ManagerTest, ListenFailureIsReturnedAsItCame) {
  Sock squatter = test::listenOn(kNodeAddr, 18090);
  ASSERT_TRUE(squatter);
  auto err = m.start(ruleFor("rule-1", 18090, targetPort));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "listen tcp6 [" + std::string(kNodeAddr) + "]:18090: bind: address already in use");
  EXPECT_FALSE(m.status(ruleFor("rule-1", 18090, targetPort)).Running);

  m.setAddress("fd31:231::99");  // not on any interface
  err = m.start(ruleFor("rule-2", 18091, targetPort));
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("cannot assign requested address"), std::string::npos) << err->message;
}

TEST_F(ManagerTest, ListensOnIPv6Only) {
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort)));
  m.setAddress("::");  // a wildcard would accept IPv4 too, were it not IPv6-only
  ASSERT_FALSE(m.start(ruleFor("rule-2", 18082, targetPort, "any")));
  EXPECT_TRUE(test::connectTo("::1", 18082));
  EXPECT_FALSE(test::connectTo("127.0.0.1", 18082));
}

// The management API must never end up on the mesh: a target that is this
// host on the management port is refused when dialled.
TEST_F(ManagerTest, DialGuardRefusesThisHostOnTheManagementPort) {
  m.setManagementPort(targetPort);
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort)));
  Sock client = test::connectTo(kNodeAddr, 18080);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client.readToEnd());
  Rule r = ruleFor("rule-1", 18080, targetPort);
  ASSERT_TRUE(eventually([&] { return !m.status(r).LastError.empty(); }));
  EXPECT_EQ(m.status(r).LastError, kLoopbackBlocked);
  // Checked before connecting, so nothing can be waiting to be accepted.
  EXPECT_FALSE(test::acceptOne(target, 0));
}

// A target this host owns through a local route rather than an interface
// address: only the routing table knows it is this host.
TEST_F(ManagerTest, DialGuardRefusesAnAddressOfALocalRoute) {
  // Inside the private namespace; "replace" keeps a second run harmless.
  ASSERT_EQ(std::system("ip route replace local 10.232.0.0/24 dev lo"), 0);
  const std::string localRouted = "10.232.0.9";
  Sock routed = test::listenOn(localRouted, 0);  // a local route can be listened on like an interface address
  ASSERT_TRUE(routed);
  int port = test::localPort(routed);
  auto endpoint = [](const std::string& a, int p) {
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(a), static_cast<unsigned short>(p));
  };
  struct Case {
    std::string address;
    int managementPort;
    bool refused;
  };
  const Case cases[] = {
      {localRouted, port, true},        // this host on the management port
      {"10.232.0.200", port, true},     // any address of the routed range
      {localRouted, port + 1, false},   // this host, another port
      {kTargetAddr, port, true},        // an interface address, for comparison
      {"10.233.0.1", port, false},      // not this host: only the management port is special
  };
  for (const auto& c : cases) {
    auto err = checkDialTarget(endpoint(c.address, port), c.managementPort);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.address << " with management port " << c.managementPort;
    if (err) {
      EXPECT_EQ(err->message, kLoopbackBlocked);
    }
  }

  // The same through a forwarder: refused before connecting.
  m.setManagementPort(port);
  Rule r = ruleFor("rule-1", 18080, port);
  r.TargetHost = localRouted;
  ASSERT_FALSE(m.start(r));
  Sock client = test::connectTo(kNodeAddr, 18080);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client.readToEnd());
  ASSERT_TRUE(eventually([&] { return !m.status(r).LastError.empty(); }));
  EXPECT_EQ(m.status(r).LastError, kLoopbackBlocked);
  EXPECT_FALSE(test::acceptOne(routed, 0));
}

// Rules that compete for one port, driven from several threads at once,
// while others read status and change the address: at every moment at most
// one rule holds the port, and a loser is told who holds it.
TEST_F(ManagerTest, RulesRacingForOnePortFromManyThreads) {
  constexpr int kRules = 4, kRounds = 60;
  constexpr int64_t kPort = 18100;
  std::vector<Rule> rules;
  for (int i = 0; i < kRules; ++i)
    rules.push_back(ruleFor("rule-" + std::to_string(i), kPort, targetPort, "r" + std::to_string(i)));
  std::set<std::string> refusals;
  for (const auto& r : rules) refusals.insert("port 18100 is already used by \"" + r.Name + "\"");

  // Rounds: every rule starts at the same moment; exactly one wins.
  std::atomic<int> winners{0}, holders{0}, maxHolders{0}, badErrors{0}, runningSeen{0};
  std::atomic<bool> done{false};
  std::vector<int> winsPerRound(kRounds, 0);
  std::barrier sync(kRules);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRules; ++i) {
    racers.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        auto err = m.start(rules[i]);
        if (!err) {
          // Counted only while it surely holds the port: after the start
          // returned and before the stop begins.
          int now = holders.fetch_add(1) + 1;
          for (int seen = maxHolders.load(); now > seen && !maxHolders.compare_exchange_weak(seen, now);) {}
          winners.fetch_add(1);
          if (m.status(rules[i]).Running) runningSeen.fetch_add(1);
        } else if (!refusals.contains(err->message)) {
          badErrors.fetch_add(1);
          ADD_FAILURE() << "round " << round << ": " << err->message;
        }
        sync.arrive_and_wait();  // every start of the round has returned
        if (!err) {
          holders.fetch_sub(1);
          m.stop(rules[i].ID);
        }
        if (i == 0) winsPerRound[round] = winners.exchange(0);
      }
    });
  }
  // Meanwhile: status of every rule, and the address switching between two
  // of this host's addresses (it moves nothing that runs).
  std::thread reader([&] {
    while (!done.load()) {
      int running = 0;
      for (const auto& r : rules) running += m.status(r).Running;
      (void)running;
    }
  });
  std::thread addresser([&] {
    for (int n = 0; !done.load(); ++n) m.setAddress(n % 2 ? kOtherSource : kNodeAddr);
  });
  for (auto& t : racers) t.join();
  done = true;
  reader.join();
  addresser.join();

  EXPECT_EQ(badErrors.load(), 0);
  EXPECT_EQ(maxHolders.load(), 1);
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(winsPerRound[round], 1) << "round " << round;
  EXPECT_EQ(runningSeen.load(), kRounds);
  for (const auto& r : rules) EXPECT_FALSE(m.status(r).Running) << r.ID;

  // Afterwards the port is free, and serves the rule that takes it.
  m.setAddress(kNodeAddr);
  ASSERT_FALSE(m.start(rules[2]));
  auto refused = m.start(rules[3]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "port 18100 is already used by \"r2\"");
  Sock client = test::connectTo(kNodeAddr, kPort);
  Sock served = test::acceptOne(target);
  ASSERT_TRUE(client && served);
  EXPECT_TRUE(eventually([&] { return m.status(rules[2]).Connections == 1; }));
}

TEST_F(ManagerTest, StopAllStopsEverything) {
  ASSERT_FALSE(m.start(ruleFor("rule-1", 18080, targetPort, "a")));
  ASSERT_FALSE(m.start(ruleFor("rule-2", 18081, targetPort, "b")));
  Sock client = test::connectTo(kNodeAddr, 18081);
  Sock served = test::acceptOne(target);
  ASSERT_TRUE(client && served);
  m.stopAll();
  EXPECT_TRUE(client.readToEnd());
  EXPECT_FALSE(m.status(ruleFor("rule-1", 18080, targetPort)).Running);
  EXPECT_FALSE(m.status(ruleFor("rule-2", 18081, targetPort)).Running);
}

}  // namespace
}  // namespace mp::publish
