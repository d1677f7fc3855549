/*
 * Runs the meshporter binary as a child process in private temporary directories and talks to it
 * over loopback HTTP. The constructor picks a free port and fixes the data, run, Yggdrasil and log
 * paths; args builds the command line from them, start spawns the child with stdout and stderr
 * appended to the log and polls /healthz, and stop sends SIGTERM, then SIGKILL. exited reaps the
 * child with a non-blocking waitpid and records its status, which waitExit turns into an exit
 * code. pid_ of -1 means no child is running, and the destructor stops any child still running.
 */
#pragma once
// Starts the real meshporter binary in a private set of directories and
// stops it again: the integration tests' view of the service.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mp::test {

// A free loopback TCP port (bound once, then released).
inline int freePort() {
  // Binding to port 0 (sin_port is zeroed) lets the kernel choose; the socket is closed before the
  // binary binds, so the port is only known to be free at the time of the call.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class Service {
 public:
  struct Options {
    std::vector<std::string> extraArgs;
    std::vector<std::string> env;  // "NAME=value", added to the inherited environment
    bool waitReady = true;
    std::string listen;            // default 127.0.0.1:<free port>
    std::string script;            // launcher; empty disables it
  };

  Service() : Service(Options{}) {}
  explicit Service(Options o) : opts_(std::move(o)) {
    dataDir = tmp_.path() + "/data";
    runDir = tmp_.path() + "/run";
    yggDir = tmp_.path() + "/ygg";
    port = freePort();
    if (opts_.listen.empty()) opts_.listen = "127.0.0.1:" + std::to_string(port);
    logPath = tmp_.path() + "/service.log";
  }
  ~Service() { stop(); }

  std::vector<std::string> args() const {
    // The script goes in as one "-yggdrasil-script=" argument, so an empty script still yields the
    // flag, with an empty value.
    std::vector<std::string> a = {MESHPORTER_BIN, "-listen", opts_.listen, "-data-dir", dataDir,
                                  "-run-dir", runDir, "-yggdrasil-data-dir", yggDir,
                                  "-yggdrasil-script=" + opts_.script};
    a.insert(a.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());
    return a;
  }

  // Starts the binary; with waitReady, returns once /healthz answers (or the process ended).
  bool start() {
    auto a = args();
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    // The child gets the whole inherited environment followed by opts_.env, so a repeated name
    // appears twice, the added entry last.
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    for (const auto& e : opts_.env) envStore.push_back(e);
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 opens the log in append mode and 2 is duplicated from it, so both streams share
    // one file, kept across restarts of the same Service.
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, MESHPORTER_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    if (!opts_.waitReady) return true;
    // Up to 200 tries 25 ms apart, about 5 s plus request time; a child that exits meanwhile makes
    // start return false at once.
    for (int i = 0; i < 200; ++i) {
      if (exited()) return false;
      auto r = get("/healthz");
      if (r.status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  bool exited() {
    // pid_ of zero or less means never started or already reaped, and counts as exited.
    if (pid_ <= 0) return true;
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      pid_ = -1;
      return true;
    }
    return false;
  }

  // Waits up to `limit` for the process to end; returns its exit status or -1.
  int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // A death by signal is reported as 128 plus the signal number: SIGTERM, 15, gives 143.
      if (exited()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  void stop() {
    if (pid_ <= 0) return;
    signal(SIGTERM);
    // After 10 s without exit the child is killed and reaped with a blocking waitpid; status_
    // keeps its earlier value then.
    if (waitExit(std::chrono::seconds(10)) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string log() const {
    std::ifstream f(logPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  HttpResponse get(const std::string& path) { return call("GET", path); }
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = {},
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request("127.0.0.1", port, method, path, body, headers);
  }

  void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
  }

  const std::string& root() const { return tmp_.path(); }
  pid_t pid() const { return pid_; }

  std::string dataDir, runDir, yggDir, logPath;
  int port = 0;

 private:
  TempDir tmp_;
  Options opts_;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace mp::test
