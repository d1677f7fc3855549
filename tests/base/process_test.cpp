/*
 * Runs real sh children through run() and checks the Output it returns: stdout and stderr merged
 * into one text, plus an error message for a non-zero exit, a signal, a failure to start or a
 * passed deadline. runSync drives one run to completion on its own io_context.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>

namespace asio = boost::asio;

namespace mp::process {
namespace {

// io.run() returns once the coroutine ends, and fut.get() then gives its Output or rethrows what
// it threw.
Output runSync(const ContextPtr& ctx, const std::string& prog, std::vector<std::string> args) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, run(ctx, prog, args), asio::use_future);
  io.run();
  return fut.get();
}

TEST(Process, CapturesCombinedOutputAndStatus) {
  struct Case { std::vector<std::string> args; std::string out; std::string err; };
  // A non-zero exit or a signal becomes an error, yet the output written before it is still kept.
  const Case cases[] = {
      {{"-c", "echo out; echo err >&2"}, "out\nerr\n", ""},
      {{"-c", "echo nope; exit 3"}, "nope\n", "exit status 3"},
      {{"-c", "read x; echo \"[$x]\""}, "[]\n", ""},  // stdin is empty
      {{"-c", "kill -TERM $$"}, "", "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto r = runSync(Context::background(), "sh", c.args);
    EXPECT_EQ(r.output, c.out);
    EXPECT_EQ(r.err ? r.err->message : "", c.err);
  }
}

TEST(Process, MissingProgramIsARunFailure) {
  auto r = runSync(Context::background(), "no-such-program-here", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "exec: \"no-such-program-here\": executable file not found in $PATH");
  auto abs = runSync(Context::background(), "/nonexistent/prog", {});
  ASSERT_TRUE(abs.err);
  EXPECT_EQ(abs.err->message, "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(Process, DeadlineKillsEvenWhenAGrandchildHoldsTheOutput) {
  asio::io_context io;
  auto ctx = Context::background()->withTimeout(io.get_executor(), std::chrono::milliseconds(200));
  // The backgrounded sleep keeps the output pipe open after sh dies, so the 200 ms deadline has to
  // end the run without waiting for end of output.
  auto fut = asio::co_spawn(io, run(ctx, "sh", {"-c", "sleep 30 & sleep 30"}), asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "signal: killed");
}

TEST(Process, ChildInheritsNoDescriptorsBeyondTheStandardThree) {
  int leak = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  // The descriptor must land above 2 so that, if inherited, it would show up beyond the 3 that ls
  // uses.
  ASSERT_GE(leak, 3);
  auto r = runSync(Context::background(), "sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
  ::close(leak);
  // ls itself opens one descriptor for the directory it lists.
  EXPECT_EQ(r.output, "0 1 2 3 ");
}

}  // namespace
}  // namespace mp::process
