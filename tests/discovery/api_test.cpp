/*
 * Calls the discovery HTTP endpoints through an AppFixture and compares status and body exactly,
 * covering the public peer list read from a directory page, peer measurement, and the stored
 * automatic selection settings with their background runner. Pages come from one DirectoryServer
 * that all tests share, so each test serves its page under its own name or query. Reachable peers
 * are loopback ports from Listeners. The runner's work shows up as requests counted for its page
 * URL.
 */
#include <gtest/gtest.h>

#include "discovery/auto_settings.hpp"
#include "harness.hpp"

namespace mp::discovery {
namespace {

using namespace std::chrono_literals;

class Api : public ::testing::Test {
 protected:
  // Serves html under name and points the app's directory fetch at it.
  void usePage(const std::string& html, const std::string& name) {
    server.setPage(html, name);
    f.app.publicPeersURL = server.url("/" + name);
  }
  const test::DirectoryServer& server = test::directoryServer();
  test::AppFixture f;
  test::Listeners listeners;
};

// Joins the address of each array element with single spaces in response order, so one comparison
// checks both the set and the order; a body that is not JSON comes back marked as such.
std::string addressesOf(const std::string& body) {
  auto v = json::parseWhole(body);
  if (!v) return "not JSON: " + body;
  std::string out;
  for (const auto& p : v->items) out += (out.empty() ? "" : " ") + p.find("address")->text;
  return out;
}

TEST_F(Api, PublicPeersFiltersByTheFirstCountriesValue) {
  // Rows before the first heading have no country, and each heading sets the country of the rows
  // below it.
  usePage(test::directoryPage({test::row("tcp://none:1"), test::heading("Japan"), test::row("tcp://j:1"),
                               test::heading("United States"), test::row("tcp://us:1"), test::heading("Germany"),
                               test::row("tcp://de:1"), test::row("tcp://de:2")}),
          "api.html");
  // Only the first countries parameter counts, and its commas split names that must match whole,
  // without regard to case. Names that trim to nothing are ignored, so a list of blanks keeps
  // every row, while the partial name United matches nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"", "tcp://none:1 tcp://j:1 tcp://us:1 tcp://de:1 tcp://de:2"},
      {"countries=", "tcp://none:1 tcp://j:1 tcp://us:1 tcp://de:1 tcp://de:2"},
      {"countries=%2C+%2C", "tcp://none:1 tcp://j:1 tcp://us:1 tcp://de:1 tcp://de:2"},
      {"countries=germany%2C+JAPAN", "tcp://j:1 tcp://de:1 tcp://de:2"},
      {"countries=united+states&countries=japan", "tcp://us:1"},
      {"countries=United", ""},
  };
  for (const auto& [query, want] : cases) {
    auto w = f.call("GET", "/api/public-peers" + std::string(query.empty() ? "" : "?") + query);
    ASSERT_EQ(w.status, 200) << query;
    EXPECT_EQ(addressesOf(w.body), want) << query;
  }
  auto w = f.call("GET", "/api/public-peers");
  // Members appear in the order country, address, status, reliability.
  EXPECT_NE(w.body.find(R"({"country":"Japan","address":"tcp://j:1","status":"Online","reliability":100})"),
            std::string::npos)
      << w.body;
  EXPECT_EQ(*w.get("Content-Type"), "application/json");
}

TEST_F(Api, PublicPeersEmptyPageIsAnEmptyArray) {
  usePage("<html></html>", "empty.html");
  auto w = f.call("GET", "/api/public-peers?countries=Japan");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]\n");
}

TEST_F(Api, PublicPeersDirectoryFailureIs502) {
  // A 404 from the directory is answered with 502 and the directory's status line.
  f.app.publicPeersURL = server.url("/status/404");
  auto w = f.call("GET", "/api/public-peers?countries=Japan");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "{\"error\":\"public peers returned 404 Not Found\"}\n");
}

TEST_F(Api, MeasureRefusesInOrderOfTheChecks) {
  std::string many, manyPlusDup;
  for (int i = 0; i < 1001; ++i) many += std::string(i ? "," : "") + "\"quic://h" + std::to_string(i) + ":1\"";
  // Each case passes the checks before it and breaks the next one, in this order: JSON syntax,
  // field types, unknown fields, integer timeout, empty list, whitespace inside a peer, the
  // 1000-peer limit and the timeout range. Blank entries are dropped before the empty check. The
  // 1001-peer case also has timeout 1, which shows that the count is checked first.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected EOF"},
      {R"({"peers":"tcp://a:1"})", "json: cannot unmarshal string into field \"peers\" of type array"},
      {R"({"peers":["tcp://a:1"],"extra":1})", "json: unknown field \"extra\""},
      {R"({"peers":["tcp://a:1"],"timeout_ms":1.5})", "json: cannot unmarshal number 1.5 into field \"timeout_ms\" of type int64"},
      {R"({"peers":[]})", "at least one peer is required"},
      {R"({"peers":["  ",""]})", "at least one peer is required"},
      {R"({"peers":["tcp://a:1 tcp://b:2"]})", "peer \"tcp://a:1 tcp://b:2\" must not contain whitespace"},
      {R"({"peers":[)" + many + R"(],"timeout_ms":1})", "at most 1000 peers can be measured at once"},
      {R"({"peers":["tcp://a:1"],"timeout_ms":249})", "timeout_ms must be between 250 and 5000"},
      {R"({"peers":["tcp://a:1"],"timeout_ms":5001})", "timeout_ms must be between 250 and 5000"},
  };
  for (const auto& [body, want] : cases) {
    auto w = f.call("POST", "/api/peers/measure", body);
    EXPECT_EQ(w.status, 400) << body.substr(0, 80);
    auto err = json::parseWhole(w.body);
    ASSERT_TRUE(err) << w.body;
    EXPECT_EQ(err->find("error")->text, want) << body.substr(0, 80);
  }
}

TEST_F(Api, MeasureTakesAThousandAfterCleaning) {
  std::string list;
  for (int i = 0; i < 1000; ++i) list += "\"quic://h" + std::to_string(i) + ":1\",";
  list += "\" quic://h0:1 \"";
  auto w = f.call("POST", "/api/peers/measure", R"({"peers":[)" + list + R"(],"timeout_ms":-5})");
  ASSERT_EQ(w.status, 200) << w.body.substr(0, 200);
  auto v = json::parseWhole(w.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items.size(), 1000u);
}

TEST_F(Api, MeasureRanksReachablePeersFirst) {
  std::string up = listeners.add();
  listeners.start();
  std::string down = test::Listeners::refused();
  auto w = f.call("POST", "/api/peers/measure",
                  R"({"peers":["quic://)" + up + R"(","tcp://)" + down + R"(","tls://)" + up + R"("],"timeout_ms":250})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The reachable tls peer comes first, then the quic peer that cannot be dialed over TCP, and the
  // refused tcp peer comes last even though it was listed before tls.
  EXPECT_EQ(addressesOf(w.body), "tls://" + up + " quic://" + up + " tcp://" + down);
  // A peer that was not measured carries latency_error and has no latency_ms.
  EXPECT_NE(w.body.find(R"({"country":"","address":"quic://)" + up +
                        R"(","status":"","reliability":0,"latency_error":"protocol is not TCP measurable"})"),
            std::string::npos)
      << w.body;
  EXPECT_NE(w.body.find(R"("address":"tls://)" + up + R"(","status":"","reliability":0)"), std::string::npos);
}

TEST_F(Api, AutoSettingsWithoutAFile) {
  auto w = f.call("GET", "/api/peers/auto-settings");
  EXPECT_EQ(w.status, 200);
  // Without a file the defaults come back: disabled, no countries, limit 2, 360 minutes, 1500 ms
  // and a zero last run time.
  EXPECT_EQ(w.body,
            R"({"enabled":false,"countries":[],"limit":2,"interval_minutes":360,"timeout_ms":1500,)"
            R"("last_run_at":"0001-01-01T00:00:00Z"})"
            "\n");
}

TEST_F(Api, AutoSettingsUnreadableFileIs500) {
  test::writeAll(f.app.autoConfigFile, "{\"limit\":");
  auto w = f.call("GET", "/api/peers/auto-settings");
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(w.body.find("decode auto peer settings: "), std::string::npos) << w.body;
}

TEST_F(Api, AutoSettingsUpdate) {
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the whole body
  } cases[] = {
      {"{}", 200,
       R"({"enabled":false,"countries":null,"limit":2,"interval_minutes":360,"timeout_ms":1500,)"
       R"("last_run_at":"0001-01-01T00:00:00Z"})"},
      {R"({"limit":9,"countries":["Japan, Germany",""],"timeout_ms":0})", 200,
       R"({"enabled":false,"countries":["Japan","Germany"],"limit":4,"interval_minutes":360,"timeout_ms":1500,)"
       R"("last_run_at":"0001-01-01T00:00:00Z"})"},
      {R"({"interval_minutes":9})", 400, R"({"error":"interval_minutes must be at least 10"})"},
      {R"({"interval_minutes":-5,"timeout_ms":1})", 400, R"({"error":"interval_minutes must be at least 10"})"},
      {R"({"timeout_ms":-1})", 400, R"({"error":"timeout_ms must be between 250 and 5000"})"},
      {R"({"enabled":false,"bogus":true})", 400, R"({"error":"json: unknown field \"bogus\""})"},
  };
  // Case two shows the cleaning: limit 9 comes back as 4, the comma list is split and the blank
  // entry dropped, and timeout_ms 0 becomes 1500. In case four both interval and timeout are bad,
  // and the interval is the one reported.
  for (const auto& c : cases) {
    std::string before = f.storedSettings();
    auto w = f.call("PUT", "/api/peers/auto-settings", c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.answer + "\n") << c.body;
    // A good request replaces the file with the indented encoding of that request's settings
    // alone, and a refused one leaves the file as it was.
    if (c.status == 200) EXPECT_EQ(f.storedSettings(), json::encodeIndented(*decodeAutoSettings(c.body)) + "\n");
    else EXPECT_EQ(f.storedSettings(), before) << c.body;
  }
}

// A successful update clears the last error, the last selection and the last run time.
TEST_F(Api, AutoSettingsUpdateErasesTheLastOutcome) {
  PeerAutoSettings s = defaultAutoSettings();
  s.LastError = "earlier";
  s.LastSelected = {"tcp://a:1"};
  // write returns an error, which is empty on success.
  ASSERT_FALSE(f.settingsFile().write(s));
  ASSERT_EQ(f.call("PUT", "/api/peers/auto-settings", R"({"limit":3})").status, 200);
  auto back = f.settingsFile().read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LastError, "");
  EXPECT_TRUE(back->LastSelected.empty());
  EXPECT_TRUE(back->LastRunAt.isZero());
}

TEST_F(Api, AutoSettingsUpdateStartsAndStopsTheRunner) {
  std::string up = listeners.add();
  listeners.start();
  server.setPage(test::directoryPage({test::row("tcp://" + up)}), "runner.html");
  const std::string path = "/runner.html?put";
  // The query gives this test a request count of its own on the shared server.
  f.app.publicPeersURL = server.url(path);
  test::FakeCtl ctl;
  auto w = f.call("PUT", "/api/peers/auto-settings", R"({"enabled":true})");
  ASSERT_EQ(w.status, 200);
  EXPECT_TRUE(f.runnerPresent());
  // The runner fetches the page once as soon as it is enabled.
  ASSERT_TRUE(test::eventually([&] { return server.countRequests(path) == 1; })) << "runs at once";
  w = f.call("PUT", "/api/peers/auto-settings", R"({"enabled":false})");
  ASSERT_EQ(w.status, 200);
  EXPECT_FALSE(f.runnerPresent());
}

TEST_F(Api, AutoSelect) {
  test::FakeCtl ctl;
  std::string up = listeners.add();
  listeners.start();
  server.setPage(test::directoryPage({test::heading("Peru"), test::row("tcp://" + up)}), "select.html");
  const std::string path = "/select.html?select";
  f.app.publicPeersURL = server.url(path);

  // A limit given as a string is refused with 400, and a country with no listed peers gives 502.
  auto w = f.call("POST", "/api/peers/auto-select", R"({"limit":"one"})");
  EXPECT_EQ(w.status, 400);
  w = f.call("POST", "/api/peers/auto-select", R"({"countries":["Atlantis"]})");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "{\"error\":\"no reachable public peers found\"}\n");

  // Without "enabled" the settings are stored disabled and no runner remains.
  w = f.call("POST", "/api/peers/auto-select", R"({"countries":["peru"]})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The answer is the stored settings in compact form.
  EXPECT_EQ(w.body, f.storedSettings().empty() ? "" : json::encode(*f.settingsFile().read()) + "\n");
  EXPECT_NE(w.body.find(R"("last_selected":["tcp://)" + up + "\"]"), std::string::npos) << w.body;
  EXPECT_FALSE(f.runnerPresent());
  size_t runs = server.countRequests(path);

  // With "enabled" the restarted runner begins with a run of its own.
  w = f.call("POST", "/api/peers/auto-select", R"({"enabled":true,"countries":["peru"]})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(f.runnerPresent());
  // runs + 2 counts one fetch for this call's own selection and one for the first run of the
  // restarted runner.
  EXPECT_TRUE(test::eventually([&] { return server.countRequests(path) == runs + 2; }));
}

}  // namespace
}  // namespace mp::discovery
