#include "base/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/result.hpp"

namespace asio = boost::asio;

namespace mp {
namespace {

// The caller's loop stays free while the work blocks: on a loop with one
// thread, the work waits for a task that only that loop can run. Run in
// place, the two would wait for each other until the work gave up.
TEST(RunBlocking, WorkRunsOffTheCallersLoopAndResumesOnIt) {
  asio::io_context io;
  std::promise<void> released;
  auto work = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        auto loopThread = std::this_thread::get_id();
        auto got = co_await runBlocking([&]() -> Result<std::string> {
          if (std::this_thread::get_id() == loopThread) return Error("ran on the caller's thread");
          if (released.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            return Error("the caller's loop was held");
          return std::string("done");
        });
        if (std::this_thread::get_id() != loopThread) co_return "resumed elsewhere";
        co_return got ? *got : got.error().message;
      },
      asio::use_future);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        released.set_value();
        co_return;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(work.get(), "done");
}

TEST(RunBlocking, ExceptionsAndVoidWorkReachTheCaller) {
  asio::io_context io;
  bool ran = false;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        co_await runBlocking([&] { ran = true; });
        try {
          co_await runBlocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          co_return e.what();
        }
        co_return "no exception";
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), "boom");
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace mp
