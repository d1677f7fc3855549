/*
 * Checks rule validation and the loopback guard. A table of one-field changes is applied to a rule
 * that passes every check, and the test compares the first error message that comes back. Cases
 * with two faults pin down the order of the checks. The guard is tested twice: on host text
 * through namesLoopback, and on resolved endpoints through checkDialTarget.
 */
#include "publish/rule.hpp"

#include <gtest/gtest.h>

#include "publish/loopback_guard.hpp"

namespace mp::publish {
namespace {

namespace ip = boost::asio::ip;

// Sets every required field to a value that passes, so each case changes only what it tests.
// Protocol and UDPIdleSeconds keep their defaults, and the "idle on tcp" case shows that the
// default protocol counts as tcp.
Rule valid() {
  Rule r;
  r.Name = "web";
  r.ListenPort = 8080;
  r.TargetHost = "192.168.1.10";
  r.TargetPort = 80;
  return r;
}

// A std::string copy, so the loopback message can sit in ValidateCase::want beside the other
// expected texts.
const std::string kLoopback(kLoopbackBlocked);

// One table row: a label for failure output, a mutator applied to a copy of valid(), and the
// expected message.
struct ValidateCase {
  const char* what;
  void (*change)(Rule&);
  std::string want;  // "" = acceptable
};

// The two-fault rows fix the order of the checks: name before listen_port, target_port before the
// loopback check, and target_port before protocol.
TEST(ValidateRule, ChecksInOrderFirstFailureWins) {
  // Port limits are inclusive at 1 and 65535. Idle seconds are accepted from 5 to 3600, on udp
  // rules only. The protocol must be exactly lower-case "tcp" or "udp". A name made only of
  // whitespace, wide spaces included, counts as blank.
  const ValidateCase cases[] = {
      {"valid", [](Rule&) {}, ""},
      {"blank name", [](Rule& r) { r.Name = " \t\u3000"; }, "name is required"},
      {"blank name and port 0", [](Rule& r) { r.Name = ""; r.ListenPort = 0; }, "name is required"},
      {"listen port 0", [](Rule& r) { r.ListenPort = 0; }, "listen_port must be between 1 and 65535"},
      {"listen port 65536", [](Rule& r) { r.ListenPort = 65536; }, "listen_port must be between 1 and 65535"},
      {"listen port -1", [](Rule& r) { r.ListenPort = -1; }, "listen_port must be between 1 and 65535"},
      {"listen port 65535", [](Rule& r) { r.ListenPort = 65535; }, ""},
      {"listen port 1", [](Rule& r) { r.ListenPort = 1; }, ""},
      {"blank target", [](Rule& r) { r.TargetHost = "  "; }, "target_host is required"},
      {"target port 0", [](Rule& r) { r.TargetPort = 0; }, "target_port must be between 1 and 65535"},
      {"target port 70000", [](Rule& r) { r.TargetPort = 70000; }, "target_port must be between 1 and 65535"},
      {"loopback target with bad port", [](Rule& r) { r.TargetHost = "127.0.0.1"; r.TargetPort = 0; },
       "target_port must be between 1 and 65535"},
      {"127.0.0.1", [](Rule& r) { r.TargetHost = "127.0.0.1"; }, kLoopback},
      {"::1", [](Rule& r) { r.TargetHost = "::1"; }, kLoopback},
      {"LocalHost", [](Rule& r) { r.TargetHost = "LocalHost"; }, kLoopback},
      {"id, enabled and times are not looked at", [](Rule& r) { r.ID = ""; r.Enabled = true; }, ""},
      {"udp", [](Rule& r) { r.Protocol = "udp"; }, ""},
      {"tcp spelled out", [](Rule& r) { r.Protocol = "tcp"; }, ""},
      {"protocol in capitals", [](Rule& r) { r.Protocol = "UDP"; }, "protocol must be \"tcp\" or \"udp\""},
      {"empty protocol", [](Rule& r) { r.Protocol = ""; }, "protocol must be \"tcp\" or \"udp\""},
      {"sctp", [](Rule& r) { r.Protocol = "sctp"; }, "protocol must be \"tcp\" or \"udp\""},
      {"bad protocol after a bad port", [](Rule& r) { r.Protocol = "sctp"; r.TargetPort = 0; },
       "target_port must be between 1 and 65535"},
      {"idle 5", [](Rule& r) { r.Protocol = "udp"; r.UDPIdleSeconds = 5; }, ""},
      {"idle 3600", [](Rule& r) { r.Protocol = "udp"; r.UDPIdleSeconds = 3600; }, ""},
      {"idle 4", [](Rule& r) { r.Protocol = "udp"; r.UDPIdleSeconds = 4; }, "udp_idle_seconds must be between 5 and 3600"},
      {"idle 0", [](Rule& r) { r.Protocol = "udp"; r.UDPIdleSeconds = 0; }, "udp_idle_seconds must be between 5 and 3600"},
      {"idle 3601", [](Rule& r) { r.Protocol = "udp"; r.UDPIdleSeconds = 3601; },
       "udp_idle_seconds must be between 5 and 3600"},
      {"idle on tcp", [](Rule& r) { r.UDPIdleSeconds = 30; }, "udp_idle_seconds applies to udp rules only"},
  };
  // Each case starts from a fresh valid(), so earlier changes never carry over.
  for (const auto& c : cases) {
    Rule r = valid();
    c.change(r);
    auto err = validateRule(r);
    if (c.want.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, that is when err holds
      // a value, so err->message is read only then.
      EXPECT_FALSE(err) << c.what << ": " << err->message;
    } else {
      // ASSERT ends the test on a missing error, so the message on the next line is never read
      // from an empty result.
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err->message, c.want) << c.what;
    }
  }
}

// Covers shortened, hex, octal and single-number IPv4 forms; all-zero addresses; IPv6 loopback and
// unspecified addresses in full, short, bracketed, zone-suffixed and IPv4-mapped forms; and
// localhost in any case, with a trailing dot, as a parent domain or surrounded by spaces.
TEST(LoopbackGuard, RefusesEveryTextualFormOfLoopback) {
  const char* refused[] = {
      "127.0.0.1", "127.0.0.2", "127.255.255.254", "127.1", "0x7f.1", "0177.0.0.1", "2130706433",
      "0x7f000001", "0.0.0.0", "0", "0.1.2.3", "::1", "[::1]", "::", "[::]", "0:0:0:0:0:0:0:1",
      "0000:0000:0000:0000:0000:0000:0000:0001", "::ffff:127.0.0.1", "::FFFF:7f00:1", "::ffff:0.0.0.0",
      "::127.0.0.1", "::1%lo", "[::1%lo]", "[127.0.0.1]", "localhost", "LOCALHOST", "LocalHost.",
      "foo.localhost", "a.b.LocalHost", "x.localhost.", " localhost ",
  };
  for (const char* h : refused) EXPECT_TRUE(namesLoopback(h)) << h;
}

// Addresses just outside 127/8, and names that contain "localhost" only as a substring or a
// leftmost label, must pass.
TEST(LoopbackGuard, LetsOrdinaryTargetsThrough) {
  const char* allowed[] = {
      "192.168.1.10", "10.0.0.1", "128.0.0.1", "1.0.0.127", "200:1234::1", "fd00::1", "::ffff:10.0.0.1",
      "example.com", "localhost.example.com", "mylocalhost", "notlocalhost", "localhostx", "nas.lan",
  };
  for (const char* h : allowed) EXPECT_FALSE(namesLoopback(h)) << h;
}

// The second argument is the management port. Loopback is refused on port 80 even though it
// differs from 8080, while a foreign address on the management port itself is allowed.
TEST(LoopbackGuard, DialCheckRefusesResolvedLoopbackOnAnyPort) {
  const char* refused[] = {"127.0.0.1", "127.9.9.9", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1", "::127.0.0.1"};
  for (const char* a : refused) {
    auto err = checkDialTarget(ip::tcp::endpoint(ip::make_address(a), 80), 8080);
    ASSERT_TRUE(err) << a;
    EXPECT_EQ(err->message, kLoopback);
  }
  EXPECT_FALSE(checkDialTarget(ip::tcp::endpoint(ip::make_address("192.0.2.7"), 8080), 8080));
}

}  // namespace
}  // namespace mp::publish
