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
#include "harness.hpp"
#include "peers/peers.hpp"

namespace mp::peers {
namespace {

using frame::App;
using Strings = std::vector<std::string>;

const std::string kSupport = MP_NODE_SUPPORT_DIR;

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command, capturing its standard output.
Ran sh(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

class TwoNodes : public ::testing::Test {
 protected:
  test::AppHarness h;
  std::string dirA = h.dir.path() + "/nodeA";
  std::string dirB = h.dir.path() + "/nodeB";
  std::string uriB;

  void SetUp() override {
    if (sh("command -v yggdrasil >/dev/null && command -v yggdrasilctl >/dev/null && command -v jq >/dev/null")
            .status != 0)
      GTEST_SKIP() << "yggdrasil, yggdrasilctl or jq is not installed";
    std::string host = "127.0.0." + std::to_string(2 + ::getpid() % 200);
    Ran port = sh("bash -c 'source " + kSupport + "/lib.sh && ygg_free_port " + host + "'");
    ASSERT_EQ(port.status, 0);
    uriB = "tcp://" + host + ":" + std::string(text::trimSpace(port.out));
    ASSERT_EQ(sh(kSupport + "/start-node " + q(dirB) + " --listen " + uriB + " >/dev/null").status, 0);
    ASSERT_EQ(sh(kSupport + "/start-node " + q(dirA) + " >/dev/null").status, 0);
    h.app.configFile = dirA + "/conf/yggdrasil.conf";
    h.app.adminEndpoint = "unix://" + dirA + "/run/admin.sock";
  }

  void TearDown() override {
    sh(kSupport + "/stop-node " + q(dirA) + " 2>&1");
    sh(kSupport + "/stop-node " + q(dirB) + " 2>&1");
  }

  frame::Response put(const Strings& peers) {
    PeerSettings body;
    body.Peers = peers;
    return h.call(&App::handleUpdatePeers, "PUT", "/api/peers", json::encode(body));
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

  // The remote URIs of A's connected peers, as the running node reports them.
  Strings remotesOfA() {
    Ran r = sh(kSupport + "/node-ctl --json " + q(dirA) + " getPeers | jq -r '.peers[].remote'");
    EXPECT_EQ(r.status, 0);
    Strings out;
    std::string line;
    for (char c : r.out) {
      if (c == '\n') {
        if (!line.empty()) out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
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

  auto get = h.call(&App::handleGetPeers, "GET", "/api/peers");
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
  Status reload = h.run<Status>([&]() { return hotReloadPeers(h.app, {uriB, nobody}, {nobody}); });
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
