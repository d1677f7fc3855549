// The node's address and status files are read on the threads that answer
// requests, so whatever stands at their paths must not hold a read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "frame/http.hpp"
#include "frame/routes.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mp::frame {
namespace {

using namespace std::chrono_literals;

TEST(NodeText, ReadsAreBoundedAndNeverWait) {
  test::TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;  // after the path; "" for a good read
    std::string text;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ": not a regular file", ""},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, ": not a regular file", ""},
      {"5000 bytes", [](const std::string& p) { test::writeAll(p, std::string(5000, 'a')); }, ": larger than 4 KiB", ""},
      {"4 KiB", [](const std::string& p) { test::writeAll(p, " " + std::string(4094, 'a') + "\n"); }, "",
       std::string(4094, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.path() + "/" + c.name;
    c.make(path);
    auto [inTime, read] = test::promptly([&] { return std::make_pair(readTrimmedText(path), readTrimmed(path)); }, {path});
    EXPECT_TRUE(inTime);
    auto& [text, trimmed] = read;
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, c.text);
      EXPECT_EQ(trimmed, c.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, (c.name == "5000 bytes" ? "read " : "open ") + path + c.error);
      EXPECT_EQ(trimmed, "");
    }
  }
}

// A FIFO for the address file: the status answers at once, with no address.
TEST(NodeText, StatusWithAFifoAnswersAtOnce) {
  test::TempDir tmp;
  NodeFiles files{tmp.path() + "/address.txt", tmp.path() + "/status"};
  ASSERT_EQ(::mkfifo(files.addressFile.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(files.statusFile.c_str(), 0600), 0);
  auto router = std::make_shared<Router>();
  addStatusRoutes(*router, files);
  auto handler = rootHandler(router);  // outlives the request it serves
  auto [inTime, w] = test::promptly([&] {
    boost::asio::io_context io;
    Request r;
    r.method = "GET";
    r.path = "/api/status";
    r.ctx = Context::background();
    Response w;
    auto done = boost::asio::co_spawn(io, handler(r, w), boost::asio::use_future);
    io.run();
    done.get();
    return w;
  }, {files.addressFile, files.statusFile});
  EXPECT_TRUE(inTime);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"address\":\"\",\"network_status\":\"\",\"ready\":false}\n");
}

}  // namespace
}  // namespace mp::frame
