// The real meshporter binary managing a real node: node A runs from the
// project's launcher and the service is pointed at its configuration and run
// directory; node B listens on a loopback TCP port. Peers are changed over
// HTTP only, and the running node is asked what it did.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "support/service.hpp"

namespace mp::test {
namespace {

const std::string kSupport = MP_NODE_SUPPORT_DIR;

struct Ran {
  int status = -1;
  std::string out;
};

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

class ServiceWithNode : public ::testing::Test {
 protected:
  TempDir nodes;
  std::string dirA = nodes.path() + "/nodeA";
  std::string dirB = nodes.path() + "/nodeB";
  std::string uriB;
  std::unique_ptr<Service> svc;

  void SetUp() override {
    if (sh("command -v yggdrasil >/dev/null && command -v yggdrasilctl >/dev/null && command -v jq >/dev/null")
            .status != 0)
      GTEST_SKIP() << "yggdrasil, yggdrasilctl or jq is not installed";
    std::string host = "127.0.0." + std::to_string(2 + (::getpid() + 97) % 200);
    Ran port = sh("bash -c 'source " + kSupport + "/lib.sh && ygg_free_port " + host + "'");
    ASSERT_EQ(port.status, 0);
    uriB = "tcp://" + host + ":" + std::string(text::trimSpace(port.out));
    ASSERT_EQ(sh(kSupport + "/start-node " + q(dirB) + " --listen " + uriB + " >/dev/null").status, 0);
    ASSERT_EQ(sh(kSupport + "/start-node " + q(dirA) + " >/dev/null").status, 0);
    svc = std::make_unique<Service>();
    svc->yggDir = dirA + "/conf";
    svc->runDir = dirA + "/run";
    ASSERT_TRUE(svc->start()) << svc->log();
  }

  void TearDown() override {
    svc.reset();
    sh(kSupport + "/stop-node " + q(dirA) + " 2>&1");
    sh(kSupport + "/stop-node " + q(dirB) + " 2>&1");
  }

  std::vector<std::string> remotesOfA() {
    Ran r = sh(kSupport + "/node-ctl --json " + q(dirA) + " getPeers | jq -r '.peers[].remote'");
    std::vector<std::string> out;
    std::string line;
    for (char c : r.out) {
      if (c != '\n') {
        line += c;
      } else if (!line.empty()) {
        out.push_back(line);
        line.clear();
      }
    }
    return out;
  }

  std::string peersBody(const std::string& uri) { return R"({"peers":[")" + uri + R"("]})"; }
};

TEST_F(ServiceWithNode, PeersOverHTTP) {
  auto r = svc->get("/api/peers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"peers":[],"config_available":true})" "\n");
  EXPECT_EQ(svc->get("/api/peers/active-latency").body, "{\"count\":0}\n");

  r = svc->call("PUT", "/api/peers", peersBody(uriB));
  EXPECT_EQ(r.status, 200) << svc->log();
  EXPECT_EQ(r.body, R"({"peers":[")" + uriB + R"("],"config_available":true,"hot_reloaded":true})" "\n");
  ASSERT_EQ(sh(kSupport + "/wait-peers " + q(dirA) + " 1 15").status, 0);
  EXPECT_EQ(remotesOfA(), std::vector<std::string>{uriB});
  EXPECT_EQ(svc->get("/api/peers").body, R"({"peers":[")" + uriB + R"("],"config_available":true})" "\n");

  // B listens on loopback, so the configured peer answers.
  r = svc->get("/api/peers/active-latency");
  EXPECT_EQ(r.status, 200);
  auto v = json::parseWhole(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_EQ(v->find("count")->text, "1") << r.body;
  ASSERT_NE(v->find("avg_latency_ms"), nullptr);
  ASSERT_EQ(v->find("measured")->items.size(), 1u);
  EXPECT_EQ(v->find("measured")->items[0].find("address")->text, uriB);

  // Swapped away: B's removal runs on the live node and succeeds.
  r = svc->call("PUT", "/api/peers", peersBody("tcp://127.0.0.1:9"));
  EXPECT_EQ(r.body, R"({"peers":["tcp://127.0.0.1:9"],"config_available":true,"hot_reloaded":true})" "\n");

  // The candidate list lives in the service's data directory.
  r = svc->call("PUT", "/api/peer-candidates", R"([{"address":" )" + uriB + R"( ","reliability":"90%"}])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([{"address":")" + uriB + R"(","source":"自定义","reliability":90,"enabled":false}])" "\n");
  EXPECT_EQ(svc->get("/api/peer-candidates").body, r.body);
}

// A node that is down: the control tool exits 0 all the same, and the
// answer must still say that the node did not take the list.
TEST_F(ServiceWithNode, NodeDownNeedsRestart) {
  ASSERT_EQ(sh(kSupport + "/stop-node " + q(dirA)).status, 0);
  auto r = svc->call("PUT", "/api/peers", peersBody(uriB));
  EXPECT_EQ(r.status, 200);
  auto v = json::parseWhole(r.body);
  ASSERT_TRUE(v) << r.body;
  ASSERT_NE(v->find("restart_needed"), nullptr) << r.body;
  EXPECT_EQ(v->find("hot_reloaded"), nullptr) << r.body;
  EXPECT_NE(v->find("hot_reload_error")->text.find("yggdrasilctl reported a fatal error: "), std::string::npos);
  EXPECT_EQ(svc->get("/api/peers").body, R"({"peers":[")" + uriB + R"("],"config_available":true})" "\n");
}

}  // namespace
}  // namespace mp::test
