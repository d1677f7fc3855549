// What a rule remembers of its connections: the open ones with their source
// and bytes, and the last hundred ended ones with how each ended, collected
// from every data-path loop; and the log line an ended connection gets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "private_net.hpp"
#include "publish/connection_record.hpp"
#include "publish/manager.hpp"
#include "sockets.hpp"
#include "support/files.hpp"

namespace mp::publish {
namespace {

using namespace std::chrono_literals;
using test::kNodeAddr;
using test::kOtherSource;
using test::kTargetAddr;
using test::Sock;

constexpr int kPort = 18181;

struct ConnectionsTest : ::testing::Test {
  void SetUp() override {
    REQUIRE_PRIVATE_NET();
    target = test::listenOn(kTargetAddr, 0);
    ASSERT_TRUE(target);
    rule.ID = "rule-c";
    rule.Name = "web";
    rule.ListenPort = kPort;
    rule.TargetHost = kTargetAddr;
    rule.TargetPort = test::localPort(target);
    rule.Enabled = true;
    m.setAddress(kNodeAddr);
    ASSERT_FALSE(m.start(rule));
  }
  void restart() {
    m.stop(rule.ID);
    ASSERT_FALSE(m.start(rule));
  }
  ConnectionsView view() {
    boost::asio::io_context io;
    ConnectionsView v;
    boost::asio::co_spawn(io, m.connections(rule.ID), [&](std::exception_ptr e, ConnectionsView got) {
      if (e) std::rethrow_exception(e);
      v = std::move(got);
    });
    io.run();
    return v;
  }
  // The history once it holds a connection that started at `since` or later.
  std::vector<EndedConnection> recentSince(int64_t since) {
    std::vector<EndedConnection> r;
    test::eventually([&] { return !(r = view().Recent).empty() && r[0].Since.unixNano() >= since; }, 5s);
    return r;
  }
  Manager m{2};
  Sock target;
  Rule rule;
};

TEST_F(ConnectionsTest, LiveConnectionShowsItsSourceAndBytes) {
  int64_t before = wallNowNs();
  Sock client = test::connectFrom(kOtherSource, kNodeAddr, kPort);
  ASSERT_TRUE(client);
  Sock served = test::acceptOne(target);
  ASSERT_TRUE(served);
  ASSERT_TRUE(client.sendAll("ping"));
  EXPECT_EQ(served.readN(4), "ping");
  ASSERT_TRUE(served.sendAll("pong!!"));
  EXPECT_EQ(client.readN(6), "pong!!");

  ConnectionsView v = view();
  ASSERT_EQ(v.Live.size(), 1u);
  const LiveConnection& c = v.Live[0];
  EXPECT_EQ(c.Source, kOtherSource);
  EXPECT_EQ(c.SourcePort, test::localPort(client));
  EXPECT_GE(c.Since.unixNano(), before);
  EXPECT_LE(c.Since.unixNano(), wallNowNs());
  EXPECT_EQ(c.BytesIn, 4);
  EXPECT_EQ(c.BytesOut, 6);
  EXPECT_TRUE(v.Recent.empty());
  std::string body = json::encode(v);
  EXPECT_EQ(body.rfind(R"({"live":[{"source":"fd31:232::7","source_port":)", 0), 0u) << body;
  EXPECT_NE(body.find(R"(,"bytes_in":4,"bytes_out":6}],"recent":[]})"), std::string::npos) << body;
}

// Every way a connection ends, as the history names it.
TEST_F(ConnectionsTest, EndedConnectionsSayHowTheyEnded) {
  const std::string dialError =
      "dial tcp " + std::string(kTargetAddr) + ":" + std::to_string(rule.TargetPort) + ": connect: connection refused";
  struct Case {
    const char* name;
    std::function<void(ConnectionsTest&)> run;
    const char* end;
    std::string error;
    int64_t in, out;
  };
  auto exchange = [](Sock& client, Sock& served) {
    ASSERT_TRUE(client.sendAll("abc"));
    EXPECT_EQ(served.readN(3), "abc");
    ASSERT_TRUE(served.sendAll("hello"));
    EXPECT_EQ(client.readN(5), "hello");
  };
  const Case cases[] = {
      {"client closes first", [&](ConnectionsTest& t) {
         Sock client = test::connectFrom(kOtherSource, kNodeAddr, kPort);
         Sock served = test::acceptOne(t.target);
         exchange(client, served);
         client.close();
         EXPECT_TRUE(served.readToEnd());
       }, "client_closed", "", 3, 5},
      {"target closes first", [&](ConnectionsTest& t) {
         Sock client = test::connectFrom(kOtherSource, kNodeAddr, kPort);
         Sock served = test::acceptOne(t.target);
         exchange(client, served);
         served.close();
         EXPECT_TRUE(client.readToEnd());
       }, "target_closed", "", 3, 5},
      {"client resets", [&](ConnectionsTest& t) {
         Sock client = test::connectFrom(kOtherSource, kNodeAddr, kPort);
         Sock served = test::acceptOne(t.target);
         exchange(client, served);
         client.reset();
         EXPECT_TRUE(served.readToEnd());
       }, "reset", "client: connection reset by peer", 3, 5},
      {"target unreachable", [&](ConnectionsTest& t) {
         t.target.close();
         Sock client = test::connectFrom(kOtherSource, kNodeAddr, kPort);
         EXPECT_TRUE(client.readToEnd());
       }, "dial_failed", dialError, 0, 0},
      {"source not allowed", [&](ConnectionsTest& t) {
         t.rule.Allow = {"fd31:231::/64"};
         t.restart();
         Sock client = test::connectFrom(kOtherSource, kNodeAddr, kPort);
         EXPECT_TRUE(client.readToEnd());
       }, "refused", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t before = wallNowNs();
    c.run(*this);
    auto recent = recentSince(before);
    ASSERT_FALSE(recent.empty());
    ASSERT_TRUE(recent.size() < 2 || recent[1].Since.unixNano() < before);  // exactly one new
    const EndedConnection& e = recent[0];  // newest first
    EXPECT_EQ(e.End, c.end);
    EXPECT_EQ(e.Error, c.error);
    EXPECT_EQ(e.Source, kOtherSource);
    EXPECT_EQ(e.BytesIn, c.in);
    EXPECT_EQ(e.BytesOut, c.out);
    EXPECT_GE(e.Since.unixNano(), before);
    EXPECT_FALSE(e.Ended.before(e.Since));
    EXPECT_EQ(e.DurationMS, (e.Ended.unixNano() - e.Since.unixNano()) / 1000000);
    EXPECT_TRUE(view().Live.empty());
    std::string body = json::encode(e);
    EXPECT_EQ(body.find("\"error\"") != std::string::npos, !c.error.empty()) << body;
  }
}

// The history keeps the newest hundred across both loops, newest first.
TEST_F(ConnectionsTest, HistoryKeepsTheNewestHundred) {
  target.close();  // every dial fails at once: the quickest way to end many
  std::vector<int> ports;
  for (int i = 0; i < 130; ++i) {
    Sock client = test::connectFrom(kOtherSource, kNodeAddr, kPort);
    ASSERT_TRUE(client);
    ports.push_back(test::localPort(client));
    EXPECT_TRUE(client.readToEnd());  // ended before the next starts
  }
  ASSERT_TRUE(test::eventually([&] { return m.status(rule).DialFailures == 130; }, 5s));
  auto recent = view().Recent;
  ASSERT_EQ(recent.size(), 100u);
  for (size_t k = 0; k < recent.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(recent[k].SourcePort, ports[129 - k]);
    if (k > 0) {
      EXPECT_FALSE(recent[k - 1].Ended.before(recent[k].Ended));
    }
  }
}

TEST_F(ConnectionsTest, NotRunningRuleHasEmptyLists) {
  m.stop(rule.ID);
  EXPECT_EQ(json::encode(view()), R"({"live":[],"recent":[]})");
}

// One line per ended connection when asked, with the rule name and the
// error quoted: both may hold anything.
TEST_F(ConnectionsTest, LogLinePerEndedConnectionQuotesUntrustedText) {
  rule.Name = "we\"b\n";
  m.setLogConnections(true);
  restart();
  target.close();
  int64_t before = wallNowNs();
  ::testing::internal::CaptureStderr();
  Sock client = test::connectFrom(kOtherSource, kNodeAddr, kPort);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client.readToEnd());
  recentSince(before);
  m.stop(rule.ID);
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string want = "connection: rule \"we\\\"b\\n\" from [fd31:232::7]:" + std::to_string(test::localPort(client)) +
                     " dial_failed after ";
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_NE(log.find(", 0 bytes in, 0 bytes out: \"dial tcp " + std::string(kTargetAddr)), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;  // the connection, the stop
}

TEST(ConnectionRecordTest, RingKeepsTheLastOnesInOrder) {
  RecentRing ring;
  for (int i = 0; i < 250; ++i) ring.push(EndedRecord{{}, EndReason::Error, i, i, 0, 0, {}});
  std::vector<int64_t> seen;
  ring.forEach([&](const EndedRecord& r) { seen.push_back(r.sinceNs); });
  ASSERT_EQ(seen.size(), RecentRing::kCapacity);
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], 150 + static_cast<int64_t>(k));
}

}  // namespace
}  // namespace mp::publish
