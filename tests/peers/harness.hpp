#pragma once
// Drives the peers handlers and the hot reload without a server: an App on
// its own io_context, and a stand-in yggdrasilctl on PATH that records every
// argument vector and answers as each test tells it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "frame/app.hpp"
#include "frame/http.hpp"
#include "support/temp_dir.hpp"

namespace mp::test {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A yggdrasilctl that appends one line per run to DIR/calls, each argument in
// brackets, and then answers by the first line of DIR/rules whose shell
// pattern matches its arguments joined by spaces:
//   PATTERN|EXIT|OUTPUT      EXIT a status, or "hang" to sleep until killed
// No matching rule: no output, status 0. FAKE_CTL_SLEEP in the environment
// makes every run take that many seconds first.
class FakeCtl {
 public:
  FakeCtl() {
    script_ = dir_.path() + "/yggdrasilctl";
    spit(script_, R"(#!/bin/sh
d=$(dirname "$0")
line=""
for a in "$@"; do line="$line[$a]"; done
[ -n "$FAKE_CTL_SLEEP" ] && sleep "$FAKE_CTL_SLEEP"
printf '%s\n' "$line" >> "$d/calls"
[ -f "$d/rules" ] || exit 0
while IFS='|' read -r pat code out; do
  case "$*" in
    $pat)
      [ -n "$out" ] && printf '%s\n' "$out"
      [ "$code" = hang ] && exec sleep 60
      exit "$code" ;;
  esac
done < "$d/rules"
exit 0
)");
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeCtl() { ::setenv("PATH", oldPath_.c_str(), 1); }

  void rules(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    spit(dir_.path() + "/rules", text);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir_.path() + "/calls");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  void clearCalls() { std::filesystem::remove(dir_.path() + "/calls"); }
  // Hides the tool: PATH then names only an empty directory.
  void hide() { ::setenv("PATH", empty_.path().c_str(), 1); }

 private:
  TempDir dir_;
  TempDir empty_;
  std::string script_;
  std::string oldPath_;
};

// The peers handlers never touch the rule store or the forwarding manager;
// the App gets references that are never used.
struct AppHarness {
  boost::asio::io_context io;
  ContextPtr ctx = Context::background();
  alignas(64) unsigned char unusedStore[64] = {};
  alignas(64) unsigned char unusedManager[64] = {};
  frame::App app{ctx, io.get_executor(), *reinterpret_cast<publish::Store*>(unusedStore),
                 *reinterpret_cast<publish::Manager*>(unusedManager)};
  TempDir dir;

  AppHarness() {
    app.configFile = dir.path() + "/conf/yggdrasil.conf";
    app.peerFile = dir.path() + "/data/peer-candidates.json";
    app.adminEndpoint = "unix://" + dir.path() + "/run/admin.sock";
  }

  using Handler = boost::asio::awaitable<void> (frame::App::*)(frame::Request&, frame::Response&);

  frame::Response call(Handler h, std::string method, std::string path, std::string body = "") {
    frame::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = std::move(path);
    r.body = std::move(body);
    r.ctx = ctx->child();
    frame::Response w;
    auto done = boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { co_await (app.*h)(r, w); }, boost::asio::use_future);
    io.restart();
    io.run();
    done.get();
    return w;
  }

  // Runs a coroutine to completion on the harness's loop.
  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> fn) {
    auto done = boost::asio::co_spawn(io, fn(), boost::asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }
};

}  // namespace mp::test
