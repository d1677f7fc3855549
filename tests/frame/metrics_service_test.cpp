// GET /metrics of the real binary, read by real Prometheus parts: promtool
// checks the text, and a Prometheus server scrapes a rule that forwarded
// real traffic.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/service.hpp"

namespace mp::test {
namespace {

// A shell command's output (standard error included) and exit status.
std::pair<std::string, int> shell(const std::string& cmd) {
  // The "2>&1" makes standard error share the pipe, so promtool's findings and the script's
  // diagnostics land in `out` along with the echo lines.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns a wait status; only a normal exit yields its code, and death by a signal gives
  // -1, so it never passes as success.
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// The name holds an escaped quote, an escaped backslash and a newline, which the metrics label
// must carry escaped. The rule is disabled, so every per-rule sample is 0.
const char* kRules = R"([
  {
    "id": "rule-a",
    "name": "web \"main\" \\ two\nlines",
    "listen_port": 18080,
    "target_host": "nas.lan",
    "target_port": 80,
    "enabled": false,
    "created_at": "2026-01-02T03:04:05Z",
    "updated_at": "2026-01-02T03:04:05Z"
  }
])";

TEST(Metrics, StoredRulesNodeAndRunnerPassPromtool) {
  Service s;
  s.writeFile(s.dataDir + "/rules.json", kRules);
  // The fractional second in last_run_at survives as ".5" in the timestamp gauge, and a non-empty
  // last_error makes last_run_success 0.
  s.writeFile(s.dataDir + "/peer-auto.json",
              R"({"enabled":false,"limit":2,"interval_minutes":60,"timeout_ms":3000,)"
              R"("last_run_at":"2026-01-02T03:04:05.5Z","last_error":"directory: timed out"})");
  ASSERT_TRUE(s.start()) << s.log();

  auto r = s.get("/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string label = R"({rule="rule-a",name="web \"main\" \\ two\nlines",protocol="tcp"})";
  // Each needle is a substring search, and the trailing "\n" makes the value exactly 0. The first
  // two include their TYPE line to show the metadata sits directly above the sample, and
  // node_ready is 0 because no address file exists yet.
  for (const std::string line : {
           "# TYPE meshporter_rule_running gauge\nmeshporter_rule_running" + label + " 0\n",
           "# TYPE meshporter_rule_bytes_in_total counter\nmeshporter_rule_bytes_in_total" + label + " 0\n",
           "meshporter_rule_bytes_out_total" + label + " 0\n",
           "meshporter_rule_connections_total" + label + " 0\n",
           "meshporter_rule_live_connections" + label + " 0\n",
           "meshporter_rule_refused_connections_total" + label + " 0\n",
           "meshporter_rule_dial_failures_total" + label + " 0\n",
           "meshporter_rule_evicted_sessions_total" + label + " 0\n",
           std::string("meshporter_node_ready 0\n"),
           std::string("meshporter_auto_peers_last_run_timestamp_seconds 1767323045.5\n"),
           std::string("meshporter_auto_peers_last_run_success 0\n"),
           std::string("# TYPE process_cpu_seconds_total counter\n"),
           std::string("# TYPE process_open_fds gauge\n"),
       })
    EXPECT_NE(r.body.find(line), std::string::npos) << line << "\n" << r.body;

  std::string file = s.root() + "/metrics.txt";
  std::ofstream(file) << r.body;
  // promtool reads the saved text on standard input; status 0 means it parsed, and empty output
  // means no lint warning either.
  auto [out, code] = shell("promtool check metrics < " + file);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "") << "no lint findings expected";

  // Readiness follows the address file, as the status does.
  s.writeFile(s.runDir + "/address.txt", "201::1\n");
  // The service was not restarted, so readiness is read again per scrape; the leading newline pins
  // the match to a whole sample line.
  EXPECT_NE(s.get("/metrics").body.find("\nmeshporter_node_ready 1\n"), std::string::npos);

  // The same Host rules as every other route.
  auto foreign = parseResponse(rawExchange(
      "127.0.0.1", s.port, "GET /metrics HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body.find("meshporter_"), std::string::npos);
}

// In a private network namespace: 201::1 stands in for the node's mesh
// address and 10.77.0.1 for a LAN target, both on the namespace's own
// loopback interface; fixed ports are ours alone there.
TEST(Metrics, PrometheusScrapesARuleThatForwardedTraffic) {
  TempDir tmp;
  std::string script = tmp.path() + "/script.sh";
  // The prelude sets d and bin ahead of the raw script text, and set -u makes any unset variable
  // an error instead of an empty word.
  std::ofstream(script) << "set -u\nd=" << tmp.path() << "\nbin=" << MESHPORTER_BIN << "\n" << R"SH(
ip link set lo up
ip -6 addr add 201::1/128 dev lo nodad
ip addr add 10.77.0.1/32 dev lo
mkdir -p $d/www $d/run $d/prom
head -c 100000 /dev/zero > $d/www/file
python3 -m http.server --bind 10.77.0.1 --directory $d/www 8081 >/dev/null 2>&1 &
target=$!
echo 201::1 > $d/run/address.txt
$bin -listen 127.0.0.1:18080 -data-dir $d/data -run-dir $d/run -yggdrasil-data-dir $d/y -yggdrasil-script= >$d/service.log 2>&1 &
svc=$!
cat > $d/prom/prometheus.yml <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: meshporter
    static_configs:
      - targets: ['127.0.0.1:18080']
EOF
prometheus --config.file=$d/prom/prometheus.yml --storage.tsdb.path=$d/prom/data \
  --web.listen-address=127.0.0.1:19090 >$d/prom/log 2>&1 &
prom=$!
api=http://127.0.0.1:18080
for i in $(seq 100); do curl -s -m 1 $api/api/status | grep -q '"ready":true' && break; sleep 0.1; done
for i in $(seq 50); do curl -s -m 1 -o /dev/null http://10.77.0.1:8081/ && break; sleep 0.1; done
curl -s -m 5 -X POST -H 'Content-Type: application/json' $api/api/rules \
  -d '{"id":"web","name":"web","listen_port":18090,"target_host":"10.77.0.1","target_port":8081,"enabled":true}' >/dev/null
# The address watcher may hand the node address to the forwarders a tick
# after the status shows it: the rule runs from then on.
for i in $(seq 50); do curl -s -m 1 $api/api/rules | grep -q '"running":true' && break; sleep 0.1; done
echo got=$(curl -s -m 5 'http://[201::1]:18090/file' | wc -c)
want=$(curl -s -m 1 $api/metrics | sed -n 's/^meshporter_rule_bytes_out_total{rule="web",name="web",protocol="tcp"} //p')
echo served=$want
# Bounded: up to 30 s for Prometheus to start and scrape the counter.
q='http://127.0.0.1:19090/api/v1/query?query=meshporter_rule_bytes_out_total'
for i in $(seq 60); do
  r=$(curl -s -m 1 "$q")
  case "$r" in *'"rule":"web"'*'"'$want'"'*) break;; esac
  sleep 0.5
done
echo "query=$r"
echo "process=$(curl -s -m 1 'http://127.0.0.1:19090/api/v1/query?query=process_open_fds')"
kill $prom $svc $target; wait $prom $svc $target
)SH";
  // unshare -n gives the script a network namespace of its own, where the fixed ports 18080,
  // 18090, 19090 and 8081 cannot clash.
  auto [out, code] = shell("unshare -n sh " + script);
  // The file served is 100000 zero bytes, so got= counts the full body fetched through the rule's
  // listen port.
  EXPECT_NE(out.find("got=100000\n"), std::string::npos) << out;
  // The answer carries headers as well, so the counter holds a little more than the file.
  auto served = out.find("served=");
  ASSERT_NE(served, std::string::npos) << out;
  // The 7 skips "served=", and atol stops at the newline; an empty value reads as 0 and fails the
  // lower bound.
  long bytes = std::atol(out.c_str() + served + 7);
  EXPECT_GT(bytes, 100000) << out;
  // The HTTP headers of http.server's answer add some bytes over the 100000-byte file, but fewer
  // than 1000.
  EXPECT_LT(bytes, 101000) << out;
  EXPECT_NE(out.find("\"__name__\":\"meshporter_rule_bytes_out_total\""), std::string::npos) << out;
  // Prometheus returns the labels sorted by name and adds job from the scrape config.
  EXPECT_NE(out.find("\"job\":\"meshporter\",\"name\":\"web\",\"protocol\":\"tcp\",\"rule\":\"web\"},\"value\":["),
            std::string::npos)
      << out;
  // An instant-query sample ends with its value as a string, so this ties the scraped value to the
  // one read straight from /metrics.
  EXPECT_NE(out.find(",\"" + std::to_string(bytes) + "\"]}]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"__name__\":\"process_open_fds\""), std::string::npos) << out;
}

}  // namespace
}  // namespace mp::test
