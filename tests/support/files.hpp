#pragma once
// File and waiting helpers every test suite uses.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mp::test {

// The whole file; "" when it cannot be read.
inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the file, creating its directories.
inline void writeAll(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// While alive, no write in this process may grow a regular file: it fails
// with EFBIG ("file too large"), as a full disk would stop it, for root as
// for anyone, and without a file system to fill. Files already written stay
// readable.
class FullDisk {
 public:
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit none = old_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
    // The write fails instead of the process being killed.
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit old_{};
  void (*oldSignal_)(int) = SIG_DFL;
};

// Runs `fn` on a thread of its own and gives its result, and whether it
// came within `limit`. When it does not, writers opened and closed on each
// FIFO in `fifos` end the reads stuck there, so a test shows the failure
// instead of hanging.
template <class F>
auto promptly(F fn, const std::vector<std::string>& fifos, std::chrono::seconds limit = std::chrono::seconds(5)) {
  auto result = std::async(std::launch::async, std::move(fn));
  bool inTime = result.wait_for(limit) == std::future_status::ready;
  // (Again and again: a stuck caller may read a FIFO more than once.)
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    for (const auto& f : fifos) ::close(::open(f.c_str(), O_WRONLY | O_NONBLOCK));
  return std::make_pair(inTime, result.get());
}

// Names in a directory, sorted (a leftover temporary file shows here).
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Waits up to `limit` for `cond`, checking every 20 ms.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace mp::test
