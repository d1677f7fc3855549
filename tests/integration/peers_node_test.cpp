// Peer changes against real Yggdrasil nodes: node A started through the
// project's launcher with its admin socket, node B (no TUN) listening on a
// loopback TCP port. Both run with multicast off and loopback peers only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/text.hpp"
#include "support/node_peers_harness.hpp"
#include "support/two_nodes.hpp"
#include "peers/peers.hpp"

namespace mp::peers {
namespace {

using Strings = std::vector<std::string>;

using test::q;
using test::sh;

class TwoNodes : public ::testing::Test {
 protected:
  test::AppHarness h;
  test::TwoNodes nodes{h.dir.path()};
  const std::string& dirA = nodes.dirA;
  const std::string& uriB = nodes.uriB;
  const std::string& kSupport = test::TwoNodes::kSupport;

  void SetUp() override {
    if (!test::TwoNodes::available()) GTEST_SKIP() << "yggdrasil, yggdrasilctl or jq is not installed";
    ASSERT_EQ(nodes.start(::getpid()), "");
    h.app.configFile = nodes.configOfA();
    h.app.adminEndpoint = nodes.adminOfA();
  }

  void TearDown() override { nodes.stop(); }

  frame::Response put(const Strings& peers) {
    PeerSettings body;
    body.Peers = peers;
    return h.call("PUT", "/api/peers", json::encode(body));
  }

  // The members of A's configuration other than "Peers", as sorted JSON.
  std::string othersOfA() {
    auto cfg = readYggdrasilConfig(h.app.configFile);
    EXPECT_TRUE(cfg);
    if (!cfg) return {};
    std::erase_if(cfg->members, [](const auto& m) { return m.first == "Peers"; });
    json::Writer w;
    json::writeSorted(w, *cfg);
    return w.str();
  }

  Strings remotesOfA() { return nodes.remotesOfA(); }
};

TEST_F(TwoNodes, PeersAreWrittenAndHotReloaded) {
  std::string others = othersOfA();
  ASSERT_FALSE(others.empty());

  // Take B on: the file holds it and the running node connects without a restart.
  auto w = put({uriB});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"peers":[")" + uriB + R"("],"config_available":true,"hot_reloaded":true})" "\n");
  EXPECT_EQ(readPeers(h.app.configFile).value(), Strings{uriB});
  EXPECT_EQ(othersOfA(), others);
  ASSERT_EQ(sh(kSupport + "/wait-peers " + q(dirA) + " 1 15").status, 0);
  EXPECT_EQ(remotesOfA(), Strings{uriB});
  // The node itself accepts the rewritten file.
  EXPECT_EQ(sh("yggdrasil -useconffile " + q(h.app.configFile) + " -normaliseconf >/dev/null 2>&1").status, 0);

  auto get = h.call("GET", "/api/peers");
  EXPECT_EQ(get.body, R"({"peers":[")" + uriB + R"("],"config_available":true})" "\n");

  // Swap B for a peer nobody listens on: B's removal runs and succeeds.
  std::string nobody = "tcp://127.0.0.1:9";
  w = put({nobody});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"peers":[")" + nobody + R"("],"config_available":true,"hot_reloaded":true})" "\n");
  EXPECT_EQ(readPeers(h.app.configFile).value(), Strings{nobody});
  EXPECT_EQ(othersOfA(), others);

  // Removing B again: the node no longer has it, and says so in its own words.
  Status again = h.run<Status>(
      [&]() { return runYggdrasilctl(h.ctx, h.app.adminEndpoint, {"removePeer", "uri=" + uriB}); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(isPeerNotConfiguredError(*again)) << again->message;
  // Which a hot reload takes as done.
  Status reload = h.run<Status>([&]() { return hotReloadPeers(h.ctx, h.app.adminEndpoint, {uriB, nobody}, {nobody}); });
  EXPECT_EQ(reload, std::nullopt) << reload->message;
}

// The Debian control tool exits 0 when the node is down; the answer must
// still say the node did not take the list.
TEST_F(TwoNodes, DeadNodeIsReportedAsNeedingARestart) {
  ASSERT_EQ(sh(kSupport + "/stop-node " + q(dirA)).status, 0);
  auto w = put({uriB});
  ASSERT_EQ(w.status, 200) << w.body;
  auto got = json::parseWhole(w.body);
  ASSERT_TRUE(got);
  ASSERT_NE(got->find("restart_needed"), nullptr) << w.body;
  EXPECT_TRUE(got->find("restart_needed")->boolean);
  EXPECT_EQ(got->find("hot_reloaded"), nullptr);
  ASSERT_NE(got->find("hot_reload_error"), nullptr);
  EXPECT_EQ(got->find("hot_reload_error")->text.rfind("add " + uriB + ": yggdrasilctl reported a fatal error: ", 0), 0u)
      << w.body;
  EXPECT_EQ(readPeers(h.app.configFile).value(), Strings{uriB});
}

}  // namespace
}  // namespace mp::peers
