/*
 * Tests the discovery probe in two layers. The pure helpers are fed straight from tables:
 * durationMS for latency rounding, isTCPPeer for which addresses can be measured, peerHostPort for
 * the dialable host:port, and sortMeasuredPeers for ranking. The Probe fixture builds PublicPeer
 * lists with addresses(), runs the measurePeerLatencies coroutine to completion through app.run,
 * and dials local listeners, refusing ports and unanswering "blackhole" addresses from the
 * harness. Dial errors are compared as exact strings, so any change in their wording breaks these
 * tests.
 */
#include "discovery/probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"

namespace mp::discovery {
namespace {

using namespace std::chrono_literals;

// durationMS truncates toward zero at whole microseconds before expressing milliseconds. So 1999ns
// becomes 1 µs, which is 0.001; 12345678ns becomes 12345 µs, which is 12.345; and -1500ns becomes
// -1 µs, which is -0.001, not -0.002.
TEST(DurationMS, KeepsWholeMicroseconds) {
  const std::pair<std::chrono::nanoseconds, double> cases[] = {
      {0ns, 0}, {999ns, 0}, {1000ns, 0.001}, {1999ns, 0.001}, {12345678ns, 12.345}, {1500ms, 1500}, {-1500ns, -0.001},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(durationMS(d), want) << d.count();
}

// The scheme matches without regard to case, and only tcp, tls, ws and wss count. A string that
// fails URI parsing is false even when its scheme would count. The opaque last case passes here
// and is rejected later by peerHostPort.
TEST(IsTCPPeer, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"tcp://h:1", true},
      {"tls://h:1", true},
      {"ws://h:1/path", true},
      {"wss://h:443?key=abc", true},
      {"TLS://h:1", true},
      {"Tcp://h:1", true},
      {"quic://h:1", false},
      {"socks://proxy:1/h:2", false},
      {"unix:///run/ygg.sock", false},
      {"h:1", false},             // "h" reads as the scheme
      {"1.2.3.4:5", false},       // a colon in the first segment of a relative URI
      {"tcp://h:port", false},    // port not numeric
      {"tcp://h:1:2", true},      // parses (host "h:1:2"); the dial refuses it
      {"tcp://[::1:1", false},    // bracket never closed
      {"tcp://h h:1", false},
      {"tcp://h:1/%zz", false},   // broken escape
      {"tcp://h:1\n", false},
      {"://h:1", false},
      {"", false},
      {"tcp:h:1", true},          // opaque: measurable scheme, but no host (see below)
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(isTCPPeer(uri), want) << uri;
}

// The authority's host and port are kept, while userinfo, path, query and fragment are dropped. An
// IPv6 literal keeps its brackets, and a %25 zone escape is decoded to %. An empty host with a
// port (":1") is accepted, but a missing or empty port or a missing host is an error that quotes
// the whole URI.
TEST(PeerHostPort, Table) {
  struct Case {
    std::string uri, want, error;
  } cases[] = {
      {"tcp://h:1", "h:1", ""},
      {"tls://user:pw@h.example:443/path?key=1#frag", "h.example:443", ""},
      {"tcp://[::1]:1234", "[::1]:1234", ""},
      {"tcp://[fe80::1%25eth0]:9", "[fe80::1%eth0]:9", ""},
      {"tcp://:1", ":1", ""},
      {"tcp://h", "", "peer \"tcp://h\" has no port"},
      {"tcp://h:", "", "peer \"tcp://h:\" has no port"},
      {"tcp://[::1]", "", "peer \"tcp://[::1]\" has no port"},
      {"tls://", "", "peer \"tls://\" has no host"},
      {"tls:///x", "", "peer \"tls:///x\" has no host"},
      {"tcp:h:1", "", "peer \"tcp:h:1\" has no host"},
      {"tcp://u@/", "", "peer \"tcp://u@/\" has no host"},
  };
  for (const auto& c : cases) {
    auto got = peerHostPort(c.uri);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.uri << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.uri;
    } else {
      ASSERT_FALSE(got) << c.uri;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Sets only the fields the ranking reads. An empty error string marks the peer as reachable.
PublicPeer measured(std::string address, double ms, std::string error = "", int64_t reliability = 0) {
  PublicPeer p;
  p.Address = std::move(address);
  p.LatencyMS = ms;
  p.LatencyError = std::move(error);
  p.Reliability = reliability;
  return p;
}

// The expected order is: reachable peers by ascending LatencyMS, with zero latency counting as
// fastest; then equal latencies by descending Reliability; then input order (tie-high before
// tie-high-2). Unreachable peers go last in input order, whatever their reliability, so down-1
// with 100 still sits at the end.
TEST(SortMeasuredPeers, Ranking) {
  std::vector<PublicPeer> list = {
      measured("down-1", 0, "refused", 100), measured("slow", 30, "", 10),     measured("fast", 5, "", 0),
      measured("tie-low", 10, "", 50),       measured("down-2", 0, "timeout"), measured("tie-high", 10, "", 90),
      measured("tie-high-2", 10, "", 90),    measured("zero", 0, "", 1),
  };
  sortMeasuredPeers(list);
  std::vector<std::string> order;
  for (const auto& p : list) order.push_back(p.Address);
  EXPECT_EQ(order, (std::vector<std::string>{"zero", "fast", "tie-high", "tie-high-2", "tie-low", "slow", "down-1",
                                             "down-2"}));
}

// Each address becomes an unmeasured peer with zero latency and no error.
std::vector<PublicPeer> addresses(std::vector<std::string> list) {
  std::vector<PublicPeer> out;
  for (auto& a : list) out.push_back(measured(std::move(a), 0));
  return out;
}

// Each test gets a fresh AppFixture, whose run awaits the coroutine, and its own listeners. The
// tests add every listener before calling start.
class Probe : public ::testing::Test {
 protected:
  std::vector<PublicPeer> measure(std::vector<PublicPeer> peers, std::chrono::nanoseconds timeout,
                                  ContextPtr ctx = Context::background()) {
    return app.run(measurePeerLatencies(ctx, std::move(peers), timeout));
  }
  test::AppFixture app;
  test::Listeners listeners;
};

// A single mixed list checks several things at once: one result per input in input order; Country
// and Reliability pass through unchanged; non-TCP or unparsable addresses get a fixed error; a
// missing port is reported with peerHostPort's text; names such as localhost are resolved; and an
// unbracketed IPv6 literal fails at the dial.
TEST_F(Probe, OneResultPerPeerInInputOrder) {
  std::string up = listeners.add("127.0.0.2");
  std::string up2 = listeners.add();
  listeners.start();
  std::string refused = test::Listeners::refused();
  // The "?key=00" query on the tls peer and the upper-case "TCP" scheme show that neither stops a
  // measurement.
  auto in = addresses({"tls://" + up + "?key=00", "quic://" + up, "tcp://" + refused, "TCP://" + up2,
                       "tcp://127.0.0.1", "tcp://localhost:" + up2.substr(up2.rfind(':') + 1), "1.2.3.4:5",
                       "tcp://::1:5"});
  in[0].Country = "Kept";
  in[0].Reliability = 42;
  auto out = measure(in, 1500ms);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i].Address, in[i].Address);
  EXPECT_EQ(out[0].LatencyError, "");
  EXPECT_EQ(out[0].Country, "Kept");
  EXPECT_EQ(out[0].Reliability, 42);
  EXPECT_GE(out[0].LatencyMS, 0);
  EXPECT_EQ(out[1].LatencyError, "protocol is not TCP measurable");
  EXPECT_EQ(out[2].LatencyError, "dial tcp " + refused + ": connect: connection refused");
  EXPECT_EQ(out[3].LatencyError, "");
  EXPECT_EQ(out[4].LatencyError, "peer \"tcp://127.0.0.1\" has no port");
  EXPECT_EQ(out[5].LatencyError, "") << "names are resolved";
  EXPECT_EQ(out[6].LatencyError, "protocol is not TCP measurable");
  EXPECT_EQ(out[7].LatencyError, "dial tcp: address ::1:5: too many colons in address");
}

TEST_F(Probe, IPv6LiteralInBrackets) {
  if (!test::haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  std::string up = listeners.add("::1");
  listeners.start();
  auto out = measure(addresses({"tls://" + up}), 1500ms);
  EXPECT_EQ(out[0].LatencyError, "");
}

// Nothing answers, so the dial ends only at the 300 ms timeout, and a failed peer keeps LatencyMS
// at zero.
TEST_F(Probe, UnansweredConnectTimesOut) {
  std::string hole = listeners.blackhole();
  auto out = measure(addresses({"tcp://" + hole}), 300ms);
  EXPECT_EQ(out[0].LatencyError, "dial tcp " + hole + ": i/o timeout");
  EXPECT_EQ(out[0].LatencyMS, 0);
}

// The canceller waits until the harness counts a new dial to the blackhole, so the cancel arrives
// while the first dial is pending. The 5 s timeout keeps the timeout from firing first. Every
// later peer, the reachable one included, then fails with the same cancellation text instead of
// being measured.
TEST_F(Probe, CancellationFailsTheRemainingPeers) {
  std::string hole = listeners.blackhole();
  std::string up = listeners.add();
  listeners.start();
  ContextPtr ctx = Context::background();
  // Cancelled while the first dial waits on the unanswering listener.
  size_t before = test::Listeners::dialsTo(hole);
  // ctx is captured by value, so the thread holds its own reference to the context while measure
  // runs.
  std::thread canceller([ctx, hole, before] {
    test::eventually([&] { return test::Listeners::dialsTo(hole) > before; }, 10s);
    ctx->cancel();
  });
  auto out = measure(addresses({"tcp://" + hole, "tcp://" + up, "tcp://localhost:1"}), 5s, ctx);
  canceller.join();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].LatencyError, "dial tcp " + hole + ": operation was canceled");
  EXPECT_EQ(out[1].LatencyError, "dial tcp " + up + ": operation was canceled");
  EXPECT_EQ(out[2].LatencyError, "dial tcp localhost:1: operation was canceled");
}

TEST_F(Probe, EmptyListGivesEmptyResult) { EXPECT_TRUE(measure({}, 1500ms).empty()); }

}  // namespace
}  // namespace mp::discovery
