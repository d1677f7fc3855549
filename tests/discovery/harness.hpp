#pragma once
// What the discovery tests share: a local HTTPS directory trusted through
// SSL_CERT_FILE, TCP listeners on 127.0.0.x that play the public peers,
// directory pages built from the fixture, and the discovery objects on a
// small thread pool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/http_client.hpp"
#include "discovery/discovery.hpp"
#include "discovery/public_peer.hpp"
#include "frame/http.hpp"
#include "peers/node_peers.hpp"
#include "support/fake_ctl.hpp"
#include "support/files.hpp"
#include "support/route_harness.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mp::test {

inline const std::string kTestDir = MP_DISCOVERY_TEST_DIR;


// ------------------------------------------------------------ directory server

class DirectoryServer {
 public:
  DirectoryServer() {
    std::string certs = dir_.path() + "/certs";
    root_ = dir_.path() + "/root";
    std::filesystem::create_directories(certs);
    std::filesystem::create_directories(root_);
    std::string cmd = "sh " + kTestDir + "/make_test_ca.sh " + certs;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the test CA");
    caFile_ = certs + "/ca.pem";

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = kTestDir + "/directory_server.py";
    std::string cert = certs + "/server.pem", key = certs + "/server.key";
    std::vector<char*> argv{const_cast<char*>("python3"), script.data(), cert.data(), key.data(), root_.data(),
                            nullptr};
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start the directory server");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the directory server did not start");
    ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  }
  ~DirectoryServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string url(const std::string& pathAndQuery = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  void setPage(const std::string& html, const std::string& name = "index.html") const {
    writeAll(root_ + "/" + name, html);
  }
  // Request paths in arrival order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream f(root_ + "/requests.log");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  // A path whose requests are answered with `page` only once release(key)
  // is called.
  std::string held(const std::string& key, const std::string& page) const {
    std::filesystem::remove(root_ + "/release-" + key);
    return "/hold?key=" + key + "&page=" + page;
  }
  void release(const std::string& key) const { std::ofstream(root_ + "/release-" + key).flush(); }
  size_t countRequests(const std::string& path) const {
    size_t n = 0;
    for (const auto& p : requests()) n += p == path;
    return n;
  }
  const std::string& caFile() const { return caFile_; }
  const std::string& certDir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string root_;
  std::string caFile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One server for the whole test binary; it also makes its CA trusted.
inline DirectoryServer& directoryServer() {
  static DirectoryServer server;
  return server;
}

// ------------------------------------------------------------ peer listeners

// Listening sockets that accept and drop every connection: what a probe
// sees of a peer that is up.
class Listeners {
 public:
  Listeners() {
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
  }
  ~Listeners() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!::write(wake_[1], &b, 1);
      thread_.join();
    }
    for (int fd : fds_) ::close(fd);
    for (int fd : held_) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // A listener on `ip` (port chosen by the system); returns "ip:port".
  std::string add(const std::string& ip = "127.0.0.1") {
    int fd = bound(ip, 4096);
    fds_.push_back(fd);
    return hostPort(fd, ip);
  }

  // An address where nothing listens: connections are refused.
  static std::string refused(const std::string& ip = "127.0.0.1") {
    int fd = bound(ip, -1);
    std::string hp = hostPort(fd, ip);
    ::close(fd);
    return hp;
  }

  // A listener whose queue is full and never drained: connection attempts
  // hang until the caller gives up.
  std::string blackhole(const std::string& ip = "127.0.0.1") {
    int fd = bound(ip, 0);
    std::string hp = hostPort(fd, ip);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&ss), len);
      held_.push_back(c);
    }
    // Full once a connection waits in the queue; for a listening socket the
    // kernel reports the queue's length as tcpi_unacked.
    eventually([&] {
      tcp_info ti{};
      socklen_t tl = sizeof ti;
      return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_unacked >= 1;
    }, std::chrono::seconds(5));
    held_.push_back(fd);
    return hp;
  }

  // Sockets of this network namespace connected or connecting to
  // `hostPort`'s port, in any state: a dial in progress shows here before
  // anything reaches the listener.
  static size_t dialsTo(const std::string& hostPort) {
    unsigned port = static_cast<unsigned>(std::stoul(hostPort.substr(hostPort.rfind(':') + 1)));
    size_t n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream f(table);
      std::string line;
      std::getline(f, line);  // column names
      while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote;
        fields >> slot >> local >> remote;
        auto colon = remote.rfind(':');
        if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++n;
      }
    }
    return n;
  }

  // Starts accepting on every listener added so far.
  void start() {
    thread_ = std::thread([this] {
      std::vector<pollfd> pfds;
      pfds.push_back({wake_[0], POLLIN, 0});
      for (int fd : fds_) pfds.push_back({fd, POLLIN, 0});
      for (;;) {
        if (::poll(pfds.data(), pfds.size(), -1) < 0) continue;
        if (pfds[0].revents) return;
        for (size_t i = 1; i < pfds.size(); ++i)
          if (pfds[i].revents & POLLIN) {
            int c = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_NONBLOCK);
            if (c >= 0) ::close(c);
          }
      }
    });
  }

 private:
  static int bound(const std::string& ip, int backlog) {
    bool v6 = ip.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("bind " + ip);
    if (backlog >= 0 && ::listen(fd, backlog) != 0) throw std::runtime_error("listen " + ip);
    return fd;
  }
  static std::string hostPort(int fd, const std::string& ip) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  }

  std::vector<int> fds_;
  std::vector<int> held_;
  int wake_[2];
  std::thread thread_;
};

inline bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// ------------------------------------------------------------ pages

struct PageRow {
  std::string country;  // a heading row when non-empty and address is empty
  std::string address;
  std::string cls = "statusgood";
  std::string status = "Online";
  std::string reliability = "100";
};

inline PageRow heading(std::string country) {
  PageRow r;
  r.country = std::move(country);
  return r;
}
inline PageRow row(std::string address, std::string reliability = "100", std::string cls = "statusgood") {
  PageRow r;
  r.address = std::move(address);
  r.reliability = std::move(reliability);
  r.cls = std::move(cls);
  return r;
}

// A page in the directory's markup: tables under country headings, one
// row per peer, with a little markup around that the parser must skip.
inline std::string directoryPage(const std::vector<PageRow>& rows) {
  std::string html = "<!DOCTYPE html>\n<html><head><title>Public peers</title></head><body>\n<table>\n";
  for (const auto& r : rows) {
    if (r.address.empty()) {
      html += "<tr><th id=\"country\">" + r.country + "</th></tr>\n";
      html += "<tr><th>Address</th><th>Status</th><th>Reliability</th></tr>\n";
      continue;
    }
    html += "<tr class=\"" + r.cls + "\">\n  <td id=\"address\">" + r.address + "</td>\n  <td id=\"status\">" +
            r.status + "</td>\n  <td id=\"reliability\">" + r.reliability + "%</td>\n</tr>\n";
  }
  html += "</table>\n</body></html>\n";
  return html;
}

// The fixture: country name to peer URIs, in the order the file lists them.
inline std::vector<std::pair<std::string, std::vector<std::string>>> fixtureCountries() {
  auto parsed = json::parseWhole(readAll(kTestDir + "/fixtures/public-peers-by-country.json"));
  if (!parsed) throw std::runtime_error(parsed.error().message);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [country, list] : parsed->members) {
    std::vector<std::string> uris;
    for (const auto& v : list.items) uris.push_back(v.text);
    out.emplace_back(country, std::move(uris));
  }
  return out;
}

// "scheme://host:port?query" with the authority replaced.
inline std::string withAuthority(const std::string& uri, const std::string& hostPort) {
  size_t start = uri.find("://");
  if (start == std::string::npos) return uri;
  start += 3;
  size_t end = uri.find_first_of("/?", start);
  return uri.substr(0, start) + hostPort + (end == std::string::npos ? "" : uri.substr(end));
}

// ------------------------------------------------------------ AutoPeers

// The discovery routes and runner on a small thread pool (background runner
// tasks need one that runs while the test waits). Tests may change the
// paths in `app` before a call; the objects are built afresh when they do.
struct AppFixture {
  struct Paths {
    std::string configFile;
    std::string autoConfigFile;
    std::string peerFile;
    std::string adminEndpoint;
    std::string publicPeersURL;
    bool operator==(const Paths&) const = default;
  };

  boost::asio::thread_pool pool{2};
  ContextPtr ctx = Context::background();
  HTTPClient http;
  TempDir dir;
  Paths app{dir.path() + "/node/yggdrasil.conf", dir.path() + "/data/peer-auto.json",
            dir.path() + "/data/peer-candidates.json", "unix://" + dir.path() + "/admin.sock",
            directoryServer().url("/")};

  AppFixture() { writeAll(app.configFile, "{\n  \"Peers\": [\"tcp://old.example:1\"],\n  \"IfName\": \"auto\"\n}\n"); }
  ~AppFixture() {
    // Tasks on the pool use the objects below (a cancelled run still records
    // its outcome): end them first, as the service does at shutdown, and only
    // then destroy what they use.
    ctx->cancel();
    pool.join();
    autoPeers_.reset();
  }

  discovery::AutoPeers& autoPeers() {
    if (!autoPeers_ || built_ != app) {
      autoPeers_.reset();
      nodePeers_ = std::make_unique<peers::NodePeers>(
          ctx, peers::NodePeersFiles{app.configFile, app.adminEndpoint, app.peerFile});
      autoPeers_ = std::make_unique<discovery::AutoPeers>(ctx, pool.get_executor(), http, *nodePeers_,
                                                          app.autoConfigFile, app.publicPeersURL);
      built_ = app;
    }
    return *autoPeers_;
  }
  discovery::AutoSettingsFile& settingsFile() { return autoPeers().settingsFile(); }

  // Runs a coroutine on the pool and waits for its value (which need not be
  // default-constructible).
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto boxed = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(a);
    };
    return *boost::asio::co_spawn(pool, boxed(std::move(aw)), boost::asio::use_future).get();
  }

  // Starts a request through the discovery routes; the future completes
  // with its answer.
  std::future<frame::Response> start(std::string method, std::string target, std::string body = "") {
    auto router = std::make_shared<frame::Router>();
    autoPeers().addRoutes(*router);
    return serveOn(pool.get_executor(), frame::rootHandler(router),
                   makeRequest(std::move(method), target, std::move(body), ctx->child()));
  }
  frame::Response call(std::string method, std::string target, std::string body = "") {
    return start(std::move(method), std::move(target), std::move(body)).get();
  }

  std::string storedSettings() const { return readAll(app.autoConfigFile); }
  bool runnerPresent() { return autoPeers().runnerActive(); }

 private:
  std::unique_ptr<peers::NodePeers> nodePeers_;
  std::unique_ptr<discovery::AutoPeers> autoPeers_;
  Paths built_;
};

}  // namespace mp::test
