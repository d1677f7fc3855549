#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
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
  std::thread runner([&] { io.run(); });

  startAddressWatcher(ctx, io.get_executor(), addressFile, *store, *manager);
  auto status = [&](const char* id) {
    for (const auto& r : store->list())
      if (r.ID == id) return manager->status(r);
    return RuleStatus{};
  };
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(status("rule-1").Running);  // no address yet

  ASSERT_FALSE(files::writeFileAtomic(addressFile, std::string(test::kNodeAddr) + "\n"));
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(10ms);
    up = status("rule-1").Running;
  }
  EXPECT_TRUE(up);
  EXPECT_FALSE(status("rule-2").Running);  // disabled
  EXPECT_FALSE(status("rule-3").Running);  // its port went to the earlier rule
  EXPECT_TRUE(test::connectTo(test::kNodeAddr, 18080));

  // The file going away stops nothing.
  std::filesystem::remove(addressFile);
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(status("rule-1").Running);

  ctx->cancel();
  manager->stopAll();
  work.reset();
  runner.join();  // returns only once the watcher has ended with the context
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
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto ctx = Context::background();
    ::testing::internal::CaptureStderr();
    std::thread runner([&] { io.run(); });
    startAddressWatcher(ctx, io.get_executor(), addressFile, *store, *manager);
    std::this_thread::sleep_for(2500ms);  // two reads at least
    ::close(::open(addressFile.c_str(), O_WRONLY | O_NONBLOCK));  // would end a read stuck on the FIFO
    std::filesystem::remove(addressFile);
    test::writeAll(addressFile, "::1\n");
    bool started = test::eventually([&] { return manager->status(store->list()[0]).Running; }, 5s);
    ctx->cancel();
    manager->stopAll();
    work.reset();
    runner.join();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(started);
    std::string line = "node address: " + std::string(c.name == "fifo" ? "open " : "read ") + addressFile + c.logged + "\n";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    if (first != std::string::npos) EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace mp::publish
