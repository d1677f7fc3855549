#pragma once
// Two real Yggdrasil nodes for peer tests: node A started through the
// project's launcher with its admin socket, node B (no TUN) listening on a
// loopback TCP port. Both run with multicast off and loopback peers only.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace mp::test {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command, capturing its standard output.
inline Ran sh(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string q(const std::string& s) { return "'" + s + "'"; }

// Non-empty lines of a command's output.
inline std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> result;
  std::string line;
  for (char c : out) {
    if (c != '\n') {
      line += c;
    } else if (!line.empty()) {
      result.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) result.push_back(line);
  return result;
}

class TwoNodes {
 public:
  inline static const std::string kSupport = MP_NODE_SUPPORT_DIR;

  explicit TwoNodes(const std::string& root) : dirA(root + "/nodeA"), dirB(root + "/nodeB") {}
  ~TwoNodes() { stop(); }

  static bool available() {
    return sh("command -v yggdrasil >/dev/null && command -v yggdrasilctl >/dev/null && command -v jq >/dev/null")
               .status == 0;
  }

  // Starts B on a free port of a loopback address picked from `seed` (so
  // suites running at once do not meet), then A. Returns what failed, or "".
  std::string start(int seed) {
    std::string host = "127.0.0." + std::to_string(2 + seed % 200);
    Ran port = sh("bash -c 'source " + kSupport + "/lib.sh && ygg_free_port " + host + "'");
    if (port.status != 0) return "no free port on " + host;
    uriB = "tcp://" + host + ":" + std::string(text::trimSpace(port.out));
    if (sh(kSupport + "/start-node " + q(dirB) + " --listen " + uriB + " >/dev/null").status != 0)
      return "node B did not start";
    if (sh(kSupport + "/start-node " + q(dirA) + " >/dev/null").status != 0) return "node A did not start";
    started_ = true;
    return "";
  }

  void stop() {
    if (!started_) return;
    sh(kSupport + "/stop-node " + q(dirA) + " 2>&1");
    sh(kSupport + "/stop-node " + q(dirB) + " 2>&1");
    started_ = false;
  }

  // The remote URIs of A's connected peers, as the running node reports them.
  std::vector<std::string> remotesOfA() const {
    return lines(sh(kSupport + "/node-ctl --json " + q(dirA) + " getPeers | jq -r '.peers[].remote'").out);
  }

  // Waits until A has `count` peers up, at most `seconds`.
  bool waitPeersOfA(int count, int seconds) const {
    return sh(kSupport + "/wait-peers " + q(dirA) + " " + std::to_string(count) + " " + std::to_string(seconds))
               .status == 0;
  }

  std::string configOfA() const { return dirA + "/conf/yggdrasil.conf"; }
  std::string adminOfA() const { return "unix://" + dirA + "/run/admin.sock"; }

  const std::string dirA;
  const std::string dirB;
  std::string uriB;

 private:
  bool started_ = false;
};

}  // namespace mp::test
