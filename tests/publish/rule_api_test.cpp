/*
 * Exercises the rule endpoints end to end: the fixture builds a Store in a temp directory, a
 * Manager and a RuleApi over both, registers the API's routes on a frame::Router and serves them
 * through the root handler on an io_context run by one background thread. Each call spawns the
 * handler as a coroutine on that context and blocks on its future, so requests in a test run one
 * after another. Tests that bind or dial real sockets first require the private network namespace.
 * They check status codes, exact response bodies, JSON member order and the rules file on disk.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "frame/routes.hpp"
#include "private_net.hpp"
#include "publish/publish.hpp"
#include "sockets.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mp::publish {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using frame::Request;
using frame::Response;

// The rule endpoints as the router serves them, on a pool like the service's.
class RuleAPI : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tmp_ exists before the store path is formed under
  // it, and store_ and manager_ exist before api_ takes references to them; the last argument is
  // the port the API treats as its management port.
  RuleAPI()
      : store_(Store::open(tmp_.path() + "/data/rules.json").value()),
        manager_(std::make_unique<Manager>()),
        api_(*store_, *manager_, 8080) {
    auto router = std::make_shared<frame::Router>();
    api_.addRoutes(*router);
    handler_ = frame::rootHandler(router);
    // The thread starts only after handler_ is set, and work_ keeps io_.run() from returning while
    // no request is queued.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Forwarders are stopped first, then the work guard is dropped so run() can return once queued
  // work drains; without the reset, join would wait forever.
  ~RuleAPI() override {
    manager_->stopAll();
    work_.reset();
    thread_.join();
  }

  // Path and target are the same string, so requests carry no query; use_future makes get() block
  // until the handler finishes and rethrow anything the coroutine threw.
  Response call(std::string method, std::string path, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = r.target = std::move(path);
    r.body = std::move(body);
    r.ctx = Context::background();
    Response w;
    asio::co_spawn(io_, handler_(r, w), asio::use_future).get();
    return w;
  }
  // Expects the whole body to parse as one JSON value.
  json::Value parse(const Response& w) { return *json::parseWhole(w.body); }
  std::string ruleBody(int listenPort, int targetPort, bool enabled, std::string name = "web") {
    return "{\"name\":\"" + name + "\",\"listen_port\":" + std::to_string(listenPort) + ",\"target_host\":\"" +
           test::kTargetAddr + "\",\"target_port\":" + std::to_string(targetPort) +
           ",\"enabled\":" + (enabled ? "true" : "false") + "}";
  }
  // Taken from the store so the tests read the very file it writes; the file does not exist until
  // the first successful save.
  std::string rulesFile() { return store_->path(); }

  test::TempDir tmp_;
  asio::io_context io_;
  // Declared after io_ so the guard is made from a constructed context.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<Store> store_;
  std::unique_ptr<Manager> manager_;
  RuleApi api_;
  frame::HandlerFn handler_;
  std::thread thread_;
};

// Error bodies are compared byte for byte, including the newline that follows the encoded
// ErrorBody.
void expectError(const Response& w, int status, const std::string& message) {
  EXPECT_EQ(w.status, status) << w.body;
  EXPECT_EQ(w.body, json::encode(frame::ErrorBody{message}) + "\n");
}

TEST_F(RuleAPI, EmptyListIsAnEmptyArray) {
  auto w = call("GET", "/api/rules");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]\n");
  EXPECT_EQ(*w.get("Content-Type"), "application/json");
}

// No address has been given to the manager, so the enabled rule is saved yet cannot run, and the
// create answers 409.
TEST_F(RuleAPI, CreateBeforeTheAddressSavesButDoesNotRun) {
  auto w = call("POST", "/api/rules", ruleBody(18080, 80, true));
  expectError(w, 409, "Yggdrasil address is not ready");
  auto list = parse(call("GET", "/api/rules"));
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_TRUE(list.items[0].find("enabled")->boolean);
  EXPECT_FALSE(list.items[0].find("running")->boolean);
}

// No "enabled" member, so the rule is disabled and needs no address; "Name" is accepted in place
// of "name", values come back trimmed, and no optional member such as allow or protocol appears.
TEST_F(RuleAPI, CreateDisabledAnswersTheStatusInMemberOrder) {
  auto w = call("POST", "/api/rules", R"({"Name":" web ","listen_port":18080,"target_host":" nas.lan ","target_port":80})");
  ASSERT_EQ(w.status, 201) << w.body;
  auto v = parse(w);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.members) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "listen_port", "target_host", "target_port", "enabled",
                                            "created_at", "updated_at", "running", "connections", "bytes_in",
                                            "bytes_out"}));
  EXPECT_EQ(v.find("name")->text, "web");
  EXPECT_EQ(v.find("target_host")->text, "nas.lan");
  EXPECT_FALSE(v.find("running")->boolean);
  EXPECT_EQ(v.find("id")->text.rfind("rule-", 0), 0u);
}

// Nothing reaches the store from a refused body.
TEST_F(RuleAPI, RefusedBodiesStoreNothing) {
  // Each body breaks one rule: an unknown member, a port given as a string, a port above 65535, an
  // empty name, loopback in capitals, loopback written in hex, a 70000-byte name, and no body at
  // all.
  const std::string bodies[] = {
      R"({"name":"web","listen_port":18080,"target_host":"nas","target_port":80,"extra":true})",
      R"({"name":"web","listen_port":"18080","target_host":"nas","target_port":80})",
      R"({"name":"web","listen_port":99999,"target_host":"nas","target_port":80})",
      R"({"name":"","listen_port":18080,"target_host":"nas","target_port":80})",
      R"({"name":"web","listen_port":18080,"target_host":"LOCALHOST","target_port":80})",
      R"({"name":"web","listen_port":18080,"target_host":"0x7f.0.0.1","target_port":8080})",
      R"({"name":")" + std::string(70000, 'x') + R"(","listen_port":18080,"target_host":"nas","target_port":80})",
      "",
  };
  for (const auto& body : bodies) {
    auto w = call("POST", "/api/rules", body);
    EXPECT_EQ(w.status, 400) << body.substr(0, 80);
    EXPECT_NE(parse(w).find("error"), nullptr);
  }
  // The file never existing shows no write was attempted, not merely that a write was undone.
  EXPECT_FALSE(fs::exists(rulesFile()));
  EXPECT_EQ(call("GET", "/api/rules").body, "[]\n");
}

// The id is looked up before the body is read, so "not json" still gets 404 with the store's
// not-found message.
TEST_F(RuleAPI, MissingRulesAnswerNotFoundEvenWithABadBody) {
  expectError(call("PUT", "/api/rules/rule-9", "not json"), 404, "file does not exist");
  expectError(call("DELETE", "/api/rules/rule-9"), 404, "file does not exist");
  expectError(call("POST", "/api/rules/rule-9/start"), 404, "file does not exist");
  expectError(call("POST", "/api/rules/rule-9/stop"), 404, "file does not exist");
}

TEST_F(RuleAPI, LifecycleOfARunningRule) {
  REQUIRE_PRIVATE_NET();
  auto target = test::listenOn(test::kTargetAddr, 0);
  int targetPort = test::localPort(target);
  manager_->setAddress(test::kNodeAddr);

  auto created = call("POST", "/api/rules", ruleBody(18080, targetPort, true));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = parse(created).find("id")->text;
  EXPECT_TRUE(parse(created).find("running")->boolean);
  {
    // The scope closes both ends so the connection is over before the counters are checked.
    auto client = test::connectTo(test::kNodeAddr, 18080);
    auto served = test::acceptOne(target);
    ASSERT_TRUE(client.sendAll("hello"));
    EXPECT_EQ(served.readN(5), "hello");
  }
  // A count lands just after its write, so the target may read first.
  EXPECT_TRUE(test::eventually([&] { return manager_->status(store_->list().at(0)).BytesIn == 5; }));

  // A refused update leaves the forwarder and its counters alone.
  auto bad = call("PUT", "/api/rules/" + id, ruleBody(18080, 0, true));
  // A target port of 0 fails validation, so the running forwarder is untouched.
  EXPECT_EQ(bad.status, 400);
  auto st = parse(call("GET", "/api/rules")).items.at(0);
  EXPECT_TRUE(st.find("running")->boolean);
  // Counters are compared as text; "1" and "5" are the single connection and the five bytes of
  // "hello".
  EXPECT_EQ(st.find("connections")->text, "1");
  EXPECT_EQ(st.find("bytes_in")->text, "5");

  // Starting a running rule keeps its counters.
  auto started = call("POST", "/api/rules/" + id + "/start");
  // Start on a rule that is already running answers 200 and keeps the same forwarder.
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(parse(started).find("connections")->text, "1");

  // An accepted update restarts it with fresh counters, same id and created_at.
  auto updated = call("PUT", "/api/rules/" + id, ruleBody(18081, targetPort, true, "renamed"));
  // The update moves the listen port to 18081 and renames the rule.
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto u = parse(updated);
  EXPECT_EQ(u.find("id")->text, id);
  EXPECT_EQ(u.find("created_at")->text, parse(created).find("created_at")->text);
  EXPECT_EQ(u.find("name")->text, "renamed");
  EXPECT_TRUE(u.find("running")->boolean);
  EXPECT_EQ(u.find("connections")->text, "0");
  // The returned socket converts to true only when the connect succeeded.
  EXPECT_TRUE(test::connectTo(test::kNodeAddr, 18081));

  auto stopped = call("POST", "/api/rules/" + id + "/stop");
  ASSERT_EQ(stopped.status, 200);
  // Stop clears enabled as well as running.
  EXPECT_FALSE(parse(stopped).find("running")->boolean);
  EXPECT_FALSE(parse(stopped).find("enabled")->boolean);
  // Stopping a stopped rule still answers 200.
  EXPECT_EQ(call("POST", "/api/rules/" + id + "/stop").status, 200);

  auto deleted = call("DELETE", "/api/rules/" + id);
  // Delete answers 204 with an empty body.
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // The rewritten file holds exactly "[]", with no trailing newline.
  EXPECT_EQ(*files::readFile(rulesFile()), "[]");
}

TEST_F(RuleAPI, PortConflictAnswers409AndKeepsTheRuleSaved) {
  REQUIRE_PRIVATE_NET();
  manager_->setAddress(test::kNodeAddr);
  // Both rules are enabled with the same listen port 18080.
  ASSERT_EQ(call("POST", "/api/rules", ruleBody(18080, 80, true, "first")).status, 201);
  auto w = call("POST", "/api/rules", ruleBody(18080, 80, true, "second"));
  // The second rule is kept in the store although its forwarder cannot start, and the error names
  // the rule holding the port.
  expectError(w, 409, "port 18080 is already used by \"first\"");
  EXPECT_EQ(parse(call("GET", "/api/rules")).items.size(), 2u);
}

TEST_F(RuleAPI, StoreFailuresAnswerPerEndpoint) {
  auto created = call("POST", "/api/rules", ruleBody(18080, 80, false));
  ASSERT_EQ(created.status, 201);
  std::string id = parse(created).find("id")->text;
  {
    // The expected codes are the ones each endpoint gives when its store write fails; start
    // answers 409 and delete 404 rather than 500.
    test::FullDisk full;  // every write now fails
    EXPECT_EQ(call("POST", "/api/rules", ruleBody(18081, 80, false)).status, 500);
    EXPECT_EQ(call("PUT", "/api/rules/" + id, ruleBody(18082, 80, false)).status, 500);
    EXPECT_EQ(call("POST", "/api/rules/" + id + "/start").status, 409);
    EXPECT_EQ(call("POST", "/api/rules/" + id + "/stop").status, 500);
    EXPECT_EQ(call("DELETE", "/api/rules/" + id).status, 404);
  }
  // Nothing that failed to be stored is listed, and nothing stored is lost.
  auto list = parse(call("GET", "/api/rules"));
  // After the scope ends, only the first rule is listed, with its original port and enabled state.
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].find("id")->text, id);
  EXPECT_EQ(list.items[0].find("listen_port")->text, "18080");
  EXPECT_FALSE(list.items[0].find("enabled")->boolean);
}

// An id from a body becomes a path segment and a log line.
TEST_F(RuleAPI, BodyIdsMustFitAPathSegmentAndALine) {
  const std::string refused = "id must not contain \"/\", \"?\", \"#\", \"%\", white space or control characters";
  struct Case {
    std::string id;  // JSON string text
    std::string error;
  };
  const Case cases[] = {
      {"x/y", refused},
      {"x?y", refused},
      {"x#y", refused},
      {"x%2Fy", refused},
      {"x y", refused},
      {"x\\ny", refused},
      {"x\\u0000", refused},
      {"x\\u00a0y", refused},
      {"x\\u2028y", refused},
      {std::string(129, 'a'), "id must not be longer than 128 bytes"},
  };
  for (const auto& c : cases) {
    std::string body = R"({"id":")" + c.id + R"(","name":"web","listen_port":18080,"target_host":"nas","target_port":80})";
    // The length case uses 129 bytes, one over the 128-byte limit.
    expectError(call("POST", "/api/rules", body), 400, c.error);
  }
  EXPECT_EQ(call("GET", "/api/rules").body, "[]\n");

  std::string ok = R"({"id":")" + std::string(128, 'a') + R"(","name":"web","listen_port":18080,"target_host":"nas","target_port":80})";
  // Exactly 128 bytes is accepted.
  EXPECT_EQ(call("POST", "/api/rules", ok).status, 201);
  // Dots, dashes and a non-ASCII letter are accepted; the listen port differs from the first
  // rule's.
  EXPECT_EQ(call("POST", "/api/rules",
                 R"({"id":"web-1.ü","name":"web","listen_port":18081,"target_host":"nas","target_port":80})")
                .status,
            201);
}

// A create that names a running rule replaces its forwarder: the old port
// closes and the new one serves.
TEST_F(RuleAPI, RepostingARunningRulesIdReplacesItsForwarder) {
  REQUIRE_PRIVATE_NET();
  auto target = test::listenOn(test::kTargetAddr, 0);
  int targetPort = test::localPort(target);
  manager_->setAddress(test::kNodeAddr);
  auto body = [&](int port) {
    return R"({"id":"web","name":"web","listen_port":)" + std::to_string(port) + R"(,"target_host":")" +
           test::kTargetAddr + R"(","target_port":)" + std::to_string(targetPort) + R"(,"enabled":true})";
  };
  // Both creates use the id "web", so the second replaces the first instead of adding a rule.
  ASSERT_EQ(call("POST", "/api/rules", body(18080)).status, 201);
  auto again = call("POST", "/api/rules", body(18081));
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(parse(again).find("listen_port")->text, "18081");
  // Only the new port accepts, and the list holds one rule.
  EXPECT_FALSE(test::connectTo(test::kNodeAddr, 18080));
  EXPECT_TRUE(test::connectTo(test::kNodeAddr, 18081));
  EXPECT_EQ(parse(call("GET", "/api/rules")).items.size(), 1u);
}

TEST_F(RuleAPI, TargetTestAnswers) {
  // The whole rule is validated, the loopback check included.
  expectError(call("POST", "/api/test-target", R"({"name":"t","listen_port":1,"target_host":"LocalHost","target_port":80})"),
              400, std::string(kLoopbackBlocked));
  // A probe only dials the target, yet a missing name is still refused because the whole rule is
  // validated; these two checks need no network, so they run before the namespace requirement.
  expectError(call("POST", "/api/test-target", R"({"target_host":"nas","target_port":80})"), 400, "name is required");

  REQUIRE_PRIVATE_NET();
  auto target = test::listenOn(test::kTargetAddr, 0);
  int port = test::localPort(target);
  // listen_port 1 and a disabled rule are enough, since only the target is dialed.
  auto ok = call("POST", "/api/test-target", ruleBody(1, port, false));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto v = parse(ok);
  // The answer has exactly two members, latency_ms as a number and then reachable.
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].first, "latency_ms");
  EXPECT_EQ(v.members[0].second.kind, json::Value::Kind::Number);
  EXPECT_EQ(v.members[1].first, "reachable");
  EXPECT_TRUE(v.members[1].second.boolean);

  // This host on the management port is refused after resolution.
  RuleApi guarded(*store_, *manager_, port);
  auto guardedRoutes = std::make_shared<frame::Router>();
  guarded.addRoutes(*guardedRoutes);
  auto served = std::exchange(handler_, frame::rootHandler(guardedRoutes));
  expectError(call("POST", "/api/test-target", ruleBody(1, port, false)), 502, std::string(kLoopbackBlocked));
  handler_ = served;

  // With the listener closed, the dial is refused and the error text includes the host and port.
  target.close();
  expectError(call("POST", "/api/test-target", ruleBody(1, port, false)), 502,
              "dial tcp " + std::string(test::kTargetAddr) + ":" + std::to_string(port) + ": connect: connection refused");
}

}  // namespace
}  // namespace mp::publish

namespace mp::publish {
namespace {

// The allow list goes through create, update and the rules file as given
// (trimmed), and a bad entry is refused by name without touching the store.
TEST_F(RuleAPI, AllowListIsStoredAndAnsweredAndBadEntriesAreRefused) {
  // The first entry has surrounding spaces, which are trimmed before it is stored and answered.
  auto w = call("POST", "/api/rules",
                R"({"name":"web","listen_port":18080,"target_host":"nas.lan","target_port":80,)"
                R"("allow":[" 200:1234::/64 ","300:abcd::1"]})");
  ASSERT_EQ(w.status, 201) << w.body;
  auto v = parse(w);
  ASSERT_TRUE(v.find("allow"));
  ASSERT_EQ(v.find("allow")->items.size(), 2u);
  EXPECT_EQ(v.find("allow")->items[0].text, "200:1234::/64");
  std::string id = v.find("id")->text;
  std::string stored = *files::readFile(rulesFile());
  // The rules file is matched byte for byte for the indented list layout.
  EXPECT_NE(stored.find("\"allow\": [\n      \"200:1234::/64\",\n      \"300:abcd::1\"\n    ],"), std::string::npos)
      << stored;

  auto bad = call("PUT", "/api/rules/" + id,
                  R"({"name":"web","listen_port":18080,"target_host":"nas.lan","target_port":80,"allow":["200::1","10.0.0.1"]})");
  // The error names the entry that failed, here the IPv4 address.
  expectError(bad, 400, "allow entry \"10.0.0.1\" is not an IPv6 address, prefix or node key");
  // The refused update leaves the file exactly as it was.
  EXPECT_EQ(*files::readFile(rulesFile()), stored);
  auto probe = call("POST", "/api/test-target",
                    R"({"name":"web","listen_port":18080,"target_host":"nas.lan","target_port":80,"allow":["x"]})");
  // The target test validates the allow list too.
  expectError(probe, 400, "allow entry \"x\" is not an IPv6 address, prefix or node key");

  // An empty list is the same as none: the member disappears.
  auto cleared = call("PUT", "/api/rules/" + id,
                      R"({"name":"web","listen_port":18080,"target_host":"nas.lan","target_port":80,"allow":[]})");
  // An empty list is accepted; neither the answer nor the file keeps an allow member.
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body.find("allow"), std::string::npos);
  EXPECT_EQ(files::readFile(rulesFile())->find("allow"), std::string::npos);
}

}  // namespace
}  // namespace mp::publish

namespace mp::publish {
namespace {

// A UDP rule goes through create and the rules file with its protocol; a
// TCP rule may take the same port number, a second UDP rule may not; an
// unknown protocol is refused without touching the store.
TEST_F(RuleAPI, UDPRulesShareTCPPortsButNotEachOthers) {
  // An unknown protocol is refused before anything is stored, so the file still does not exist.
  expectError(call("POST", "/api/rules",
                   R"({"name":"dns","listen_port":18053,"target_host":"nas","target_port":53,"protocol":"quic"})"),
              400, "protocol must be \"tcp\" or \"udp\"");
  EXPECT_FALSE(fs::exists(rulesFile()));

  REQUIRE_PRIVATE_NET();
  manager_->setAddress(test::kNodeAddr);
  std::string target = std::string(",\"target_host\":\"") + test::kTargetAddr + "\",\"target_port\":53";
  // An enabled UDP rule on 18053 with a 30-second idle time.
  auto udp = call("POST", "/api/rules",
                  R"({"name":"dns","listen_port":18053,"enabled":true,"protocol":"udp","udp_idle_seconds":30)" +
                      target + "}");
  ASSERT_EQ(udp.status, 201) << udp.body;
  auto v = parse(udp);
  EXPECT_EQ(v.find("protocol")->text, "udp");
  EXPECT_EQ(v.find("udp_idle_seconds")->text, "30");
  EXPECT_TRUE(v.find("running")->boolean);
  std::string stored = *files::readFile(rulesFile());
  // The file stores protocol before udp_idle_seconds, matched with its exact indentation.
  EXPECT_NE(stored.find("\"protocol\": \"udp\",\n    \"udp_idle_seconds\": 30,\n"), std::string::npos) << stored;

  // A TCP rule takes the same port 18053 and starts; TCP leaves protocol out of the answer.
  auto tcp = call("POST", "/api/rules", R"({"name":"dns-tcp","listen_port":18053,"enabled":true)" + target + "}");
  ASSERT_EQ(tcp.status, 201) << tcp.body;
  EXPECT_EQ(tcp.body.find("protocol"), std::string::npos);
  EXPECT_TRUE(parse(tcp).find("running")->boolean);

  auto second = call("POST", "/api/rules",
                     R"({"name":"dns2","listen_port":18053,"enabled":true,"protocol":"udp")" + target + "}");
  // A second UDP rule on the same port is refused, naming the first UDP rule.
  expectError(second, 409, "port 18053 is already used by \"dns\"");

  // The target test of a UDP rule: nothing listens on the target's port 9
  // there, so the refusal comes back.
  auto probe = call("POST", "/api/test-target",
                    std::string(R"({"name":"t","listen_port":1,"protocol":"udp","target_host":")") + test::kTargetAddr +
                        R"(","target_port":9})");
  expectError(probe, 502, "dial udp " + std::string(test::kTargetAddr) + ":9: read: connection refused");
}

}  // namespace
}  // namespace mp::publish
