#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "discovery/probe.hpp"
#include "support/node_peers_harness.hpp"
#include "discovery/discovery.hpp"

namespace asio = boost::asio;

namespace mp::discovery {
namespace {

using test::writeAll;

// Connect times come from this clock: it reads, call by call, 0, 10, 10 and
// 30 ms, so the first peer that answers takes 10 ms and the second 20 ms.
std::atomic<int> ticks{0};
std::chrono::steady_clock::time_point steppedClock() {
  static const int ms[] = {0, 10, 10, 30};
  int i = ticks.fetch_add(1);
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms[i < 4 ? i : 3]));
}

class ActiveLatencyAPI : public ::testing::Test {
 protected:
  test::AppHarness h;
  void SetUp() override {
    ticks = 0;
    h.moreRoutes = addActiveLatencyRoute;
    discovery::testing::setProbeClock(&steppedClock);
  }
  void TearDown() override { discovery::testing::setProbeClock(nullptr); }

  frame::Response get() { return h.call("GET", "/api/peers/active-latency"); }

  // A loopback port that completes handshakes (the kernel's backlog does;
  // nobody needs to accept).
  std::string listening() {
    auto& a = acceptors_.emplace_back(h.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return std::to_string(a.local_endpoint().port());
  }
  // A loopback port that refuses: bound once, then closed again.
  std::string refusing() {
    asio::ip::tcp::acceptor a(h.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = a.local_endpoint().port();
    a.close();
    return std::to_string(port);
  }

 private:
  std::vector<asio::ip::tcp::acceptor> acceptors_;
};

TEST_F(ActiveLatencyAPI, NothingToMeasure) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nullopt: no file
  };
  for (const auto& c : std::vector<Case>{{"NoFile", std::nullopt},
                                         {"NoPeersMember", R"({"Listen":[]})"},
                                         {"EmptyPeers", R"({"Peers":[]})"},
                                         {"OnlyBlankPeers", R"({"Peers":[" ",""]})"},
                                         {"NullFile", "null"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(h.app.configFile);
    if (c.config) writeAll(h.app.configFile, *c.config);
    auto w = get();
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"count\":0}\n");
    EXPECT_EQ(*w.get("Content-Type"), "application/json");
  }
}

TEST_F(ActiveLatencyAPI, BrokenConfig) {
  writeAll(h.app.configFile, "{\"Peers\":");
  auto w = get();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.rfind(R"({"error":"decode yggdrasil config: )", 0), 0u) << w.body;
}

// The console polls this every three seconds: a FIFO or an oversized file
// in the configuration's place answers 500 at once, read after read.
TEST_F(ActiveLatencyAPI, ConfigThatIsNoFileOrTooLargeAnswers500AtOnce) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;
  };
  const std::string path = h.app.configFile;
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "open " + path + ": not a regular file"},
      {"large", [](const std::string& p) { writeAll(p, "{\"Peers\":[]}" + std::string(17 << 20, ' ')); },
       "read " + path + ": larger than 16 MiB"},
  };
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    c.make(path);
    auto [inTime, w] = test::promptly([&] { return get(); }, {path});
    EXPECT_TRUE(inTime);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, json::encode(frame::ErrorBody{c.error}) + "\n");
  }
}

TEST_F(ActiveLatencyAPI, AverageOfThoseThatAnswerAllRecordsInFileOrder) {
  std::string a = "tcp://127.0.0.1:" + listening();
  std::string b = "tls://127.0.0.1:" + listening();
  std::string dead = "tcp://127.0.0.1:" + refusing();
  writeAll(h.app.configFile, R"({"Peers":[")" + a + R"(",")" + b + R"(",")" + dead + R"("]})");
  auto w = get();
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = json::parseWhole(w.body);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u) << w.body;
  EXPECT_EQ(v->members[0].first, "avg_latency_ms");
  EXPECT_EQ(v->members[0].second.text, "15");
  EXPECT_EQ(v->members[1].first, "count");
  EXPECT_EQ(v->members[1].second.text, "2");
  EXPECT_EQ(v->members[2].first, "measured");
  const auto& m = v->members[2].second.items;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].find("address")->text, a);
  EXPECT_EQ(m[0].find("latency_ms")->text, "10");
  EXPECT_EQ(m[1].find("address")->text, b);
  EXPECT_EQ(m[1].find("latency_ms")->text, "20");
  EXPECT_EQ(m[2].find("address")->text, dead);
  EXPECT_EQ(m[2].find("latency_ms"), nullptr);
  ASSERT_NE(m[2].find("latency_error"), nullptr);
  EXPECT_EQ(m[2].find("latency_error")->text, "dial tcp " + dead.substr(6) + ": connect: connection refused");
  // A configured peer travels as a directory record with nothing but its address.
  EXPECT_EQ(m[0].find("country")->text, "");
  EXPECT_EQ(m[0].find("status")->text, "");
  EXPECT_EQ(m[0].find("reliability")->text, "0");
}

TEST_F(ActiveLatencyAPI, NobodyAnswers) {
  std::string dead = "tcp://127.0.0.1:" + refusing();
  writeAll(h.app.configFile, R"({"Peers":[")" + dead + R"(","unix:///run/x.sock"," )" + dead + R"( "]})");
  auto w = get();
  ASSERT_EQ(w.status, 200);
  auto v = json::parseWhole(w.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("avg_latency_ms"), nullptr);
  EXPECT_EQ(v->find("count")->text, "0");
  const auto& m = v->find("measured")->items;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].find("address")->text, "unix:///run/x.sock");
  // Reported under the exact stored text, blanks included.
  EXPECT_EQ(m[2].find("address")->text, " " + dead + " ");
  EXPECT_EQ(m[0].find("latency_error")->text, "dial tcp " + dead.substr(6) + ": connect: connection refused");
  EXPECT_EQ(m[1].find("latency_error")->text, "protocol is not TCP measurable");
  // The blanks are part of the stored text, so its scheme is not "tcp".
  EXPECT_EQ(m[2].find("latency_error")->text, "protocol is not TCP measurable");
}

// A peer that answers within the clock's resolution still counts, and its
// average of 0 is still written.
TEST_F(ActiveLatencyAPI, ZeroLatencyStillCounts) {
  discovery::testing::setProbeClock(+[] { return std::chrono::steady_clock::time_point(); });
  writeAll(h.app.configFile, R"({"Peers":["tcp://127.0.0.1:)" + listening() + R"("]})");
  auto w = get();
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body.rfind(R"({"avg_latency_ms":0,"count":1,"measured":[)", 0), 0u) << w.body;
}

}  // namespace
}  // namespace mp::discovery
