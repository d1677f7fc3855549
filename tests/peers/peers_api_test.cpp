/*
 * Tests the HTTP handlers for /api/peers and /api/peer-candidates, driven through AppHarness
 * without a server. The peers PUT decodes and cleans the list, refuses a missing or broken config,
 * writes the file, and then hot-reloads the difference by running the fake tool. A failed reload
 * keeps the written list and still answers 200, with restart_needed and hot_reload_error. Every
 * JSON answer is checked for status, exact body with a trailing newline, and the Content-Type and
 * Cache-Control headers. The candidate tests cover how entries are cleaned, defaulted and stored,
 * the body size limit, and that a failed write keeps the old file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "support/node_peers_harness.hpp"
#include "peers/peers.hpp"

namespace asio = boost::asio;

namespace mp::peers {
namespace {

using test::readAll;
using test::writeAll;
using Strings = std::vector<std::string>;

class PeersAPI : public ::testing::Test {
 protected:
  test::FakeCtl ctl;
  test::AppHarness h;

  frame::Response get() { return h.call("GET", "/api/peers"); }
  frame::Response put(const std::string& body) { return h.call("PUT", "/api/peers", body); }
  void config(const std::string& text) { writeAll(h.app.configFile, text); }
  // Recorded runs start with the endpoint argument in the fake tool's bracket form; expected calls
  // are built by putting this first.
  std::string ep() const { return "[-endpoint=" + h.app.adminEndpoint + "]"; }
};

// An ASSERT in a helper returns only from the helper, so the header checks stop short of
// dereferencing a missing header but the calling test goes on.
void expectJSON(const frame::Response& w, int status, const std::string& body) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, body + "\n");
  ASSERT_NE(w.get("Content-Type"), nullptr);
  EXPECT_EQ(*w.get("Content-Type"), "application/json");
  ASSERT_NE(w.get("Cache-Control"), nullptr);
  EXPECT_EQ(*w.get("Cache-Control"), "no-store");
}

// Having no config file is not an error for GET: the list is empty and config_available tells the
// client so.
TEST_F(PeersAPI, GetWithoutConfigFile) {
  expectJSON(get(), 200, R"({"peers":[],"config_available":false})");
}

// GET gives the stored strings as readPeers returns them, untrimmed and with repeats; the number 7
// is dropped because it is not a string.
TEST_F(PeersAPI, GetListsPeersAsStored) {
  config(R"({"Peers":[" tcp://a:1 ","tcp://b:1","tcp://b:1",7]})");
  expectJSON(get(), 200, R"({"peers":[" tcp://a:1 ","tcp://b:1","tcp://b:1"],"config_available":true})");
}

TEST_F(PeersAPI, GetWithoutPeersMember) {
  config(R"({"Listen":[]})");
  expectJSON(get(), 200, R"({"peers":[],"config_available":true})");
}

// A '#' comment is not JSON, so decoding fails and the answer is a 500 whose error starts with the
// decode prefix.
TEST_F(PeersAPI, GetBrokenConfig) {
  config("# comment\n{}");
  auto w = get();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.rfind(R"({"error":"decode yggdrasil config: )", 0), 0u) << w.body;
}

// A FIFO where the configuration belongs must not hold the request (nor
// the thread that answers it): it is refused at once.
TEST_F(PeersAPI, ConfigThatIsAFifoAnswers500AtOnce) {
  std::filesystem::create_directories(std::filesystem::path(h.app.configFile).parent_path());
  // A FIFO at the config path would block any reader until a writer opened it, so this checks that
  // the handlers check the file type before reading.
  ASSERT_EQ(::mkfifo(h.app.configFile.c_str(), 0600), 0);
  const std::string refused = "open " + h.app.configFile + ": not a regular file";
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {
      {"GET", "/api/peers", ""},
      {"PUT", "/api/peers", R"({"peers":["tcp://b:1"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto [inTime, w] = test::promptly([&] { return h.call(c.method, c.path, c.body); }, {h.app.configFile});
    EXPECT_TRUE(inTime);
    // Building the expected body with json::encode escapes the path the same way the handler's
    // answer does.
    expectJSON(w, 500, json::encode(frame::ErrorBody{refused}));
  }
  // Neither request got as far as a reload, so the tool never ran, and lstat shows the FIFO was
  // not replaced by a write.
  EXPECT_TRUE(ctl.calls().empty());
  struct stat st;
  ASSERT_EQ(::lstat(h.app.configFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(PeersAPI, ConfigTooLargeOrTooDeepAnswers500AndStaysAsItIs) {
  struct Case {
    std::string name, content, error;
  };
  // For the deep case, {"X": takes offsets 0 to 4 and the arrays open at offsets 5 onward; the
  // object is level 1, so the 513th level is the 512th '[' at offset 5+511 = 516.
  const Case cases[] = {
      {"large", "{\"Peers\":[]}" + std::string(16 << 20, ' '), "read " + h.app.configFile + ": larger than 16 MiB"},
      {"deep", "{\"X\":" + std::string(600, '[') + std::string(600, ']') + "}",
       R"(decode yggdrasil config: invalid character "[" at offset 516: nested deeper than 512 levels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config(c.content);
    expectJSON(get(), 500, json::encode(frame::ErrorBody{c.error}));
    expectJSON(put(R"({"peers":["tcp://b:1"]})"), 500, json::encode(frame::ErrorBody{c.error}));
    // == inside EXPECT_TRUE keeps a failure from printing the 16 MiB content twice.
    EXPECT_TRUE(readAll(h.app.configFile) == c.content);
  }
  EXPECT_TRUE(ctl.calls().empty());
}

TEST_F(PeersAPI, PutAppliesTheDifferenceAndWritesTheFile) {
  config(R"({"Listen":["tls://0.0.0.0:1"],"Peers":["tcp://a:1","tcp://keep:1"]})");
  // The list is cleaned first, to b and keep; against the stored a and keep, that means removing a
  // and adding b, while keep gets no run. The answer carries the cleaned list, and the file is
  // rewritten with sorted members.
  auto w = put(R"({"peers":[" tcp://b:1","tcp://keep:1","tcp://b:1"]})");
  expectJSON(w, 200, R"({"peers":["tcp://b:1","tcp://keep:1"],"config_available":true,"hot_reloaded":true})");
  EXPECT_EQ(ctl.calls(), (Strings{ep() + "[removePeer][uri=tcp://a:1]", ep() + "[addPeer][uri=tcp://b:1]"}));
  EXPECT_EQ(readAll(h.app.configFile),
            "{\n  \"Listen\": [\n    \"tls://0.0.0.0:1\"\n  ],\n  \"Peers\": [\n    \"tcp://b:1\",\n"
            "    \"tcp://keep:1\"\n  ]\n}\n");
}

TEST_F(PeersAPI, PutSameListRunsNothing) {
  config(R"({"Peers":["tcp://a:1"]})");
  // The request decoder accepts these answer-shaped members but does not act on them; the answer's
  // flags come from the handler. With the list unchanged no run is needed, and that still counts
  // as hot_reloaded.
  auto w = put(R"({"peers":["tcp://a:1"],"hot_reloaded":false,"restart_needed":true,"config_available":false,"hot_reload_error":"x"})");
  expectJSON(w, 200, R"({"peers":["tcp://a:1"],"config_available":true,"hot_reloaded":true})");
  EXPECT_TRUE(ctl.calls().empty());
}

TEST_F(PeersAPI, PutWithFailingToolKeepsTheNewListAndAsksForRestart) {
  config(R"({"Peers":["tcp://a:1"]})");
  // Rules are tried in order, so the last rule "*|0|" only answers runs the first two did not
  // match. Both failures are reported joined, and the file still holds the new list.
  ctl.rules({"*removePeer*|1|boom", "*addPeer*|1|Fatal error: bad", "*|0|"});
  auto w = put(R"({"peers":["tcp://b:1"]})");
  expectJSON(w, 200,
             R"({"peers":["tcp://b:1"],"restart_needed":true,"config_available":true,)"
             R"("hot_reload_error":"remove tcp://a:1: exit status 1: boom; add tcp://b:1: exit status 1: Fatal error: bad"})");
  EXPECT_EQ(readPeers(h.app.configFile).value(), Strings{"tcp://b:1"});
}

TEST_F(PeersAPI, PutAgainstADeadNodeIsNotReportedAsApplied) {
  config(R"({"Peers":[]})");
  // The tool exits 0 but prints a fatal error; that counts as a failed reload, so the answer asks
  // for a restart instead of reporting the list as applied.
  ctl.rules({"*|0|2024/01/01 00:00:00 Fatal error: dial unix /x.sock: connect: connection refused"});
  auto w = put(R"({"peers":["tcp://b:1"]})");
  expectJSON(w, 200,
             R"({"peers":["tcp://b:1"],"restart_needed":true,"config_available":true,)"
             R"("hot_reload_error":"add tcp://b:1: yggdrasilctl reported a fatal error: 2024/01/01 00:00:00 Fatal )"
             R"(error: dial unix /x.sock: connect: connection refused"})");
}

TEST_F(PeersAPI, PutWithoutTool) {
  config(R"({"Peers":["tcp://a:1"]})");
  ctl.hide();
  auto w = put(R"({"peers":["tcp://b:1"]})");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find(R"("restart_needed":true)"), std::string::npos);
  // Inside the JSON body the quotes around the tool name are escaped as \".
  EXPECT_NE(w.body.find(R"(add tcp://b:1: exec: \"yggdrasilctl\": executable file not found in $PATH: "})"),
            std::string::npos)
      << w.body;
  EXPECT_EQ(readPeers(h.app.configFile).value(), Strings{"tcp://b:1"});
}

TEST_F(PeersAPI, PutWithoutEndpoint) {
  config(R"({"Peers":["tcp://a:1"]})");
  h.app.adminEndpoint.clear();
  // With no endpoint no run is made, and the answer still carries the cleaned list with the reason
  // in hot_reload_error.
  expectJSON(put(R"({"peers":["tcp://b:1"]})"), 200,
             R"({"peers":["tcp://b:1"],"restart_needed":true,"config_available":true,)"
             R"("hot_reload_error":"Yggdrasil admin endpoint is not configured"})");
  EXPECT_TRUE(ctl.calls().empty());
}

TEST_F(PeersAPI, PutBeforeTheNodeWroteItsConfig) {
  // Without the node's config the PUT fails before any run, and the file is not created by the
  // handler.
  expectJSON(put(R"({"peers":["tcp://b:1"]})"), 500, R"({"error":"Yggdrasil config is not ready yet"})");
  EXPECT_TRUE(ctl.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(h.app.configFile));
}

TEST_F(PeersAPI, PutOnBrokenConfigLeavesItAlone) {
  // A top-level array is not a config, so the PUT is refused and the file keeps its bytes.
  config("[1]");
  auto w = put(R"({"peers":["tcp://b:1"]})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.rfind(R"({"error":"decode yggdrasil config: )", 0), 0u) << w.body;
  EXPECT_EQ(readAll(h.app.configFile), "[1]");
  EXPECT_TRUE(ctl.calls().empty());
}

struct BadBody {
  const char* name;
  std::string body;
  std::string error;  // exact message; empty: any 400
};
void PrintTo(const BadBody& c, std::ostream* os) { *os << c.name; }

class PeersAPIBadBody : public PeersAPI, public ::testing::WithParamInterface<BadBody> {};

TEST_P(PeersAPIBadBody, RefusedAndNothingTouched) {
  const auto& c = GetParam();
  std::string before = R"({"Peers":["tcp://a:1"]})";
  config(before);
  auto w = put(c.body);
  // Every bad body gets 400; the exact text is compared only where the case gives one.
  EXPECT_EQ(w.status, 400) << w.body;
  if (!c.error.empty()) {
    EXPECT_EQ(w.body, json::encode(frame::ErrorBody{c.error}) + "\n");
  }
  EXPECT_EQ(readAll(h.app.configFile), before);
  EXPECT_TRUE(ctl.calls().empty());
}

// An unknown member is refused, while absent, null, empty and all-blank peer lists share one
// message. A body longer than the handler reads is cut inside the open string, so the decoder
// reports an unexpected EOF.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PeersAPIBadBody,
    ::testing::Values(
        BadBody{"UnknownMember", R"({"peers":["tcp://b:1"],"extra":1})", "json: unknown field \"extra\""},
        BadBody{"EmptyBody", "", "unexpected end of JSON input"},
        BadBody{"PeersEmpty", R"({"peers":[]})", "at least one peer is required"},
        BadBody{"PeersAbsent", R"({})", "at least one peer is required"},
        BadBody{"PeersNull", R"({"peers":null})", "at least one peer is required"},
        BadBody{"OnlyBlankPeers", R"({"peers":[""," "]})", "at least one peer is required"},
        BadBody{"InnerWhiteSpace", R"({"peers":["tcp://b:1","tcp://c :1"]})",
                "peer \"tcp://c :1\" must not contain whitespace"},
        BadBody{"PeerNotAString", R"({"peers":[1]})", ""},
        BadBody{"NotAnObject", R"(["tcp://b:1"])", ""},
        // The value is still open where the limit cuts the body.
        BadBody{"LongerThanTheLimit",
                R"({"peers":[")" + std::string(70000, 'x') + R"("]})", "unexpected EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeersAPI, PutIgnoresTextAfterTheValueAndMatchesNamesWithoutCase) {
  config(R"({"Peers":[]})");
  // The member name "Peers" matches "peers" without regard to case, and the text after the first
  // value is ignored, unlike the config file reader, which refuses anything after the object.
  auto w = put(R"({"Peers":["tcp://b:1"]} trailing {)");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(readPeers(h.app.configFile).value(), Strings{"tcp://b:1"});
}

// Two PUTs at once on a loop with two threads: the second must compute its
// difference against what the first wrote, or the node ends up with peers
// the file no longer lists.
TEST_F(PeersAPI, OverlappingPutsAreSerialised) {
  config(R"({"Peers":["tcp://a:1"]})");
  frame::Response w1, w2;
  frame::Request r1, r2;
  r1.body = R"({"peers":["tcp://b:1"]})";
  r2.body = R"({"peers":["tcp://c:1"]})";
  r1.ctx = h.ctx->child();
  r2.ctx = h.ctx->child();
  // Every run takes a while, so an unserialised pair would interleave.
  ::setenv("FAKE_CTL_SLEEP", "0.3", 1);
  asio::co_spawn(h.io, h.peers().updatePeers(r1, w1), asio::detached);
  asio::co_spawn(h.io, h.peers().updatePeers(r2, w2), asio::detached);
  h.io.restart();
  // With two threads running the loop both handlers can progress at the same time; the two
  // accepted orders show each PUT working out its difference against the list the other one wrote.
  std::thread t([&] { h.io.run(); });
  h.io.run();
  t.join();
  ::unsetenv("FAKE_CTL_SLEEP");
  EXPECT_EQ(w1.status, 200);
  EXPECT_EQ(w2.status, 200);
  std::string rm = "[removePeer][uri=", add = "[addPeer][uri=";
  Strings bThenC = {ep() + rm + "tcp://a:1]", ep() + add + "tcp://b:1]", ep() + rm + "tcp://b:1]",
                    ep() + add + "tcp://c:1]"};
  Strings cThenB = {ep() + rm + "tcp://a:1]", ep() + add + "tcp://c:1]", ep() + rm + "tcp://c:1]",
                    ep() + add + "tcp://b:1]"};
  auto calls = ctl.calls();
  EXPECT_TRUE(calls == bThenC || calls == cThenB) << ::testing::PrintToString(calls);
  // The file holds the list of the PUT that ran last.
  auto last = readPeers(h.app.configFile).value();
  // If b went first, c's PUT ran last and the file holds c, and the other way round.
  EXPECT_EQ(last, calls == bThenC ? Strings{"tcp://c:1"} : Strings{"tcp://b:1"});
}

// ------------------------------------------------------------ candidates

class CandidatesAPI : public ::testing::Test {
 protected:
  test::AppHarness h;
  frame::Response get() { return h.call("GET", "/api/peer-candidates"); }
  frame::Response put(const std::string& body) {
    return h.call("PUT", "/api/peer-candidates", body);
  }
};

// GET with no candidate file answers an empty list and creates neither the file nor its directory.
TEST_F(CandidatesAPI, GetWithoutFileCreatesNothing) {
  expectJSON(get(), 200, "[]");
  EXPECT_FALSE(std::filesystem::exists(h.app.peerFile));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(h.app.peerFile).parent_path()));
}

struct CandidatePut {
  const char* name;
  std::string body;
  int status;
  std::string answer;
};
void PrintTo(const CandidatePut& c, std::ostream* os) { *os << c.name; }

class CandidatesAPIPut : public CandidatesAPI, public ::testing::WithParamInterface<CandidatePut> {};

TEST_P(CandidatesAPIPut, Answers) {
  const auto& c = GetParam();
  // Starting from a known file lets a refused PUT be checked against the exact bytes it must
  // leave.
  writeAll(h.app.peerFile, "[]\n");
  auto w = put(c.body);
  expectJSON(w, c.status, c.answer);
  if (c.status == 200) {
    // What the answer holds is what the file now holds, and what GET gives.
    expectJSON(get(), 200, c.answer);
    auto onDisk = readPeerCandidates(h.app.peerFile);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(json::encode(*onDisk), c.answer);
  } else {
    EXPECT_EQ(readAll(h.app.peerFile), "[]\n");
  }
}

// Repeats are compared after trimming, and the first one stays with its own source. A missing or
// blank source gets the fixed default shown. "87%" is read as the integer 87, and a reliability of
// 0 is left out. enabled defaults to false, blank addresses are dropped and null is an empty list.
// A bool, a fraction or words as reliability are refused, and so are unknown members and inner
// whitespace.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CandidatesAPIPut,
    ::testing::Values(
        CandidatePut{"FirstOfDuplicatesStays",
                     R"([{"address":"tcp://a:1","source":"publicpeers"},{"address":" tcp://a:1 ","source":"配置"}])",
                     200, R"([{"address":"tcp://a:1","source":"publicpeers","enabled":false}])"},
        CandidatePut{"SourceDefaults",
                     R"([{"address":"tcp://a:1"},{"address":"tcp://b:1","source":"  "},{"address":"tcp://c:1","source":"配置"}])",
                     200,
                     R"([{"address":"tcp://a:1","source":"自定义","enabled":false},)"
                     R"({"address":"tcp://b:1","source":"自定义","enabled":false},)"
                     R"({"address":"tcp://c:1","source":"配置","enabled":false}])"},
        CandidatePut{"ReliabilityText", R"([{"address":"tcp://a:1","reliability":"87%"}])", 200,
                     R"([{"address":"tcp://a:1","source":"自定义","reliability":87,"enabled":false}])"},
        CandidatePut{"ReliabilityZeroLeftOut", R"([{"address":"tcp://a:1","reliability":0}])", 200,
                     R"([{"address":"tcp://a:1","source":"自定义","enabled":false}])"},
        CandidatePut{"EverythingStoredAsReceived",
                     R"([{"address":"tcp://a:1","source":"publicpeers","country":"Germany","status":"Up",)"
                     R"("reliability":99,"enabled":true,"latency":"3.20 ms","latency_ms":3.2,)"
                     R"("latency_error":"x","measured":true}])",
                     200,
                     R"([{"address":"tcp://a:1","source":"publicpeers","country":"Germany","status":"Up",)"
                     R"("reliability":99,"enabled":true,"latency":"3.20 ms","latency_ms":3.2,)"
                     R"("latency_error":"x","measured":true}])"},
        CandidatePut{"BlankAddressDropped", R"([{"address":"  "},{"address":"tcp://a:1"}])", 200,
                     R"([{"address":"tcp://a:1","source":"自定义","enabled":false}])"},
        CandidatePut{"EmptyList", "[]", 200, "[]"},
        CandidatePut{"NullList", "null", 200, "[]"},
        CandidatePut{"ReliabilityTrue", R"([{"address":"tcp://a:1","reliability":true}])", 400,
                     R"({"error":"json: cannot unmarshal bool into a value of type string"})"},
        CandidatePut{"ReliabilityFraction", R"([{"address":"tcp://a:1","reliability":87.5}])", 400,
                     R"({"error":"json: cannot unmarshal number into a value of type string"})"},
        CandidatePut{"ReliabilityWords", R"([{"address":"tcp://a:1","reliability":"high"}])", 400,
                     R"({"error":"strconv.ParseInt: parsing \"high\": invalid syntax"})"},
        CandidatePut{"UnknownMember", R"([{"address":"tcp://a:1","extra":1}])", 400,
                     R"({"error":"json: unknown field \"extra\""})"},
        CandidatePut{"InnerWhiteSpace", R"([{"address":"tcp://a :1"}])", 400,
                     R"({"error":"peer \"tcp://a :1\" must not contain whitespace"})"},
        CandidatePut{"EmptyBody", "", 400, R"({"error":"unexpected end of JSON input"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CandidatesAPI, PutReplacesTheWholeList) {
  // The first PUT stores two entries; the second must replace them, not merge, leaving only b.
  ASSERT_EQ(put(R"([{"address":"tcp://a:1"},{"address":"tcp://b:1"}])").status, 200);
  expectJSON(put(R"([{"address":"tcp://b:1","enabled":true}])"), 200,
             R"([{"address":"tcp://b:1","source":"自定义","enabled":true}])");
  // Unlike the config file, candidates are written with members in a fixed order (address, source,
  // enabled) rather than sorted.
  EXPECT_EQ(readAll(h.app.peerFile), "[\n  {\n    \"address\": \"tcp://b:1\",\n    \"source\": \"自定义\",\n"
                                   "    \"enabled\": true\n  }\n]\n");
}

// Half a megabyte is 524288 bytes: the fitting list stops just past 500000 bytes, below it, and
// the long one goes past 530000, above it, so the cut falls inside the open array.
TEST_F(CandidatesAPI, BodyLimitIsHalfAMegabyte) {
  // A list of a little under 512 KiB goes through; one whose array is still
  // open at the limit does not.
  std::string item = R"({"address":"tcp://h)";
  std::string fits = "[";
  for (int i = 0; fits.size() < 500000; ++i) fits += (i ? "," : "") + item + std::to_string(i) + R"(:1"})";
  fits += "]";
  EXPECT_EQ(put(fits).status, 200);
  // Dropping the closing bracket reopens the array so that more items can be appended.
  std::string tooLong = fits.substr(0, fits.size() - 1);
  while (tooLong.size() < 530000) tooLong += "," + item + "x:1\"}";
  tooLong += "]";
  auto w = put(tooLong);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, R"({"error":"unexpected EOF"})" "\n");
}

TEST_F(CandidatesAPI, GetOfHandWrittenFile) {
  // Reading is looser than PUT: the unknown member "note" is ignored, the address is trimmed,
  // "90%" becomes 90, and the missing source gets the default.
  writeAll(h.app.peerFile, R"([{"address":" tcp://a:1 ","note":"mine","reliability":"90%"}])");
  expectJSON(get(), 200, R"([{"address":"tcp://a:1","source":"自定义","reliability":90,"enabled":false}])");
}

TEST_F(CandidatesAPI, GetOfBrokenFile) {
  writeAll(h.app.peerFile, "{");
  auto w = get();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.rfind(R"({"error":"decode peer candidates: )", 0), 0u) << w.body;
}

TEST_F(CandidatesAPI, PutThatCannotWriteAnswers500AndKeepsTheFile) {
  writeAll(h.app.peerFile, "[]\n");
  frame::Response w;
  {
    test::FullDisk full;
    // full ends at the closing brace, so the checks below run with normal writes again.
    w = put(R"([{"address":"tcp://a:1"}])");
  }
  EXPECT_EQ(w.status, 500);
  // The message holds the temporary file's name with a changing suffix, so only its start and end
  // are compared after parsing the body.
  auto body = json::parseWhole(w.body);
  ASSERT_TRUE(body) << w.body;
  std::string message = body->find("error")->text;
  EXPECT_TRUE(message.starts_with("write " + h.app.peerFile + ".tmp-")) << message;
  EXPECT_TRUE(message.ends_with(": file too large")) << message;
  EXPECT_EQ(readAll(h.app.peerFile), "[]\n");
  // Only the candidate file remains in its directory, so the temporary file was removed after the
  // failed write.
  EXPECT_EQ(test::listDir(std::filesystem::path(h.app.peerFile).parent_path()),
            Strings{std::filesystem::path(h.app.peerFile).filename()});
}

}  // namespace
}  // namespace mp::peers
