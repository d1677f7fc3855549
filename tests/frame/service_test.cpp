// The real binary, started in private directories: start-up order, signals,
// the HTTP surface as a client sees it, and the health-check mode.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "support/service.hpp"

namespace mp::test {
namespace {

namespace fs = std::filesystem;

// Runs a shell script in a private network namespace with loopback up, so
// fixed ports and made-up addresses are ours alone.
std::string runIsolated(const std::string& script) {
  TempDir tmp;
  std::string path = tmp.path() + "/script.sh";
  std::ofstream(path) << "set -u\nip link set lo up\nd=" << tmp.path() << "\nbin=" << MESHPORTER_BIN << "\n"
                      << script;
  std::string cmd = "unshare -n sh " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Service, ServesAndStopsCleanlyOnSIGTERM) {
  Service s;
  ASSERT_TRUE(s.start()) << s.log();
  auto r = s.get("/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"address\":\"\",\"network_status\":\"\",\"ready\":false}\n");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  // The run directory is made at start-up; the data directory waits for the first save.
  EXPECT_TRUE(fs::is_directory(s.runDir));
  EXPECT_FALSE(fs::exists(s.dataDir));

  auto head = s.call("HEAD", "/api/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Type"), "application/json");

  s.signal(SIGTERM);
  s.signal(SIGTERM);  // a second signal during shutdown is absorbed
  EXPECT_EQ(s.waitExit(), 0) << s.log();
  EXPECT_NE(s.log().find("management server listening on 127.0.0.1:" + std::to_string(s.port)), std::string::npos);
}

TEST(Service, OversizedHeadersGet431AndTheServerLives) {
  Service s;
  ASSERT_TRUE(s.start()) << s.log();
  auto r = s.call("GET", "/api/status", "", {{"X-Big", std::string(70000, 'a')}});
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(s.get("/healthz").status, 200);
}

TEST(Service, HeaderReadLimitClosesStalledConnections) {
  Service s;
  ASSERT_TRUE(s.start()) << s.log();
  auto start = std::chrono::steady_clock::now();
  // Half a request line, then silence: the server hangs up after 5 seconds.
  std::string out = rawExchange("127.0.0.1", s.port, "GET /api/sta", 9000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, "");
  // The limit starts when the connection is accepted, after `start`: never
  // sooner than 5 s. The upper side leaves room for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
}

TEST(Service, LauncherRunsAndIsKilledAtShutdown) {
  TempDir tmp;
  std::string script = tmp.path() + "/launcher";
  std::string pidFile = tmp.path() + "/launcher.pid";
  std::ofstream(script) << "#!/bin/sh\necho $$ > " << pidFile << "\necho \"$RUN_DIR\" > " << tmp.path()
                        << "/env\nexec sleep 60\n";
  fs::permissions(script, fs::perms::owner_all);
  Service::Options o;
  o.script = script;
  o.env = {"RUN_DIR=/from/env"};
  Service s(o);
  ASSERT_TRUE(s.start()) << s.log();
  for (int i = 0; i < 100 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());
  std::string env;
  std::ifstream(tmp.path() + "/env") >> env;
  EXPECT_EQ(env, "/from/env");  // the launcher inherits the service's environment
  s.signal(SIGTERM);
  EXPECT_EQ(s.waitExit(), 0) << s.log();
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // the launcher is gone
}

TEST(Service, StartUpFailuresEndWithStatusOne) {
  {
    Service::Options o;
    o.script = "/nonexistent/launcher";
    o.waitReady = false;
    Service s(o);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.waitExit(), 1);
    EXPECT_NE(s.log().find("/nonexistent/launcher"), std::string::npos) << s.log();
    EXPECT_TRUE(fs::is_directory(s.runDir));  // made before the launcher failed
  }
  {
    // A bad rules file ends start-up before the run directory exists.
    Service::Options o;
    o.waitReady = false;
    Service s(o);
    s.writeFile(s.dataDir + "/rules.json", "{not json");
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.waitExit(), 1);
    EXPECT_NE(s.log().find("decode rules: "), std::string::npos) << s.log();
    EXPECT_FALSE(fs::exists(s.runDir));
  }
  {
    // The port is taken: the listening line, then the fatal error.
    Service first;
    ASSERT_TRUE(first.start());
    Service::Options o;
    o.waitReady = false;
    o.listen = "127.0.0.1:" + std::to_string(first.port);
    Service s(o);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.waitExit(), 1);
    std::string log = s.log();
    auto listening = log.find("management server listening on");
    auto inUse = log.find("address already in use");
    EXPECT_NE(listening, std::string::npos) << log;
    EXPECT_NE(inUse, std::string::npos) << log;
    EXPECT_LT(listening, inUse);
  }
}

TEST(Service, HealthCheckProbesFixedLoopbackPort) {
  std::string out = runIsolated(R"SH(
$bin -healthcheck; echo none=$?
$bin -listen 127.0.0.1:8080 -data-dir $d/data -run-dir $d/run -yggdrasil-data-dir $d/y -yggdrasil-script= 2>/dev/null &
p=$!
for i in $(seq 100); do $bin -healthcheck 2>/dev/null && break; sleep 0.05; done
$bin -healthcheck -listen :9999; echo up=$?
kill $p; wait $p
)SH");
  EXPECT_NE(out.find("Get \"http://127.0.0.1:8080/healthz\": dial tcp 127.0.0.1:8080: connect: connection refused"),
            std::string::npos) << out;
  EXPECT_NE(out.find("none=1"), std::string::npos) << out;
  EXPECT_NE(out.find("up=0"), std::string::npos) << out;
}

TEST(Service, ManagementAPIIsNotServedOnMeshAddresses) {
  // 201::1 stands in for the node's mesh address, fd00::1 for a LAN address.
  std::string out = runIsolated(R"SH(
ip -6 addr add 201::1/128 dev lo nodad; ip -6 addr add fd00::1/128 dev lo nodad
code() { curl -s -m 3 -o /dev/null -w '%{http_code}' "$1"; }
$bin -listen :18080 -data-dir $d/data -run-dir $d/run -yggdrasil-data-dir $d/y -yggdrasil-script= 2>/dev/null &
p=$!
for i in $(seq 100); do [ "$(code http://127.0.0.1:18080/healthz)" = 200 ] && break; sleep 0.05; done
echo v4=$(code http://127.0.0.1:18080/healthz)
echo v6=$(code 'http://[::1]:18080/healthz')
echo lan=$(code 'http://[fd00::1]:18080/healthz')
echo mesh=$(code 'http://[201::1]:18080/healthz')
kill $p; wait $p
$bin -listen '[201::1]:18081' -data-dir $d/data -run-dir $d/run -yggdrasil-data-dir $d/y -yggdrasil-script= 2>/dev/null &
p=$!
for i in $(seq 100); do [ "$(code 'http://[201::1]:18081/healthz')" = 200 ] && break; sleep 0.05; done
echo chosen=$(code 'http://[201::1]:18081/healthz')
kill $p; wait $p
)SH");
  EXPECT_NE(out.find("v4=200"), std::string::npos) << out;
  EXPECT_NE(out.find("v6=200"), std::string::npos) << out;
  EXPECT_NE(out.find("lan=200"), std::string::npos) << out;
  EXPECT_NE(out.find("mesh=000"), std::string::npos) << out;
  EXPECT_NE(out.find("chosen=200"), std::string::npos) << out;
}

TEST(Service, RequestBodiesAreReadThroughTheLimit) {
  Service s;
  ASSERT_TRUE(s.start()) << s.log();
  // The JSON value is still open at byte 65,536: cut short, refused, nothing stored.
  std::string body = R"({"name":")" + std::string(70000, 'a') + R"(","listen_port":1})";
  auto r = s.call("POST", "/api/rules", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_NE(r.body.find("\"error\":"), std::string::npos);
  EXPECT_EQ(s.get("/api/rules").body, "[]\n");
  // A body past the server's own cap is refused whole and the server lives on.
  auto huge = s.call("PUT", "/api/peers", std::string(5 * 1024 * 1024, ' '));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(s.get("/healthz").status, 200);
}

// Creates the rule that route tests work on; its id, or "" after a failure.
std::string createWebRule(Service& s) {
  auto made = s.call("POST", "/api/rules", R"({"name":"web","listen_port":18080,"target_host":"10.1.2.3","target_port":80})");
  auto at = made.body.find("\"id\":\"");
  if (made.status != 201 || at == std::string::npos) {
    ADD_FAILURE() << made.status << " " << made.body;
    return "";
  }
  at += 6;
  return made.body.substr(at, made.body.find('"', at) - at);
}

// Every route of the assembled table, reached with its own method: each row's
// answer is one only that route's handler gives (its own refusal of a bad
// body, or its own answer), never the table's "not found".
TEST(Service, EveryRouteReachesItsOwnHandler) {
  Service::Options o;
  // The directory is a loopback port nobody listens on.
  std::string directory = "https://127.0.0.1:" + std::to_string(freePort()) + "/";
  o.extraArgs = {"-public-peers-url", directory};
  Service s(o);
  ASSERT_TRUE(s.start()) << s.log();
  std::string id = createWebRule(s);
  ASSERT_FALSE(id.empty());
  std::string rule = "/api/rules/" + id;
  std::string unreachable = "{\"error\":\"Get \\\"" + directory + "\\\": ...";
  struct Row {
    std::string method, path, body;
    int status;
    std::string answer;  // the exact body, or its start when it ends in "..."
  };
  const Row rows[] = {
      {"GET", "/healthz", "", 200, "ok\n"},
      {"GET", "/api/status", "", 200, "{\"address\":\"\",\"network_status\":\"\",\"ready\":false}\n"},
      {"GET", "/metrics", "", 200, "# HELP meshporter_node_ready ..."},
      {"GET", "/api/peers", "", 200, "{\"peers\":[],\"config_available\":false}\n"},
      {"PUT", "/api/peers", R"({"peers":["tcp://"]})", 500, "{\"error\":\"Yggdrasil config is not ready yet\"}\n"},
      {"GET", "/api/peer-candidates", "", 200, "[]\n"},
      {"PUT", "/api/peer-candidates", "{}", 400,
       "{\"error\":\"json: cannot unmarshal object into a value of type array\"}\n"},
      {"GET", "/api/peers/active-latency", "", 200, "{\"count\":0}\n"},
      {"POST", "/api/peers/measure", "{}", 400, "{\"error\":\"at least one peer is required\"}\n"},
      {"GET", "/api/public-peers", "", 502, unreachable},
      {"GET", "/api/peers/auto-settings", "", 200,
       "{\"enabled\":false,\"countries\":[],\"limit\":2,\"interval_minutes\":360,\"timeout_ms\":1500,"
       "\"last_run_at\":\"0001-01-01T00:00:00Z\"}\n"},
      {"PUT", "/api/peers/auto-settings", R"({"limit":"y"})", 400,
       "{\"error\":\"json: cannot unmarshal string into field \\\"limit\\\" of type int64\"}\n"},
      {"POST", "/api/peers/auto-select", "{}", 502, unreachable},
      {"GET", "/api/rules", "", 200, "[{\"id\":\"" + id + "\",..."},
      {"POST", "/api/rules", R"({"name":1})", 400,
       "{\"error\":\"json: cannot unmarshal number into field \\\"name\\\" of type string\"}\n"},
      {"PUT", rule, R"({"name":2})", 400,
       "{\"error\":\"json: cannot unmarshal number into field \\\"name\\\" of type string\"}\n"},
      {"POST", rule + "/start", "", 409, "{\"error\":\"Yggdrasil address is not ready\"}\n"},
      {"POST", rule + "/stop", "", 200, "{\"id\":\"" + id + "\",\"name\":\"web\",..."},
      {"GET", rule + "/connections", "", 200, "{\"live\":[],\"recent\":[]}\n"},
      {"GET", "/api/rules/nope/connections", "", 404, "{\"error\":\"file does not exist\"}\n"},
      {"POST", "/api/test-target", R"({"target_port":"x"})", 400,
       "{\"error\":\"json: cannot unmarshal string into field \\\"target_port\\\" of type int64\"}\n"},
      {"DELETE", rule, "", 204, ""},
      {"DELETE", rule, "", 404, "{\"error\":\"file does not exist\"}\n"},
  };
  for (const auto& row : rows) {
    auto r = s.call(row.method, row.path, row.body);
    std::string what = row.method + " " + row.path;
    EXPECT_EQ(r.status, row.status) << what;
    if (row.answer.ends_with("..."))
      EXPECT_EQ(r.body.substr(0, row.answer.size() - 3), row.answer.substr(0, row.answer.size() - 3)) << what;
    else
      EXPECT_EQ(r.body, row.answer) << what;
  }
}

// Each endpoint reads its body up to its own limit: a JSON value that ends
// on the limit's last byte is taken, one that needs one byte more is cut
// short. The value is padded in front with white space to the exact size.
TEST(Service, BodyLimitsEndExactlyAtTheirByte) {
  Service::Options o;
  std::string directory = "https://127.0.0.1:" + std::to_string(freePort()) + "/";
  o.extraArgs = {"-public-peers-url", directory};
  Service s(o);
  std::string unreachable = "{\"error\":\"Get \\\"" + directory + "\\\": ...";
  ASSERT_TRUE(s.start()) << s.log();
  // A rule to update.
  std::string id = createWebRule(s);
  ASSERT_FALSE(id.empty());
  std::string rulePath = "/api/rules/" + id;
  struct Row {
    std::string method, path;
    size_t limit;
    std::string value;     // taken when it ends on the last byte
    int status;            // the answer to the value taken...
    std::string answer;    // ...exactly, or its start when it ends in "..."
  };
  const Row rows[] = {
      {"POST", "/api/rules", 65536, R"({"name":""})", 400, "{\"error\":\"name is required\"}\n"},
      {"PUT", rulePath, 65536, R"({"name":""})", 400, "{\"error\":\"name is required\"}\n"},
      {"POST", "/api/test-target", 65536, R"({"target_host":""})", 400, "{\"error\":\"name is required\"}\n"},
      {"PUT", "/api/peers", 65536, R"({"peers":["tcp://"]})", 500, "{\"error\":\"Yggdrasil config is not ready yet\"}\n"},
      {"PUT", "/api/peer-candidates", 524288, "[]", 200, "[]\n"},
      {"POST", "/api/peers/measure", 65536, "{}", 400, "{\"error\":\"at least one peer is required\"}\n"},
      {"PUT", "/api/peers/auto-settings", 65536, R"({"limit":3})", 200,
       "{\"enabled\":false,\"countries\":null,\"limit\":3,\"interval_minutes\":360,\"timeout_ms\":1500,"
       "\"last_run_at\":\"0001-01-01T00:00:00Z\"}\n"},
      {"POST", "/api/peers/auto-select", 65536, R"({"limit":3})", 502, unreachable},
  };
  for (const auto& row : rows) {
    std::string what = row.method + " " + row.path;
    auto atLimit = s.call(row.method, row.path, std::string(row.limit - row.value.size(), ' ') + row.value);
    EXPECT_EQ(atLimit.status, row.status) << what;
    if (row.answer.ends_with("..."))
      EXPECT_EQ(atLimit.body.substr(0, row.answer.size() - 3), row.answer.substr(0, row.answer.size() - 3)) << what;
    else
      EXPECT_EQ(atLimit.body, row.answer) << what;
    auto beyond = s.call(row.method, row.path, std::string(row.limit + 1 - row.value.size(), ' ') + row.value);
    EXPECT_EQ(beyond.status, 400) << what;
    EXPECT_EQ(beyond.body, "{\"error\":\"unexpected EOF\"}\n") << what;
  }
}

// The raw answer's status code, or 0.
int statusOf(const std::string& raw) { return parseResponse(raw).status; }

std::string requestWithHost(const std::string& host) {
  return "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// A page on a rebound name sends its own name: only names the operator gave
// are answered.
TEST(Service, HostNamesTheOperatorDidNotGiveAreRefused) {
  Service s;
  ASSERT_TRUE(s.start()) << s.log();
  std::string port = std::to_string(s.port);
  char machine[256] = {};
  ::gethostname(machine, sizeof machine - 1);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},  {"localhost:" + port, 200}, {"LocalHost", 200},
      {"console.localhost:" + port, 200}, {"[::1]:" + port, 200}, {"192.168.1.9", 200},
      {std::string(machine), 200},  {"evil.example:" + port, 403}, {"evil.example", 403},
      {"localhost.evil.example", 403},
  };
  for (const auto& c : cases) {
    auto r = parseResponse(rawExchange("127.0.0.1", s.port, requestWithHost(c.host)));
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_NE(r.body.find("-allowed-hosts"), std::string::npos) << r.body;
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    }
  }
  // HTTP/1.0 without any Host names nothing to rebind.
  EXPECT_EQ(statusOf(rawExchange("127.0.0.1", s.port, "GET /api/status HTTP/1.0\r\n\r\n")), 200);

  Service::Options named;
  named.extraArgs = {"-allowed-hosts", "nas.home, Evil.Example"};
  Service withNames(named);
  ASSERT_TRUE(withNames.start()) << withNames.log();
  EXPECT_EQ(statusOf(rawExchange("127.0.0.1", withNames.port, requestWithHost("evil.example"))), 200);
  EXPECT_EQ(statusOf(rawExchange("127.0.0.1", withNames.port, requestWithHost("nas.home:8080"))), 200);
  EXPECT_EQ(statusOf(rawExchange("127.0.0.1", withNames.port, requestWithHost("other.example"))), 403);

  Service::Options open;
  open.env = {"ALLOWED_HOSTS=*"};
  Service anyName(open);
  ASSERT_TRUE(anyName.start()) << anyName.log();
  EXPECT_EQ(statusOf(rawExchange("127.0.0.1", anyName.port, requestWithHost("other.example"))), 200);
}

TEST(Service, HTTP11RequestsNameExactlyOneHost) {
  Service s;
  ASSERT_TRUE(s.start()) << s.log();
  auto none = parseResponse(rawExchange("127.0.0.1", s.port, "GET /api/status HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "400 Bad Request: missing required Host header");
  auto two = parseResponse(
      rawExchange("127.0.0.1", s.port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body, "400 Bad Request: too many Host headers");
}

// Every answer is dated; the server's own refusals are no more cacheable
// than the API's answers.
TEST(Service, AnswersAreDatedAndRefusalsNotStored) {
  Service s;
  ASSERT_TRUE(s.start()) << s.log();
  auto ok = s.get("/api/status");
  EXPECT_NE(ok.header("Date"), "");
  EXPECT_TRUE(ok.header("Date").ends_with(" GMT")) << ok.header("Date");
  const HttpResponse refusals[] = {
      s.call("GET", "/api/status", "", {{"X-Big", std::string(70000, 'a')}}),
      s.call("PUT", "/api/peers", std::string(5 * 1024 * 1024, ' ')),
      parseResponse(rawExchange("127.0.0.1", s.port, "GET /api/status HTTP/1.1\r\n\r\n")),
  };
  for (const auto& r : refusals) {
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << r.status;
    EXPECT_NE(r.header("Date"), "") << r.status;
  }
}

TEST(Service, ALauncherThatEndsIsLoggedAndShownUntilTheNodeReportsAgain) {
  TempDir tmp;
  std::string script = tmp.path() + "/launcher";
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  Service::Options o;
  o.script = script;
  Service s(o);
  ASSERT_TRUE(s.start()) << s.log();
  std::string shown;
  for (int i = 0; i < 250 && shown.empty(); ++i) {
    auto v = json::parseWhole(s.get("/api/status").body);
    if (v) shown = v->find("network_status")->text;
    if (shown.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(shown, "node launcher exited: exit status 3");
  EXPECT_NE(s.log().find("node launcher exited: exit status 3"), std::string::npos) << s.log();

  // A status file written afterwards is newer news.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.writeFile(s.runDir + "/status", "running, 1 peers\n");
  auto v = json::parseWhole(s.get("/api/status").body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("network_status")->text, "running, 1 peers");
  s.signal(SIGTERM);
  EXPECT_EQ(s.waitExit(), 0) << s.log();
}

// Whether a process with `word` among its arguments is alive.
bool processWithArgument(const std::string& word) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(start, end - start, word) == 0) return true;
      start = end + 1;
    }
  }
  return false;
}

// A start-up that fails after the node was launched takes the node down too.
TEST(Service, AFailedStartStopsTheLauncher) {
  TempDir tmp;
  std::string script = tmp.path() + "/launcher";
  // A sleep only this test starts.
  std::string marker = "60." + std::to_string(::getpid());
  std::ofstream(script) << "#!/bin/sh\nexec sleep " << marker << "\n";
  fs::permissions(script, fs::perms::owner_all);
  Service first;
  ASSERT_TRUE(first.start());
  Service::Options o;
  o.script = script;
  o.waitReady = false;
  o.listen = "127.0.0.1:" + std::to_string(first.port);
  Service s(o);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(s.waitExit(), 1);
  EXPECT_FALSE(processWithArgument(marker)) << "the launcher outlived the service";
  if (processWithArgument(marker)) std::system(("pkill -f 'sleep " + marker + "'").c_str());
}

}  // namespace
}  // namespace mp::test
