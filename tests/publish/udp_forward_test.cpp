// UDP forwarding as its peers see it: datagrams passed one for one both
// ways, a real DNS client and server, a real UDP load tool beside a TCP rule
// on the same port, sessions ending when idle or when the bound is reached,
// the allow list and the stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.hpp"
#include "private_net.hpp"
#include "publish/manager.hpp"
#include "support/files.hpp"

extern char** environ;

namespace mp::publish {
namespace {

using namespace std::chrono_literals;
using test::kNodeAddr;
using test::kOtherSource;
using test::kTargetAddr;

constexpr int kPort = 18190;

bool eventually(const std::function<bool()>& cond) { return test::eventually(cond, 10s); }

sockaddr_storage addrOf(const std::string& host, int port, socklen_t& len) {
  sockaddr_storage ss{};
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s6;
  } else {
    ::inet_pton(AF_INET, host.c_str(), &s4->sin_addr);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s4;
  }
  return ss;
}

// A datagram socket bound to host (port 0: any), not connected, so every
// datagram's source can be checked.
class Dgram {
 public:
  explicit Dgram(const std::string& host, int port = 0) {
    socklen_t len;
    auto ss = addrOf(host, port, len);
    fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for a burst whatever the system's default (the tests run as root).
    int room = 4 << 20;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Dgram() {
    if (fd_ >= 0) ::close(fd_);
  }
  explicit operator bool() const { return fd_ >= 0; }
  int port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  bool sendTo(const std::string& data, const std::string& host, int port) {
    socklen_t len;
    auto ss = addrOf(host, port, len);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
           static_cast<ssize_t>(data.size());
  }
  // One datagram and its source ("addr" and port), or nothing within the limit.
  struct Got {
    bool ok = false;
    std::string data, from;
    int fromPort = 0;
  };
  Got recv(int limitMs = 5000) {
    Got g;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limitMs) != 1) return g;
    std::string buf(65536, '\0');
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return g;
    g.ok = true;
    g.data = buf.substr(0, static_cast<size_t>(n));
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
      g.fromPort = ntohs(s6->sin6_port);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
      g.fromPort = ntohs(s4->sin_port);
    }
    g.from = text;
    return g;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A program run in the background in the test's namespace; ended with
// SIGTERM when the test is done.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A command's standard output (its errors go to the test's own).
std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// True once something in this namespace is bound to port `port` of
// `table` (/proc/net/udp, /proc/net/tcp): the server is ready.
bool bound(const std::string& table, int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  std::ifstream f(table);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string slot, local;
    ls >> slot >> local;
    if (local.size() > 5 && local.ends_with(hex)) return true;
  }
  return false;
}

struct UDPForwardTest : ::testing::Test {
  void SetUp() override {
    REQUIRE_PRIVATE_NET();
    m.setAddress(kNodeAddr);
  }
  Rule udpRule(int targetPort, std::string id = "udp-1") {
    Rule r;
    r.ID = std::move(id);
    r.Name = "dns";
    r.ListenPort = kPort;
    r.TargetHost = kTargetAddr;
    r.TargetPort = targetPort;
    r.Enabled = true;
    r.Protocol = "udp";
    return r;
  }
  ConnectionsView view(const std::string& id) { return view(m, id); }
  ConnectionsView view(Manager& from, const std::string& id) {
    boost::asio::io_context io;
    ConnectionsView v;
    boost::asio::co_spawn(io, from.connections(id), [&](std::exception_ptr e, ConnectionsView got) {
      if (e) std::rethrow_exception(e);
      v = std::move(got);
    });
    io.run();
    return v;
  }
  Manager m{2};
};

// Datagrams of every size, the empty one included, arrive one for one and in
// order, and each client's replies come back to it alone, from the address
// and port it sent to.
TEST_F(UDPForwardTest, DatagramsPassWholeAndRepliesReachTheirOwnClient) {
  Dgram target(kTargetAddr);
  ASSERT_TRUE(target);
  Rule rule = udpRule(target.port());
  ASSERT_FALSE(m.start(rule));

  Dgram a(kNodeAddr), b(kOtherSource);
  ASSERT_TRUE(a && b);
  const size_t sizes[] = {0, 1, 100, 1400, 9000, 65000};
  int64_t in = 0, out = 0;
  int sessionPort[2] = {0, 0};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    for (int who = 0; who < 2; ++who) {
      Dgram& c = who == 0 ? a : b;
      std::string msg(size, static_cast<char>('a' + who));
      for (size_t i = 0; i < size; i += 7) msg[i] = static_cast<char>(i / 7);
      ASSERT_TRUE(c.sendTo(msg, kNodeAddr, kPort));
      auto got = target.recv();
      ASSERT_TRUE(got.ok);
      EXPECT_TRUE(got.data == msg) << got.data.size();
      // One session per client: the same source port for all of its datagrams.
      if (!sessionPort[who]) sessionPort[who] = got.fromPort;
      EXPECT_EQ(got.fromPort, sessionPort[who]);
      // The answer goes to the session it came from.
      std::string reply = msg + "!";
      if (reply.size() > 65000) reply.resize(65000);
      socklen_t len;
      auto to = addrOf(got.from, got.fromPort, len);
      ASSERT_EQ(::sendto(target.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
                static_cast<ssize_t>(reply.size()));
      auto back = c.recv();
      ASSERT_TRUE(back.ok);
      EXPECT_TRUE(back.data == reply);
      EXPECT_EQ(back.from, kNodeAddr);
      EXPECT_EQ(back.fromPort, kPort);
      in += static_cast<int64_t>(msg.size());
      out += static_cast<int64_t>(reply.size());
    }
  }
  EXPECT_NE(sessionPort[0], sessionPort[1]);
  // A burst keeps its order and its boundaries.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(a.sendTo("n" + std::to_string(i), kNodeAddr, kPort));
  for (int i = 0; i < 200; ++i) {
    auto got = target.recv();
    ASSERT_TRUE(got.ok) << i;
    EXPECT_EQ(got.data, "n" + std::to_string(i));
    in += static_cast<int64_t>(got.data.size());
  }
  // Each direction counts just after its send, which the peer may have seen
  // first: a loop preempted there holds back the last reply's count while
  // the burst above goes through another.
  EXPECT_TRUE(eventually([&] {
    auto now = m.status(rule);
    return now.BytesIn == in && now.BytesOut == out;
  }));
  auto st = m.status(rule);
  EXPECT_EQ(st.Connections, 2);
  EXPECT_EQ(st.Live, 2);
  EXPECT_EQ(st.BytesIn, in);
  EXPECT_EQ(st.BytesOut, out);
  EXPECT_TRUE(st.Running);
  std::string body = json::encode(st);
  EXPECT_NE(body.find(R"("protocol":"udp")"), std::string::npos) << body;
}

// A real DNS client through the rule to a real DNS server: the answers are
// the server's, and the counters add up to the sizes the client reports.
TEST_F(UDPForwardTest, DigGetsDnsmasqAnswersThroughARule) {
  constexpr int kDNSPort = 18153;
  // Debian keeps it in /usr/sbin, which a test's PATH need not name.
  std::string program = ::access("/usr/sbin/dnsmasq", X_OK) == 0 ? "/usr/sbin/dnsmasq" : "dnsmasq";
  Background dnsmasq({program, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      "--listen-address=" + std::string(kTargetAddr), "--bind-interfaces",
                      "--port=" + std::to_string(kDNSPort), "--pid-file=", "--user=root", "--group=root",
                      "--host-record=mesh.test,fd31:231::99,10.231.0.99",
                      "--txt-record=big.test," + std::string(200, 'x') + "," + std::string(200, 'y')});
  ASSERT_TRUE(dnsmasq.started());
  ASSERT_TRUE(eventually([&] { return bound("/proc/net/udp", kDNSPort); })) << "dnsmasq did not come up";
  Rule rule = udpRule(kDNSPort);
  ASSERT_FALSE(m.start(rule));

  struct Query {
    std::string name, type, want;
  } queries[] = {
      {"mesh.test", "AAAA", "fd31:231::99"},
      {"mesh.test", "A", "10.231.0.99"},
      {"big.test", "TXT", "\"" + std::string(200, 'x') + "\" \"" + std::string(200, 'y') + "\""},
  };
  int64_t sent = 0, received = 0;
  std::regex querySize(R"(;; QUERY SIZE: (\d+))"), answerSize(R"(;; MSG SIZE  rcvd: (\d+))");
  for (const auto& q : queries) {
    SCOPED_TRACE(q.name + " " + q.type);
    std::string out = output("dig @" + std::string(kNodeAddr) + " -p " + std::to_string(kPort) + " " + q.name + " " +
                             q.type + " +tries=1 +time=5 +qr +notcp +ignore");
    std::smatch qs, as;
    ASSERT_TRUE(std::regex_search(out, qs, querySize)) << out;
    ASSERT_TRUE(std::regex_search(out, as, answerSize)) << out;
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("IN\t" + q.type + "\t" + q.want), std::string::npos) << out;
    EXPECT_NE(out.find("SERVER: " + std::string(kNodeAddr) + "#" + std::to_string(kPort) + "(" + kNodeAddr + ") (UDP)"),
              std::string::npos)
        << out;
    sent += std::stoll(qs[1]);
    received += std::stoll(as[1]);
  }
  // Counted just after each send, which the peers may have seen first.
  EXPECT_TRUE(eventually([&] {
    auto now = m.status(rule);
    return now.BytesIn == sent && now.BytesOut == received;
  }));
  auto st = m.status(rule);
  EXPECT_EQ(st.Connections, 3);  // each dig is a client of its own
  EXPECT_EQ(st.BytesIn, sent);
  EXPECT_EQ(st.BytesOut, received);
}

// iperf3 speaks TCP for control and UDP for its data on one port number: a
// TCP rule and a UDP rule on the same port carry one test between them.
TEST_F(UDPForwardTest, Iperf3UdpThroughATcpAndAUdpRuleOnOnePort) {
  constexpr int kIperfPort = 18201;
  Background server({"iperf3", "-s", "-1", "-B", kTargetAddr, "-p", std::to_string(kIperfPort)});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(eventually([&] { return bound("/proc/net/tcp", kIperfPort); })) << "iperf3 did not come up";
  Rule control = udpRule(kIperfPort, "tcp-1");
  control.Protocol.reset();
  control.Name = "iperf control";
  Rule data = udpRule(kIperfPort, "udp-1");
  data.Name = "iperf data";
  ASSERT_FALSE(m.start(control));
  ASSERT_FALSE(m.start(data));

  // A modest rate: what is checked is that every datagram arrives, not
  // speed. The socket buffers on the way hold over half a second of it.
  std::string out = output("iperf3 -c " + std::string(kNodeAddr) + " -p " + std::to_string(kPort) +
                           " -u -b 2M -l 600 -t 2 --json");
  auto v = json::parseWhole(out);
  ASSERT_TRUE(v) << out;
  const json::Value* end = v->find("end");
  ASSERT_TRUE(end) << out;
  const json::Value* sum = end->find("sum");
  ASSERT_TRUE(sum && sum->find("packets") && sum->find("lost_packets") && sum->find("bytes")) << out;
  int64_t packets = *json::toInt64(*sum->find("packets"));
  int64_t bytes = *json::toInt64(*sum->find("bytes"));
  EXPECT_GT(packets, 500);
  EXPECT_EQ(*json::toInt64(*sum->find("lost_packets")), 0) << out;
  auto st = m.status(data);
  // The data, and the few datagrams iperf3 sends to set the session up.
  EXPECT_GE(st.BytesIn, bytes);
  EXPECT_LT(st.BytesIn, bytes + 1000);
  EXPECT_GT(st.BytesOut, 0);
  EXPECT_EQ(st.Connections, 1);
  EXPECT_GE(m.status(control).Connections, 1);
}

// A session ends after its idle time without a datagram either way, not
// before; the client's next datagram starts a new one.
TEST_F(UDPForwardTest, IdleSessionsEndAfterTheirIdleTime) {
  Dgram target(kTargetAddr);
  ASSERT_TRUE(target);
  Rule rule = udpRule(target.port());
  rule.UDPIdleSeconds = 5;
  ASSERT_FALSE(m.start(rule));
  Dgram c(kNodeAddr);
  ASSERT_TRUE(c.sendTo("one", kNodeAddr, kPort));
  auto first = target.recv();
  ASSERT_TRUE(first.ok);
  std::this_thread::sleep_for(3s);
  // A reply is activity too.
  socklen_t len;
  auto to = addrOf(first.from, first.fromPort, len);
  // Taken before the reply leaves: the forwarder sees it later, never sooner.
  auto lastActivity = std::chrono::steady_clock::now();
  ASSERT_EQ(::sendto(target.fd(), "r", 1, 0, reinterpret_cast<sockaddr*>(&to), len), 1);
  ASSERT_TRUE(c.recv().ok);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(m.status(rule).Live, 1);  // 6 s after the first datagram, 3 s after the reply

  ASSERT_TRUE(test::eventually([&] { return m.status(rule).Live == 0; }, 10s));
  // Sessions keep their last activity in whole milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - lastActivity, 5s - 1ms);
  ASSERT_TRUE(c.sendTo("two", kNodeAddr, kPort));
  auto second = target.recv();
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.data, "two");
  EXPECT_NE(second.fromPort, first.fromPort);  // a new session
  EXPECT_EQ(m.status(rule).Connections, 2);
  EXPECT_EQ(m.status(rule).Evicted, 0);
}

// At the bound, the least recently active session makes room, and is counted.
// Each forwarding loop keeps its share of the bound, and the kernel picks the
// loop by the client's port: one loop keeps the order of events known.
TEST_F(UDPForwardTest, SessionBoundEvictsTheLeastRecentlyActive) {
  Dgram target(kTargetAddr);
  ASSERT_TRUE(target);
  Manager m{1};
  m.setAddress(kNodeAddr);
  m.setUDPSessionLimit(3);
  Rule rule = udpRule(target.port());
  ASSERT_FALSE(m.start(rule));
  std::vector<std::unique_ptr<Dgram>> clients;
  std::vector<int> ports;
  auto send = [&](size_t i) -> int {
    EXPECT_TRUE(clients[i]->sendTo("c" + std::to_string(i), kNodeAddr, kPort));
    auto got = target.recv();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.data, "c" + std::to_string(i));
    return got.fromPort;
  };
  for (size_t i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Dgram>(kNodeAddr));
    ports.push_back(send(i));
  }
  // Client 0 went to make room for client 3.
  auto st = m.status(rule);
  EXPECT_EQ(st.Live, 3);
  EXPECT_EQ(st.Evicted, 1);
  EXPECT_EQ(send(1), ports[1]);  // kept, and now the most recent
  EXPECT_NE(send(0), ports[0]);  // a new session, which pushes out client 2
  EXPECT_EQ(send(3), ports[3]);
  EXPECT_EQ(send(1), ports[1]);
  EXPECT_NE(send(2), ports[2]);
  st = m.status(rule);
  EXPECT_EQ(st.Evicted, 3);
  EXPECT_EQ(st.Connections, 6);
  EXPECT_EQ(st.Live, 3);
  EXPECT_NE(json::encode(st).find(R"("evicted":3)"), std::string::npos);

  // The connections view: the live sessions, oldest first, with what each
  // carried, and the ended ones with why they ended, all marked as UDP.
  auto v = view(m, rule.ID);
  ASSERT_EQ(v.Live.size(), 3u);
  const size_t order[] = {1, 3, 2};  // client 1 since its first datagram, 3, then 2's second session
  const int64_t carried[] = {6, 4, 2};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(v.Live[k].Source, kNodeAddr);
    EXPECT_EQ(v.Live[k].SourcePort, clients[order[k]]->port());
    EXPECT_EQ(v.Live[k].Protocol, "udp");
    EXPECT_EQ(v.Live[k].BytesIn, carried[k]);
  }
  ASSERT_EQ(v.Recent.size(), 3u);
  for (const auto& r : v.Recent) {
    EXPECT_EQ(r.End, "evicted");
    EXPECT_EQ(r.Protocol, "udp");
  }
  std::string body = json::encode(v);
  EXPECT_NE(body.find(R"("bytes_out":0,"protocol":"udp"})"), std::string::npos) << body;
  m.stop(rule.ID);
  EXPECT_TRUE(view(m, rule.ID).Live.empty());
}

// Clients spread over the loops, each staying with its session there; the
// rule's figures and its connections view cover all loops.
TEST_F(UDPForwardTest, ManyClientsSpreadOverTheLoopsKeepTheirSessions) {
  Dgram target(kTargetAddr);
  ASSERT_TRUE(target);
  Rule rule = udpRule(target.port());
  ASSERT_FALSE(m.start(rule));
  constexpr int kClients = 24;
  std::vector<std::unique_ptr<Dgram>> clients;
  std::vector<int> ports;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i) {
      if (round == 0) clients.push_back(std::make_unique<Dgram>(i % 2 ? kNodeAddr : kOtherSource));
      std::string msg = std::to_string(round) + "/" + std::to_string(i);
      ASSERT_TRUE(clients[i]->sendTo(msg, kNodeAddr, kPort));
      auto got = target.recv();
      ASSERT_TRUE(got.ok);
      EXPECT_EQ(got.data, msg);
      if (round == 0) ports.push_back(got.fromPort);
      EXPECT_EQ(got.fromPort, ports[i]) << msg;
      socklen_t len;
      auto to = addrOf(got.from, got.fromPort, len);
      ASSERT_EQ(::sendto(target.fd(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
                static_cast<ssize_t>(msg.size()));
      auto back = clients[i]->recv();
      ASSERT_TRUE(back.ok);
      EXPECT_EQ(back.data, msg);
    }
  }
  auto st = m.status(rule);
  EXPECT_EQ(st.Connections, kClients);
  EXPECT_EQ(st.Live, kClients);
  EXPECT_EQ(view(rule.ID).Live.size(), static_cast<size_t>(kClients));
}

// The allow list decides on every datagram's source: others are dropped
// before any session or dial, and counted.
TEST_F(UDPForwardTest, AllowListDropsDatagramsFromOtherSources) {
  Dgram target(kTargetAddr);
  ASSERT_TRUE(target);
  Rule rule = udpRule(target.port());
  rule.Allow = {std::string(kNodeAddr)};
  ASSERT_FALSE(m.start(rule));
  Dgram other(kOtherSource), allowed(kNodeAddr);
  ASSERT_TRUE(other.sendTo("no", kNodeAddr, kPort));
  ASSERT_TRUE(other.sendTo("no", kNodeAddr, kPort));
  ASSERT_TRUE(allowed.sendTo("yes", kNodeAddr, kPort));
  auto got = target.recv();
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.data, "yes");  // the first the target sees is the allowed one
  EXPECT_FALSE(target.recv(200).ok);
  auto st = m.status(rule);
  EXPECT_EQ(st.Refused, 2);
  EXPECT_EQ(st.Connections, 1);
}

// Stop closes the listener and every session at once: the port is free on
// return, and the target's answers reach nobody.
TEST_F(UDPForwardTest, StopClosesListenerAndSessions) {
  Dgram target(kTargetAddr);
  ASSERT_TRUE(target);
  Rule rule = udpRule(target.port());
  ASSERT_FALSE(m.start(rule));
  Dgram c(kNodeAddr);
  ASSERT_TRUE(c.sendTo("x", kNodeAddr, kPort));
  auto got = target.recv();
  ASSERT_TRUE(got.ok);
  m.stop(rule.ID);
  EXPECT_TRUE(Dgram(kNodeAddr, kPort));  // the port can be bound again at once
  socklen_t len;
  auto to = addrOf(got.from, got.fromPort, len);
  ::sendto(target.fd(), "late", 4, 0, reinterpret_cast<sockaddr*>(&to), len);
  EXPECT_FALSE(c.recv(300).ok);
  EXPECT_FALSE(m.status(rule).Running);
}

// A port number is taken per protocol: two UDP rules on one port are refused
// with the message TCP rules get, a TCP rule beside a UDP rule is not.
TEST_F(UDPForwardTest, PortsConflictOnlyWithinOneProtocol) {
  Rule a = udpRule(53, "udp-a");
  a.Name = "first";
  ASSERT_FALSE(m.start(a));
  Rule b = udpRule(53, "udp-b");
  auto err = m.start(b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "port " + std::to_string(kPort) + " is already used by \"first\"");
  Rule t = udpRule(53, "tcp-c");
  t.Protocol.reset();
  EXPECT_FALSE(m.start(t));
  EXPECT_TRUE(m.status(a).Running);
  EXPECT_TRUE(m.status(t).Running);
}

}  // namespace
}  // namespace mp::publish
