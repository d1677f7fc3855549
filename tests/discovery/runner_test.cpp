/*
 * Tests the auto-peer runner end to end. runSelection fetches a directory page from a local
 * DirectoryServer, filters it by country and measures the peers against local listeners. It then
 * ranks them, writes the selection into the node config, sends removePeer and addPeer to the admin
 * endpoint through FakeCtl, and stores the outcome in the settings file. Later tests drive the
 * scheduled task through start and restartRunner, and the HTTP API through f.call and f.start.
 * They check that a settings update made while a run is in flight survives the run's own save.
 * Tests that override the probe clock or the minute length rely on the fixture's destructor to
 * undo it.
 */
#include <gtest/gtest.h>

#include <map>

#include "discovery/discovery.hpp"
#include "discovery/discovery.hpp"
#include "discovery/probe.hpp"
#include "harness.hpp"
#include "peers/peers.hpp"

namespace mp::discovery {
namespace {

using namespace std::chrono_literals;

// Every connect takes exactly one millisecond: equal latencies, so ranking
// falls to reliability and page order.
std::atomic<int64_t> fakeTicks{0};
// Starts at zero and advances one millisecond per call. Nothing resets it between tests, so only
// differences between readings are meaningful.
std::chrono::steady_clock::time_point fakeClock() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(fakeTicks++));
}

class Runner : public ::testing::Test {
 protected:
  // Passing nullptr and a one-minute length undoes what setProbeClock and setMinuteLength set, so
  // each test starts from the real clock and minute.
  ~Runner() override {
    testing::setProbeClock(nullptr);
    testing::setMinuteLength(std::chrono::minutes(1));
  }

  // A directory page from the fixture: each country's peers point at one
  // listener on 127.0.0.x (scheme and query kept); every fourth peer at an
  // address that refuses. Returns the page and, per country, its peers.
  std::string fixturePage() {
    std::vector<test::PageRow> rows;
    int countryIndex = 0, n = 0;
    for (const auto& [country, uris] : test::fixtureCountries()) {
      std::string ip = "127.0.0." + std::to_string(2 + countryIndex++);
      std::string up = listeners.add(ip);
      rows.push_back(test::heading(country));
      for (const auto& uri : uris) {
        // n counts peers across all countries, so every fourth peer overall (n = 4, 8, …) points
        // at a refusing port on its country's IP. The n % 100 column gives the peers varied
        // reliabilities.
        std::string address = test::withAuthority(uri, ++n % 4 == 0 ? test::Listeners::refused(ip) : up);
        rows.push_back(test::row(address, std::to_string(n % 100)));
        // Keys use the page's own country spelling, which the tests look up as "Japan" and
        // "Germany".
        byCountry[country].push_back(address);
      }
    }
    listeners.start();
    return test::directoryPage(rows);
  }

  // Awaits runSelection on the fixture's executor and returns its RunResult. The origin is Manual
  // unless a test says otherwise.
  RunResult run(PeerAutoSettings s, RunOrigin origin = RunOrigin::Manual, ContextPtr ctx = Context::background()) {
    return f.run(f.autoPeers().runSelection(ctx, true, std::move(s), origin));
  }

  // Starts from the defaults, so only the countries and the limit differ.
  PeerAutoSettings settings(std::vector<std::string> countries, int64_t limit) {
    PeerAutoSettings s = defaultAutoSettings();
    s.Countries = std::move(countries);
    s.Limit = limit;
    return s;
  }

  // Reads the peers back from the node config. On a read error the test is marked failed and an
  // empty list is returned, so the comparisons that follow still run.
  std::vector<std::string> configuredPeers() {
    auto p = peers::readPeers(f.app.configFile);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : std::vector<std::string>{};
  }

  PeerAutoSettings stored() {
    auto s = f.settingsFile().read();
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : PeerAutoSettings{};
  }

  // Each page is served under its own name and the app is pointed at it, so each test's fetches go
  // to a distinct path on the server.
  void usePage(const std::string& html, const std::string& name) {
    server.setPage(html, name);
    f.app.publicPeersURL = server.url("/" + name);
  }

  // Held by reference. Tests keep their pages and request counts apart by distinct names and query
  // strings.
  const test::DirectoryServer& server = test::directoryServer();
  test::AppFixture f;
  test::Listeners listeners;
  test::FakeCtl ctl;
  std::map<std::string, std::vector<std::string>> byCountry;
};

// Countries match without regard to case or surrounding spaces, yet they are stored trimmed with
// the user's case ("japan", "GERMANY"). LastMeasured holds every peer of the chosen countries,
// reachable or not. LastSelected is its first Limit entries. The admin endpoint sees one
// removePeer for the fixture's old peer, then one addPeer per selected peer in rank order.
TEST_F(Runner, KeepsTheCountriesAndTakesTheFastestUpToTheLimit) {
  usePage(fixturePage(), "countries.html");
  auto result = run(settings({"japan", " GERMANY"}, 3));
  ASSERT_FALSE(result.err) << result.err->message;
  const auto& s = result.settings;

  std::set<std::string> kept(byCountry["Japan"].begin(), byCountry["Japan"].end());
  kept.insert(byCountry["Germany"].begin(), byCountry["Germany"].end());
  EXPECT_EQ(s.LastMeasured.size(), byCountry["Japan"].size() + byCountry["Germany"].size());
  for (const auto& p : s.LastMeasured) EXPECT_TRUE(kept.contains(p.Address)) << p.Address;
  // Ranked: reachable ones first, in ascending latency.
  for (size_t i = 1; i < s.LastMeasured.size(); ++i) {
    const auto &a = s.LastMeasured[i - 1], &b = s.LastMeasured[i];
    // Consecutive entries must have b unreachable, or both reachable with non-decreasing latency.
    // Unreachable peers may appear in any order among themselves.
    EXPECT_TRUE(!b.reachable() || (a.reachable() && a.LatencyMS <= b.LatencyMS)) << i;
  }
  ASSERT_EQ(s.LastSelected.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s.LastSelected[i], s.LastMeasured[i].Address);
  EXPECT_EQ(s.LastError, "");
  EXPECT_FALSE(s.LastRunAt.isZero());

  EXPECT_EQ(configuredPeers(), s.LastSelected);
  EXPECT_NE(test::readAll(f.app.configFile).find("\"IfName\": \"auto\""), std::string::npos);
  std::vector<std::string> want = {"[-endpoint=" + f.app.adminEndpoint + "][removePeer][uri=tcp://old.example:1]"};
  for (const auto& a : s.LastSelected) want.push_back("[-endpoint=" + f.app.adminEndpoint + "][addPeer][uri=" + a + "]");
  EXPECT_EQ(ctl.calls(), want);

  // Comparing the encoded JSON checks that the whole stored struct equals the returned one.
  EXPECT_EQ(json::encode(stored()), json::encode(s));
  EXPECT_EQ(stored().Countries, (std::optional<std::vector<std::string>>({"japan", "GERMANY"})));
}

// With fakeClock every latency is equal, so the expected order is b(90), d(90) in page order, then
// e(70), a(50). The refused c comes last despite its reliability of 100. A limit of 2 takes b and
// d.
TEST_F(Runner, EqualLatenciesRankByReliabilityThenPageOrder) {
  std::string up = listeners.add();
  listeners.start();
  std::string down = test::Listeners::refused();
  usePage(test::directoryPage({test::heading("Norway"), test::row("tcp://" + up + "?a", "50"),
                               test::row("tls://" + up + "?b", "90"), test::row("tcp://" + down + "?c", "100"),
                               test::row("ws://" + up + "?d", "90"), test::row("wss://" + up + "?e", "70")}),
          "ties.html");
  testing::setProbeClock(fakeClock);
  auto result = run(settings({}, 2));
  ASSERT_FALSE(result.err) << result.err->message;
  std::vector<std::string> order;
  // Each address ends in its one-letter query, which serves as its label.
  for (const auto& p : result.settings.LastMeasured) order.push_back(p.Address.substr(p.Address.size() - 1));
  EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "e", "a", "c"}));
  EXPECT_EQ(result.settings.LastSelected,
            (std::vector<std::string>{"tls://" + up + "?b", "ws://" + up + "?d"}));
}

// The refused and quic peers still appear in LastMeasured, but only the reachable one is selected.
// Selecting fewer than the limit is not an error.
TEST_F(Runner, FewerReachableThanTheLimit) {
  std::string up = listeners.add();
  listeners.start();
  usePage(test::directoryPage({test::row("tcp://" + up), test::row("tcp://" + test::Listeners::refused()),
                               test::row("quic://" + up)}),
          "fewer.html");
  auto result = run(settings({}, 4));
  ASSERT_FALSE(result.err) << result.err->message;
  EXPECT_EQ(result.settings.LastSelected, std::vector<std::string>{"tcp://" + up});
  EXPECT_EQ(result.settings.LastMeasured.size(), 3u);
}

// Neither a country missing from the page nor the Tor and I2P choices yields a reachable peer. The
// error is stored with an empty selection, while the node config and the admin endpoint are left
// untouched.
TEST_F(Runner, NoReachablePeerLeavesTheNodeAlone) {
  std::string before = test::readAll(f.app.configFile);
  usePage(fixturePage(), "none.html");
  for (auto countries : {std::vector<std::string>{"Atlantis"}, std::vector<std::string>{"Tor", "I2P"}}) {
    auto result = run(settings(countries, 2));
    ASSERT_TRUE(result.err);
    EXPECT_EQ(result.err->message, "no reachable public peers found");
    EXPECT_EQ(stored().LastError, "no reachable public peers found");
    EXPECT_TRUE(stored().LastSelected.empty());
  }
  EXPECT_EQ(test::readAll(f.app.configFile), before);
  EXPECT_TRUE(ctl.calls().empty());
}

// Without an admin endpoint the config is still rewritten with the new peer. The returned error is
// the bare message, while the stored LastError adds the "hot reload failed: " prefix.
TEST_F(Runner, FailedHotReloadKeepsTheNewPeersInTheFile) {
  f.app.adminEndpoint.clear();
  std::string up = listeners.add();
  listeners.start();
  usePage(test::directoryPage({test::row("tcp://" + up)}), "reload.html");
  auto result = run(settings({}, 2));
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->message, "Yggdrasil admin endpoint is not configured");
  EXPECT_EQ(stored().LastError, "hot reload failed: Yggdrasil admin endpoint is not configured");
  EXPECT_EQ(configuredPeers(), std::vector<std::string>{"tcp://" + up});
}

// With the config file removed, the run fails and does not create the file.
TEST_F(Runner, UnwritableNodeConfigurationIsReported) {
  std::filesystem::remove(f.app.configFile);
  std::string up = listeners.add();
  listeners.start();
  usePage(test::directoryPage({test::row("tcp://" + up)}), "noconfig.html");
  auto result = run(settings({}, 2));
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->message, "Yggdrasil config is not ready yet");
  EXPECT_EQ(stored().LastError, "Yggdrasil config is not ready yet");
  EXPECT_FALSE(std::filesystem::exists(f.app.configFile));
}

// Validation rejects an interval below 10 before anything is written, so no settings file appears.
TEST_F(Runner, InvalidSettingsStoreNothing) {
  PeerAutoSettings s = defaultAutoSettings();
  s.IntervalMinutes = 5;
  auto result = run(s);
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->message, "interval_minutes must be at least 10");
  EXPECT_FALSE(std::filesystem::exists(f.app.autoConfigFile));
}

// A failed fetch updates LastError and LastRunAt but keeps LastSelected, LastMeasured and the
// configured peers from the previous run.
TEST_F(Runner, FetchFailureKeepsTheLastSelection) {
  std::string up = listeners.add();
  listeners.start();
  usePage(test::directoryPage({test::row("tcp://" + up)}), "keep.html");
  auto first = run(settings({}, 2), RunOrigin::Scheduled);
  ASSERT_FALSE(first.err) << first.err->message;
  PeerAutoSettings before = stored();

  f.app.publicPeersURL = server.url("/status/404");
  // The second run uses the settings the first run stored.
  auto second = run(stored(), RunOrigin::Scheduled);
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err->message, "public peers returned 404 Not Found");
  PeerAutoSettings after = stored();
  EXPECT_EQ(after.LastError, "public peers returned 404 Not Found");
  EXPECT_EQ(after.LastSelected, before.LastSelected);
  EXPECT_EQ(after.LastMeasured, before.LastMeasured);
  EXPECT_TRUE(before.LastRunAt.before(after.LastRunAt));
  EXPECT_EQ(configuredPeers(), before.LastSelected);
}

TEST_F(Runner, TimerRepeatsRunsUntilTheSettingsSayStop) {
  testing::setMinuteLength(5ms);  // an interval of 10 "minutes" is 50 ms
  std::string up = listeners.add();
  listeners.start();
  server.setPage(test::directoryPage({test::row("tcp://" + up)}), "timer.html");
  const std::string path = "/timer.html?timer";
  f.app.publicPeersURL = server.url(path);
  PeerAutoSettings s = defaultAutoSettings();
  s.Enabled = true;
  s.IntervalMinutes = 10;
  ASSERT_FALSE(f.settingsFile().write(s));

  f.autoPeers().start();
  EXPECT_TRUE(f.runnerPresent());
  // At least three fetches show that the timer fired repeatedly.
  ASSERT_TRUE(test::eventually([&] { return server.countRequests(path) >= 3; }));
  EXPECT_EQ(stored().LastError, "");
  EXPECT_TRUE(stored().Enabled);

  // Removed while the task waits: the next cycle reads the disabled
  // defaults and the task ends by itself.
  std::filesystem::remove(f.app.autoConfigFile);
  size_t settled = 0;
  // Waits until the request count holds still across 200 ms, then checks once more after another
  // 200 ms, so the task has stopped rather than merely slowed.
  ASSERT_TRUE(test::eventually([&] {
    size_t n = server.countRequests(path);
    std::this_thread::sleep_for(200ms);
    settled = server.countRequests(path);
    return n == settled;
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.countRequests(path), settled);
  EXPECT_TRUE(f.runnerPresent()) << "a task that ended by itself leaves its cancel function";
}

// The stored file does not load as usable settings, so start leaves no runner. restartRunner with
// valid settings does create one, but the task then reads the bad file and ends without fetching.
TEST_F(Runner, UnreadableSettingsEndTheTask) {
  const std::string path = "/status/404?unreadable";
  f.app.publicPeersURL = server.url(path);
  test::writeAll(f.app.autoConfigFile, R"({"enabled":true,"interval_minutes":3})");
  f.autoPeers().start();
  EXPECT_FALSE(f.runnerPresent());
  PeerAutoSettings s = defaultAutoSettings();
  s.Enabled = true;
  f.autoPeers().restartRunner(s);  // a task that finds the bad file ends at once
  EXPECT_TRUE(f.runnerPresent());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.countRequests(path), 0u);
}

// The page is delayed 20 s, so the PUT lands during the fetch and cancels the scheduled run. The
// run's save then merges onto the updated settings: Enabled, Countries and Limit come from the
// PUT, and only LastError comes from the run. Disabling also removes the runner.
TEST_F(Runner, SettingsUpdateDuringAScheduledRunIsNotUndone) {
  server.setPage(test::directoryPage({test::row("tcp://" + test::Listeners::refused())}), "put-sched.html");
  const std::string path = "/slow?ms=20000&put-sched";
  f.app.publicPeersURL = server.url(path);
  PeerAutoSettings s = defaultAutoSettings();
  s.Enabled = true;
  ASSERT_FALSE(f.settingsFile().write(s));
  f.autoPeers().start();
  ASSERT_TRUE(test::eventually([&] { return server.countRequests(path) == 1; }));

  auto put = f.call("PUT", "/api/peers/auto-settings", R"({"enabled":false,"countries":["Chile"],"limit":3})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The cancelled run still records its outcome, on top of the update.
  ASSERT_TRUE(test::eventually([&] { return !stored().LastError.empty(); }));
  PeerAutoSettings after = stored();
  EXPECT_EQ(after.LastError, "Get \"" + server.url(path) + "\": context canceled");
  EXPECT_FALSE(after.Enabled);
  EXPECT_EQ(after.Countries, (std::optional<std::vector<std::string>>({"Chile"})));
  EXPECT_EQ(after.Limit, 3);
  EXPECT_FALSE(f.runnerPresent());
}

TEST_F(Runner, SettingsUpdateDuringAManualRunIsNotUndone) {
  std::string up = listeners.add();
  listeners.start();
  server.setPage(test::directoryPage({test::heading("Norway"), test::row("tcp://" + up)}), "put-manual.html");
  // The run's fetch is held until the update has been answered.
  const std::string path = server.held("put-manual", "put-manual.html");
  f.app.publicPeersURL = server.url(path);
  auto manual = f.start("POST", "/api/peers/auto-select", R"({"enabled":true,"countries":["Norway"]})");
  ASSERT_TRUE(test::eventually([&] { return server.countRequests(path) == 1; }));
  auto put = f.call("PUT", "/api/peers/auto-settings", R"({"enabled":false,"countries":["Chile"],"limit":1})");
  server.release("put-manual");
  ASSERT_EQ(put.status, 200) << put.body;

  // The manual run answers with the merged settings: the PUT's fields plus this run's selection.
  auto answer = manual.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  PeerAutoSettings after = stored();
  EXPECT_FALSE(after.Enabled);
  EXPECT_EQ(after.Countries, (std::optional<std::vector<std::string>>({"Chile"})));
  EXPECT_EQ(after.Limit, 1);
  EXPECT_EQ(after.LastSelected, std::vector<std::string>{"tcp://" + up});
  EXPECT_EQ(answer.body, json::encode(after) + "\n");
  EXPECT_EQ(configuredPeers(), std::vector<std::string>{"tcp://" + up});
  EXPECT_FALSE(f.runnerPresent());
}

// The second manual run must not fetch until the first has finished. The stored Limit of 1 shows
// that the later request's body is the one saved last.
TEST_F(Runner, ManualRunsTakeTurns) {
  std::string up = listeners.add();
  listeners.start();
  server.setPage(test::directoryPage({test::row("tcp://" + up)}), "turns.html");
  // The first run's fetch is held until the test lets it go, so the first
  // run cannot have ended, however slow the machine, while the second is
  // looked at.
  const std::string path = server.held("turns", "turns.html");
  f.app.publicPeersURL = server.url(path);
  auto first = f.start("POST", "/api/peers/auto-select", "{}");
  ASSERT_TRUE(test::eventually([&] { return server.countRequests(path) == 1; }));
  auto second = f.start("POST", "/api/peers/auto-select", R"({"limit":1})");
  // A second run that did not wait would fetch within this bound.
  EXPECT_FALSE(test::eventually([&] { return server.countRequests(path) > 1; }, 500ms))
      << "the second run waits for the first";
  server.release("turns");
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(server.countRequests(path), 2u);
  EXPECT_EQ(stored().Limit, 1) << "the later run's body is what is stored";
}

}  // namespace
}  // namespace mp::discovery
