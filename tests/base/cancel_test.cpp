/*
 * Checks how a Context ends and who hears of it. Cancelling a context ends its descendants but not
 * its parent. An onDone callback fires once when the context ends, at once if it has already
 * ended, and never if its registration was dropped first. A timeout ends a context with its own
 * error, and wait() wakes both for an end still to come and for one already past.
 */
#include "base/cancel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace mp {
namespace {

// The cancel starts in the middle of the chain: it reaches b through a, leaves root untouched, and
// sets the canceled error on the grandchild too.
TEST(Context, CancelReachesChildrenButNotParents) {
  auto root = Context::background();
  auto a = root->child();
  auto b = a->child();
  int fired = 0;
  auto reg = b->onDone([&] { ++fired; });
  a->cancel();
  EXPECT_TRUE(b->done());
  EXPECT_FALSE(root->done());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(b->err().message, "context canceled");
  // Registering on an ended context runs at once.
  auto late = b->onDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

// The unnamed child between root and leaf is kept by nobody here, yet root's cancel still reaches
// the leaf, well before its one-hour deadline.
TEST(Context, OnlyTheLastOfAChainNeedsKeeping) {
  asio::io_context io;
  auto root = Context::background();
  // The intermediate child goes out of scope at once.
  auto leaf = root->child()->withTimeout(io.get_executor(), std::chrono::hours(1));
  root->cancel();
  EXPECT_TRUE(leaf->done());
  EXPECT_EQ(leaf->err().message, "context canceled");
}

TEST(Context, DroppedRegistrationNeverFires) {
  auto ctx = Context::background();
  bool fired = false;
  { auto reg = ctx->onDone([&] { fired = true; }); }
  ctx->cancel();
  EXPECT_FALSE(fired);
}

// After 20 ms the timer ends only ctx, with the deadline error rather than the cancel error;
// io.run returns once the waiting coroutine has finished.
TEST(Context, DeadlineEndsAndWaitWakes) {
  asio::io_context io;
  auto root = Context::background();
  auto ctx = root->withTimeout(io.get_executor(), std::chrono::milliseconds(20));
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await ctx->wait();
    woke = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_EQ(ctx->err().message, "context deadline exceeded");
  EXPECT_FALSE(root->done());
}

TEST(Context, WaitOnAlreadyEndedContextReturns) {
  asio::io_context io;
  auto ctx = Context::background();
  ctx->cancel();
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await ctx->wait();
    woke = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace mp
