/*
 * Tests hotReloadPeers, which turns a current and a desired peer list into removePeer and addPeer
 * runs of the control tool, and runYggdrasilctl, which makes one such run. Each test puts a fake
 * tool on PATH through FakeCtl, sets its answers with rules, drives the coroutine to completion on
 * the AppHarness loop, and then compares the recorded argument vectors and the joined error text.
 * The parameterised plan cases fix the order of runs, which failures are forgiven and how messages
 * are combined. The fixed tests cover a missing endpoint or tool, cancellation by the service
 * context and the time allowance of a single run.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "support/node_peers_harness.hpp"
#include "peers/peers.hpp"

namespace asio = boost::asio;

namespace mp::peers {
namespace {

using Strings = std::vector<std::string>;

class HotReload : public ::testing::Test {
 protected:
  test::FakeCtl ctl;
  test::AppHarness h;
  // Every recorded run begins with the endpoint argument, bracketed the way the fake tool writes
  // each argument, so expected calls are built by putting this in front of the rest.
  std::string ep() const { return "[-endpoint=" + h.app.adminEndpoint + "]"; }

  // The lambda captures both lists by reference; h.run keeps running the loop until the coroutine
  // has finished, so the lists outlive every use.
  Status reload(Strings current, Strings desired) {
    return h.run<Status>([&]() { return hotReloadPeers(h.ctx, h.app.adminEndpoint, current, desired); });
  }
};

struct PlanCase {
  const char* name;
  Strings current;
  Strings desired;
  Strings rules;  // FakeCtl rules
  Strings calls;  // expected runs, endpoint argument left out
  std::optional<std::string> error;
};
// Lets gtest print the case name, rather than the raw bytes of the struct, in failure messages and
// test names.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class HotReloadPlan : public HotReload, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(HotReloadPlan, RunsTheseCommands) {
  const auto& c = GetParam();
  ctl.rules(c.rules);
  Status err = reload(c.current, c.desired);
  Strings want;
  // The cases store calls without the endpoint, so it is added here; an empty calls list means the
  // tool must not run at all.
  for (const auto& call : c.calls) want.push_back(ep() + call);
  EXPECT_EQ(ctl.calls(), want);
  if (c.error) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, *c.error);
  } else {
    EXPECT_EQ(err, std::nullopt) << err->message;
  }
}

// What the cases pin down: lists with the same members in another order need no run; removals go
// first in current order, then additions in desired order; a removal answered "not configured"
// counts as done, but an addition with the same answer does not; every run is made even after a
// failure; failures are joined by "; ", removals first; output of a successful run is dropped
// unless it reports a fatal error.
INSTANTIATE_TEST_SUITE_P(
    Plans, HotReloadPlan,
    ::testing::Values(
        PlanCase{"SameListsRunNothing", {"tcp://a:1", "tcp://b:1"}, {"tcp://b:1", "tcp://a:1"}, {}, {}, std::nullopt},
        PlanCase{"SwapRemovesThenAdds", {"tcp://a:1"}, {"tcp://b:1"}, {},
                 {"[removePeer][uri=tcp://a:1]", "[addPeer][uri=tcp://b:1]"}, std::nullopt},
        PlanCase{"RemovalsInCurrentOrderAdditionsInDesiredOrder",
                 {"tcp://c:1", "tcp://keep:1", "tcp://a:1"},
                 {"tcp://z:1", "tcp://keep:1", "tcp://y:1"},
                 {},
                 {"[removePeer][uri=tcp://c:1]", "[removePeer][uri=tcp://a:1]", "[addPeer][uri=tcp://z:1]",
                  "[addPeer][uri=tcp://y:1]"},
                 std::nullopt},
        PlanCase{"DuplicateInCurrentRemovedTwice", {"tcp://a:1", "tcp://a:1"}, {"tcp://b:1"}, {},
                 {"[removePeer][uri=tcp://a:1]", "[removePeer][uri=tcp://a:1]", "[addPeer][uri=tcp://b:1]"},
                 std::nullopt},
        // The file's entry is compared untrimmed: it goes under its stored text
        // and comes back under the clean one.
        PlanCase{"PaddedStoredEntryReplacedByTrimmedOne", {" tcp://a:1 "}, {"tcp://a:1"}, {},
                 {"[removePeer][uri= tcp://a:1 ]", "[addPeer][uri=tcp://a:1]"}, std::nullopt},
        PlanCase{"RemovalOfUnknownPeerIsDone", {"tcp://a:1"}, {"tcp://b:1"},
                 {"*removePeer*|1|Admin socket returned an error: peer is not configured"},
                 {"[removePeer][uri=tcp://a:1]", "[addPeer][uri=tcp://b:1]"}, std::nullopt},
        // What the 0.4.7 node actually answers.
        PlanCase{"RemovalOfUnknownPeerIsDoneInTheOlderWording", {"tcp://a:1"}, {"tcp://b:1"},
                 {"*removePeer*|1|Admin socket returned an error: peer not configured"},
                 {"[removePeer][uri=tcp://a:1]", "[addPeer][uri=tcp://b:1]"}, std::nullopt},
        // An addition gets no such pass.
        PlanCase{"AdditionAnsweredNotConfiguredStillFails", {}, {"tcp://b:1"},
                 {"*addPeer*|1|peer not configured"}, {"[addPeer][uri=tcp://b:1]"},
                 "add tcp://b:1: exit status 1: peer not configured"},
        PlanCase{"FailuresJoinedRemovalFirst", {"tcp://a:1"}, {"tcp://b:1"},
                 {"*removePeer*|1|boom", "*addPeer*|2|bang"},
                 {"[removePeer][uri=tcp://a:1]", "[addPeer][uri=tcp://b:1]"},
                 "remove tcp://a:1: exit status 1: boom; add tcp://b:1: exit status 2: bang"},
        PlanCase{"EveryRunMadeAfterAFailure", {"tcp://a:1", "tcp://b:1"}, {"tcp://c:1", "tcp://d:1"},
                 {"*uri=tcp://a:1|3|", "*uri=tcp://c:1|4|no"},
                 {"[removePeer][uri=tcp://a:1]", "[removePeer][uri=tcp://b:1]", "[addPeer][uri=tcp://c:1]",
                  "[addPeer][uri=tcp://d:1]"},
                 "remove tcp://a:1: exit status 3: ; add tcp://c:1: exit status 4: no"},
        // The Debian tool exits 0 when the admin socket cannot be reached.
        PlanCase{"FatalErrorWithStatusZeroIsAFailure", {"tcp://a:1"}, {"tcp://b:1"},
                 {"*|0|2024/01/01 00:00:00 Fatal error: dial unix /run/x.sock: connect: no such file or directory"},
                 {"[removePeer][uri=tcp://a:1]", "[addPeer][uri=tcp://b:1]"},
                 "remove tcp://a:1: yggdrasilctl reported a fatal error: 2024/01/01 00:00:00 Fatal error: dial unix "
                 "/run/x.sock: connect: no such file or directory; add tcp://b:1: yggdrasilctl reported a fatal "
                 "error: 2024/01/01 00:00:00 Fatal error: dial unix /run/x.sock: connect: no such file or directory"},
        PlanCase{"SuccessOutputIsDiscarded", {}, {"tcp://b:1"}, {"*|0|Adding peer tcp://b:1"},
                 {"[addPeer][uri=tcp://b:1]"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The endpoint is checked before any run, so an empty one starts no process and the error carries
// no per-peer prefix.
TEST_F(HotReload, EmptyEndpointRunsNothing) {
  h.app.adminEndpoint.clear();
  Status err = reload({"tcp://a:1"}, {"tcp://b:1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Yggdrasil admin endpoint is not configured");
  EXPECT_TRUE(ctl.calls().empty());
}

// With PATH naming only an empty directory, every run fails to start; the addition is still tried
// after the removal fails, and each message ends in ": " because there is no output.
TEST_F(HotReload, MissingToolFailsEveryRun) {
  ctl.hide();
  Status err = reload({"tcp://a:1"}, {"tcp://b:1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "remove tcp://a:1: exec: \"yggdrasilctl\": executable file not found in $PATH: ; "
            "add tcp://b:1: exec: \"yggdrasilctl\": executable file not found in $PATH: ");
}

// The pattern "*" matches any argument list. The output's leading spaces and trailing tab are
// trimmed, giving "exit status 1: spaced out", and the endpoint is passed as the first argument.
TEST_F(HotReload, RunOutputIsTrimmedAndPassedThrough) {
  ctl.rules({"*|1|   spaced out\t"});
  Status err = h.run<Status>([&]() { return runYggdrasilctl(h.ctx, "unix:///x.sock", {"addPeer", "uri=tcp://b:1"}); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "exit status 1: spaced out");
  EXPECT_EQ(ctl.calls(), Strings{"[-endpoint=unix:///x.sock][addPeer][uri=tcp://b:1]"});
}

// A stopping service kills the tool it is waiting for; the run counts as
// failed and the runs after it still get their turn (and fail at once).
TEST_F(HotReload, ServiceStopKillsTheRunningTool) {
  // The timer runs on the same loop as the reload, so it fires while the coroutine waits on the
  // hanging child; cancelling h.ctx cancels the context the reload was given. rfind with position
  // 0 checks that the message starts with that prefix.
  ctl.rules({"*removePeer*|hang|"});
  asio::steady_timer stop(h.io, std::chrono::milliseconds(300));
  stop.async_wait([&](auto) { h.ctx->cancel(); });
  Status err = reload({"tcp://a:1"}, {"tcp://b:1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message.rfind("remove tcp://a:1: signal: killed: ", 0), 0u) << err->message;
  EXPECT_NE(err->message.find("; add tcp://b:1: "), std::string::npos) << err->message;
}

// The ten-second allowance of one run (this test takes that long).
TEST_F(HotReload, HangingToolKilledAfterItsAllowance) {
  // Nothing cancels here, so only the per-run allowance ends the sleep; h.ctx stays not done, so
  // the timeout ends that run alone and does not cancel the shared context.
  ctl.rules({"*addPeer*|hang|"});
  Status err = reload({}, {"tcp://b:1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "add tcp://b:1: signal: killed: ");
  EXPECT_FALSE(h.ctx->done());
}

// Both wordings are recognised only in lower case and only in the negative form; a capitalised
// message, the positive "peer is configured" and empty output all yield false.
TEST(PeerNotConfigured, RecognisesBothWordings) {
  struct Case {
    std::string message;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"exit status 1: Admin socket returned an error: peer is not configured", true},
           {"exit status 1: Admin socket returned an error: peer not configured", true},
           {"exit status 1: Peer is not configured", false},
           {"exit status 1: peer is configured", false},
           {"exit status 1: ", false},
       })
    EXPECT_EQ(isPeerNotConfiguredError(Error(c.message)), c.want) << c.message;
}

}  // namespace
}  // namespace mp::peers
