#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "private_net.hpp"
#include "publish/publish.hpp"
#include "sockets.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mp::publish {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Rule rule(std::string id, std::string name, int64_t port, bool enabled, const char* created) {
  Rule r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.ListenPort = port;
  r.TargetHost = test::kTargetAddr;
  r.TargetPort = 80;
  r.Enabled = enabled;
  r.CreatedAt = *parseRFC3339(created);
  return r;
}

// Counts the watcher's reads, so a test waits for the read it means rather
// than for a tick's worth of time.
class Reads {
 public:
  std::function<void()> hook() {
    return [this] {
      std::lock_guard lock(mu_);
      ++n_;
      cv_.notify_all();
    };
  }
  // Until `n` reads in all have been acted on; the bound only limits a failure.
  bool reach(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= n; });
  }
  // Until a read that began after this call has been acted on: the one in
  // progress may have looked at the file before the caller changed it.
  bool next() {
    int now;
    {
      std::lock_guard lock(mu_);
      now = n_;
    }
    return reach(now + 2);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

constexpr auto kTestTick = 20ms;

// The node writes its address file some time after start-up; enabled rules
// must come up by themselves then, and stay up when the file goes away.
TEST(AddressWatcher, StartsEnabledRulesWhenTheAddressAppears) {
  REQUIRE_PRIVATE_NET();
  test::TempDir tmp;
  std::string rulesPath = tmp.path() + "/rules.json";
  ASSERT_FALSE(files::writeFileAtomic(rulesPath, encodeRules({
      rule("rule-1", "web", 18080, true, "2025-01-01T00:00:00Z"),
      rule("rule-2", "off", 18081, false, "2025-01-02T00:00:00Z"),
      rule("rule-3", "clash", 18080, true, "2025-01-03T00:00:00Z"),
  })));
  auto store = Store::open(rulesPath).value();
  auto manager = std::make_unique<Manager>();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto ctx = Context::background();
  std::string addressFile = tmp.path() + "/run/address.txt";
  Reads reads;  // outlives the watcher
  std::thread runner([&] { io.run(); });
  // However the test leaves: the watcher ends with the context, and the
  // loop's thread returns only once it has.
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] {
    ctx->cancel();
    manager->stopAll();
    work.reset();
    runner.join();
  }};

  startAddressWatcher(ctx, io.get_executor(), addressFile, *store, *manager,
                      {.tick = kTestTick, .afterRead = reads.hook()});
  auto status = [&](const char* id) {
    for (const auto& r : store->list())
      if (r.ID == id) return manager->status(r);
    return RuleStatus{};
  };
  ASSERT_TRUE(reads.reach(1));
  EXPECT_FALSE(status("rule-1").Running);  // no address yet

  ASSERT_FALSE(files::writeFileAtomic(addressFile, std::string(test::kNodeAddr) + "\n"));
  ASSERT_TRUE(reads.next());
  EXPECT_TRUE(status("rule-1").Running);
  EXPECT_FALSE(status("rule-2").Running);  // disabled
  EXPECT_FALSE(status("rule-3").Running);  // its port went to the earlier rule
  EXPECT_TRUE(test::connectTo(test::kNodeAddr, 18080));

  // The file going away stops nothing.
  std::filesystem::remove(addressFile);
  ASSERT_TRUE(reads.next());
  EXPECT_TRUE(status("rule-1").Running);

  // A second, different address: enabled rules start on it (one stopped
  // meanwhile, as by a listener that failed).
  manager->stop("rule-1");
  ASSERT_FALSE(files::writeFileAtomic(addressFile, std::string(test::kOtherSource) + "\n"));
  ASSERT_TRUE(reads.next());
  EXPECT_TRUE(status("rule-1").Running);
  EXPECT_FALSE(status("rule-2").Running);
  EXPECT_FALSE(status("rule-3").Running);
  EXPECT_TRUE(test::connectTo(test::kOtherSource, 18080));
  EXPECT_FALSE(test::connectTo(test::kNodeAddr, 18080));

  // The same address again is not new: a stopped rule stays stopped.
  manager->stop("rule-1");
  ASSERT_FALSE(files::writeFileAtomic(addressFile, std::string(test::kOtherSource) + "\n"));
  ASSERT_TRUE(reads.next());
  EXPECT_FALSE(status("rule-1").Running);

  // The first address back is new again: enabled rules start on it.
  ASSERT_FALSE(files::writeFileAtomic(addressFile, std::string(test::kNodeAddr) + "\n"));
  ASSERT_TRUE(reads.next());
  EXPECT_TRUE(status("rule-1").Running);
  EXPECT_FALSE(status("rule-2").Running);
  EXPECT_TRUE(test::connectTo(test::kNodeAddr, 18080));
  EXPECT_FALSE(test::connectTo(test::kOtherSource, 18080));
}

// An address file that is no file, or far too long for an address, gets one
// log line (not one a second) and never holds the watcher: once the file
// holds an address the rules come up as usual.
TEST(AddressWatcher, UnreadableAddressFileIsLoggedOnceAndWatchingGoesOn) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string logged;  // after the path
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
      {"too long", [](const std::string& p) { test::writeAll(p, std::string(5000, 'a')); }, ": larger than 4 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    std::string rulesPath = tmp.path() + "/rules.json";
    ASSERT_FALSE(files::writeFileAtomic(rulesPath, encodeRules({rule("rule-1", "web", 18391, true, "2025-01-01T00:00:00Z")})));
    auto store = Store::open(rulesPath).value();
    auto manager = std::make_unique<Manager>();
    std::string addressFile = tmp.path() + "/run/address.txt";
    std::filesystem::create_directories(tmp.path() + "/run");
    c.make(addressFile);
    Reads reads;  // outlives the watcher
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto ctx = Context::background();
    ::testing::internal::CaptureStderr();
    std::thread runner([&] { io.run(); });
    startAddressWatcher(ctx, io.get_executor(), addressFile, *store, *manager,
                        {.tick = kTestTick, .afterRead = reads.hook()});
    EXPECT_TRUE(reads.reach(5));  // several reads, one log line
    ::close(::open(addressFile.c_str(), O_WRONLY | O_NONBLOCK));  // would end a read stuck on the FIFO
    std::filesystem::remove(addressFile);
    test::writeAll(addressFile, "::1\n");
    bool started = reads.next() && manager->status(store->list()[0]).Running;
    ctx->cancel();
    manager->stopAll();
    work.reset();
    runner.join();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(started);
    std::string line = "node address: " + std::string(c.name == "fifo" ? "open " : "read ") + addressFile + c.logged + "\n";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    if (first != std::string::npos) {
      EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace mp::publish
