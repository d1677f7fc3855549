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
#include "support/two_nodes.hpp"

namespace mp::test {
namespace {

class ServiceWithNode : public ::testing::Test {
 protected:
  TempDir root;
  TwoNodes nodes{root.path()};
  const std::string& dirA = nodes.dirA;
  const std::string& uriB = nodes.uriB;
  const std::string& kSupport = TwoNodes::kSupport;
  std::unique_ptr<Service> svc;

  void SetUp() override {
    if (!TwoNodes::available()) GTEST_SKIP() << "yggdrasil, yggdrasilctl or jq is not installed";
    ASSERT_EQ(nodes.start(::getpid() + 97), "");
    svc = std::make_unique<Service>();
    svc->yggDir = dirA + "/conf";
    svc->runDir = dirA + "/run";
    ASSERT_TRUE(svc->start()) << svc->log();
  }

  void TearDown() override {
    svc.reset();
    nodes.stop();
  }

  std::vector<std::string> remotesOfA() { return nodes.remotesOfA(); }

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
