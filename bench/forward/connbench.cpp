// Load and target for the forwarding benchmark, kept lean so the figures show
// what a forwarder costs rather than what the test tools cost.
//
//   connbench serve HOST PORT reply|hold   target: answer 128 bytes and close,
//                                          or echo and hold the connection
//   connbench rate HOST PORT SECONDS CONC  short connections: connect, send 64
//                                          bytes, read the answer to its end;
//                                          prints {"conns","rate","p50_ms","p99_ms","errors"}
//   connbench hold HOST PORT COUNT         opens COUNT connections, checks each
//                                          end to end with one echoed byte,
//                                          prints "ready N", holds until stdin ends
//   connbench userve HOST PORT reply       UDP target: answers every datagram
//                                          with 128 bytes
//   connbench urate HOST PORT SECONDS CONC UDP request/response: CONC sockets,
//                                          each with one 64-byte request in
//                                          flight; a request unanswered after
//                                          200 ms counts as lost and is sent
//                                          again; prints {"reqs","rate","p50_ms","p99_ms","lost"}
//   connbench uhold HOST PORT COUNT        COUNT UDP sockets, each answered
//                                          once end to end, prints "ready N",
//                                          holds until stdin ends
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Number of worker threads for each load mode and of listener loops for serve. A CONC figure is
// split across them, with the first threads taking the remainder.
constexpr int kThreads = 2;
// rateLoop counts a TCP exchange as good only when exactly kReply bytes arrived before the close.
constexpr size_t kRequest = 64, kReply = 128;

// Filled in once by resolve before any thread starts and only read afterwards; every mode binds to
// it or connects to it.
sockaddr_storage target;
socklen_t targetLen;

// Accepts only numeric literals, trying IPv6 first and then IPv4, with no name lookup. Anything
// else ends the process with status 2.
void resolve(const char* host, int port) {
  std::memset(&target, 0, sizeof target);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&target);
  if (inet_pton(AF_INET6, host, &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    targetLen = sizeof *s6;
    return;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&target);
  if (inet_pton(AF_INET, host, &s4->sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", host);
    std::exit(2);
  }
  s4->sin_family = AF_INET;
  s4->sin_port = htons(port);
  targetLen = sizeof *s4;
}

// Lifts the soft open-file limit to the hard one, because the hold modes and the 65536-slot table
// in rateLoop need many descriptors at once; failures are ignored.
void raiseFiles() {
  rlimit l;
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);
}

// EINPROGRESS still returns the descriptor, and whether the connect worked is learned later from
// an EPOLLOUT event and SO_ERROR. Returns -1 only on an immediate failure.
int connectNonBlocking() {
  int fd = socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), targetLen) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------- serve

void serveLoop(bool hold) {
  // Each serve thread makes its own listener. SO_REUSEPORT lets them all bind the same port, so
  // the kernel spreads incoming connections between the loops.
  int l = socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(l, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(l, reinterpret_cast<sockaddr*>(&target), targetLen) != 0 || listen(l, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = l}};
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  char reply[kReply];
  std::memset(reply, 'r', sizeof reply);
  char buf[4096];
  epoll_event evs[256];
  for (;;) {
    // No timeout and no exit from the loop: serve mode runs until the process is killed.
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == l) {
        // Accepts until the nonblocking listener has nothing left, so one wakeup drains a whole
        // burst of connections.
        for (;;) {
          int c = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event cev{EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      // One read per event. In reply mode the answer goes out after the first chunk whatever its
      // length, so the request need not arrive whole.
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) {
        // EAGAIN is a wakeup with nothing to read. EOF or any other error closes the descriptor,
        // which also drops it from the epoll set.
        if (r < 0 && errno == EAGAIN) continue;
        close(fd);
        continue;
      }
      // Hold mode echoes each chunk and keeps the connection. Reply mode writes 128 bytes and
      // closes at once, and the client reads that close as the end of the answer.
      if (hold) {
        (void)!write(fd, buf, static_cast<size_t>(r));
      } else {
        (void)!write(fd, reply, sizeof reply);
        close(fd);
      }
    }
  }
}

// ---------------------------------------------------------------- rate

struct RateThread {
  // Each thread writes its own results, and rate merges them only after every thread has joined,
  // so no lock is needed.
  std::vector<float> latMs;
  long errors = 0;
};

// Keeps conc connections in flight until stopAt. Each one connects, sends the request once
// writable, reads to EOF, then is replaced by a fresh one. Latency runs from the connect call to
// the close, so it includes the handshake.
void rateLoop(int conc, Clock::time_point stopAt, RateThread& out) {
  struct Conn {
    Clock::time_point start;
    size_t got = 0;
    bool sent = false;
  };
  int ep = epoll_create1(EPOLL_CLOEXEC);
  // Indexed by descriptor number; a slot is overwritten when a new connection reuses a closed
  // descriptor.
  std::vector<Conn> conns(65536);
  char req[kRequest];
  std::memset(req, 'q', sizeof req);
  char buf[4096];
  int live = 0;
  auto open = [&] {
    int fd = connectNonBlocking();
    if (fd < 0) {
      ++out.errors;
      return;
    }
    // Starts the clock before the handshake and resets sent and got, clearing whatever the
    // descriptor's previous user left.
    conns[fd] = Conn{Clock::now()};
    epoll_event ev{EPOLLOUT, {.fd = fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ++live;
  };
  // Each finished connection is replaced while time remains, which keeps the count in flight
  // steady. Past stopAt, live only falls, and that ends the loop.
  auto finish = [&](int fd, bool ok) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    --live;
    if (ok) {
      out.latMs.push_back(std::chrono::duration<float, std::milli>(Clock::now() - conns[fd].start).count());
    } else {
      ++out.errors;
    }
    if (Clock::now() < stopAt) open();
  };
  for (int i = 0; i < conc; ++i) open();
  epoll_event evs[256];
  // Connections still open five seconds after stopAt are abandoned and counted neither way.
  auto hardStop = stopAt + std::chrono::seconds(5);
  while (live > 0 && Clock::now() < hardStop) {
    int n = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      Conn& c = conns[fd];
      // The first event on a connection is its connect completing or failing; SO_ERROR tells
      // which.
      if (!c.sent) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // A short write counts as an error too, since the request must go out in one piece.
        if (err != 0 || write(fd, req, sizeof req) != static_cast<ssize_t>(sizeof req)) {
          finish(fd, false);
          continue;
        }
        c.sent = true;
        epoll_event ev{EPOLLIN, {.fd = fd}};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      // Drains until EAGAIN. EOF after exactly 128 bytes is a success; a short or long answer, or
      // a read error, counts as an error.
      for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) {
          c.got += static_cast<size_t>(r);
          continue;
        }
        if (r < 0 && errno == EAGAIN) break;
        finish(fd, r == 0 && c.got == kReply);
        break;
      }
    }
  }
}

int rate(int seconds, int conc) {
  auto start = Clock::now();
  auto stopAt = start + std::chrono::seconds(seconds);
  std::vector<RateThread> res(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back(rateLoop, conc / kThreads + (i < conc % kThreads), stopAt, std::ref(res[i]));
  for (auto& t : ts) t.join();
  std::vector<float> all;
  long errors = 0;
  for (auto& r : res) {
    all.insert(all.end(), r.latMs.begin(), r.latMs.end());
    errors += r.errors;
  }
  std::sort(all.begin(), all.end());
  // Nearest-rank percentile on the sorted latencies, with the index clamped to the last sample.
  // With 1000 samples, p50 takes index 500 and p99 index 990; with none, both are 0.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  // conns counts only successful exchanges, and rate divides them by the nominal SECONDS, not by
  // the time spent draining.
  std::printf("{\"conns\":%zu,\"rate\":%.0f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"errors\":%ld}\n", all.size(),
              all.size() / double(seconds), pct(0.50), pct(0.99), errors);
  return 0;
}

// ---------------------------------------------------------------- hold

int hold(int count) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  // pending counts connects in flight plus echoes still awaited; opened counts every attempt,
  // including those that fail at once.
  int pending = 0, ready = 0, failed = 0, opened = 0;
  epoll_event evs[256];
  auto deadline = Clock::now() + std::chrono::seconds(120);
  // Stops when every connection is settled or after 120 seconds; any still pending then count as
  // neither ready nor failed.
  while ((ready + failed) < count && Clock::now() < deadline) {
    // Keep a few hundred handshakes in flight: enough to be quick, few
    // enough not to overflow any accept queue.
    while (opened < count && pending < 256) {
      // The inner loop keeps at most 256 connections pending at a time.
      int fd = connectNonBlocking();
      if (fd < 0) {
        ++failed;
        ++opened;
        continue;
      }
      epoll_event ev{EPOLLOUT, {.fd = fd}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      ++pending;
      ++opened;
    }
    int n = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      // Writable means the handshake finished. One byte is sent, and the socket then waits for its
      // echo.
      if (evs[i].events & EPOLLOUT) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || write(fd, "x", 1) != 1) {
          close(fd);
          --pending;
          ++failed;
          continue;
        }
        epoll_event ev{EPOLLIN, {.fd = fd}};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      char b;
      // The echoed byte proves the path end to end. The connection leaves the epoll set but stays
      // open in fds.
      if (read(fd, &b, 1) == 1) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        fds.push_back(fd);
        ++ready;
      } else {
        close(fd);
        ++failed;
      }
      --pending;
    }
  }
  std::printf("ready %d failed %d\n", ready, failed);
  std::fflush(stdout);
  char b;
  // Blocks until stdin reaches its end, keeping every ready connection open while the caller
  // measures.
  while (read(0, &b, 1) > 0) {
  }
  // Exit status 1 if any connection failed.
  return failed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- UDP

int udpSocket() {
  int fd = socket(target.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Connecting the UDP socket means send and recv need no address, and only datagrams from the
  // target are delivered.
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), targetLen) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int userve() {
  int fd = socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Asks for an 8 MiB receive buffer. SO_RCVBUFFORCE can go past the system maximum only for a
  // privileged process; otherwise the default size stays.
  int room = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&target), targetLen) != 0) {
    std::perror("bind");
    return 1;
  }
  constexpr int kBatch = 32;
  // Static so the 64 KiB of receive buffers stays off the stack. The reply is zero bytes; only its
  // length matters.
  static char bufs[kBatch][2048];
  static char reply[kReply];
  sockaddr_storage from[kBatch];
  mmsghdr in[kBatch], out[kBatch];
  iovec iov[kBatch], riov[kBatch];
  for (;;) {
    // The headers are rebuilt every round because recvmmsg writes back into each msg_namelen.
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i], sizeof bufs[i]};
      in[i] = {};
      in[i].msg_hdr.msg_iov = &iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // MSG_WAITFORONE blocks for the first datagram, then takes whatever else is already queued, up
    // to 32, without waiting for more.
    int n = recvmmsg(fd, in, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      riov[i] = {reply, kReply};
      out[i] = {};
      out[i].msg_hdr.msg_iov = &riov[i];
      out[i].msg_hdr.msg_iovlen = 1;
      // Each reply goes to the address its request came from, with the length recvmmsg reported.
      out[i].msg_hdr.msg_name = &from[i];
      out[i].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
    }
    // One system call answers the whole batch.
    sendmmsg(fd, out, n, 0);
  }
}

// Runs conc UDP flows for the given seconds, each with one request outstanding. A reply is timed
// from its flow's last send and triggers the next request at once.
int urate(int seconds, int conc) {
  struct Flow {
    int fd;
    Clock::time_point sent;
  };
  std::atomic<long> lost{0};
  // Each worker writes only its own latency vector; lost is the one counter the workers share,
  // hence atomic.
  std::vector<std::vector<double>> lat(kThreads);
  auto end = Clock::now() + std::chrono::seconds(seconds);
  auto worker = [&](int t) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Flow> flows;
    int mine = conc / kThreads + (t < conc % kThreads ? 1 : 0);
    for (int i = 0; i < mine; ++i) flows.push_back({udpSocket(), {}});
    char req[kRequest] = {}, buf[2048];
    for (size_t i = 0; i < flows.size(); ++i) {
      // The epoll payload is the flow's index rather than its descriptor, so an event leads
      // straight to the flow's state.
      epoll_event ev{EPOLLIN, {.u64 = i}};
      epoll_ctl(ep, EPOLL_CTL_ADD, flows[i].fd, &ev);
      flows[i].sent = Clock::now();
      send(flows[i].fd, req, sizeof req, 0);
    }
    epoll_event evs[64];
    auto lastSweep = Clock::now();
    while (Clock::now() < end) {
      int n = epoll_wait(ep, evs, 64, 50);
      auto now = Clock::now();
      for (int i = 0; i < n; ++i) {
        Flow& f = flows[evs[i].data.u64];
        // Drains every queued reply. Each one records a latency and sends the next request, so a
        // flow stays at one request in flight.
        while (recv(f.fd, buf, sizeof buf, 0) > 0) {
          auto got = Clock::now();
          lat[t].push_back(std::chrono::duration<double, std::milli>(got - f.sent).count());
          f.sent = got;
          send(f.fd, req, sizeof req, 0);
        }
      }
      // Roughly every 50 ms, a flow silent for over 200 ms is counted lost and sent again. A late
      // reply after that is timed from the resend.
      if (now - lastSweep > std::chrono::milliseconds(50)) {
        lastSweep = now;
        for (Flow& f : flows)
          if (now - f.sent > std::chrono::milliseconds(200)) {
            ++lost;
            f.sent = now;
            send(f.fd, req, sizeof req, 0);
          }
      }
    }
    for (Flow& f : flows) close(f.fd);
    close(ep);
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) ts.emplace_back(worker, t);
  for (auto& th : ts) th.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  std::printf("{\"reqs\":%zu,\"rate\":%.0f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"lost\":%ld}\n", all.size(),
              all.size() / double(seconds), pct(0.5), pct(0.99), lost.load());
  return 0;
}

// Sends one byte on each of count sockets and waits up to 10 seconds for each socket's first
// answer. Then it holds them all open until stdin ends.
int uhold(int count) {
  std::vector<int> fds;
  int ready = 0, failed = 0;
  char buf[2048];
  for (int i = 0; i < count; ++i) {
    int fd = udpSocket();
    if (fd < 0) {
      ++failed;
      continue;
    }
    fds.push_back(fd);
    send(fd, "x", 1, 0);
  }
  // Each socket's answer, within 10 s for all; a socket still unanswered
  // sends again every 200 ms (a forwarder may drop the first datagrams of a
  // burst of new clients).
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{EPOLLIN, {.u64 = i}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  // One flag per socket, so answers to resends count a socket as ready only once.
  std::vector<char> got(fds.size());
  auto end = Clock::now() + std::chrono::seconds(10);
  epoll_event evs[256];
  auto resend = Clock::now() + std::chrono::milliseconds(200);
  while (ready + failed < count && Clock::now() < end) {
    if (Clock::now() >= resend) {
      for (size_t k = 0; k < fds.size(); ++k)
        if (!got[k]) send(fds[k], "x", 1, 0);
      resend = Clock::now() + std::chrono::milliseconds(200);
    }
    int n = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < n; ++i) {
      size_t k = evs[i].data.u64;
      if (recv(fds[k], buf, sizeof buf, 0) > 0 && !got[k]) {
        got[k] = 1;
        ++ready;
      }
    }
  }
  // Sockets never created and sockets never answered are both reported as failed; the exit status
  // is always 0.
  std::printf("ready %d failed %d\n", ready, count - ready);
  std::fflush(stdout);
  char b;
  while (read(0, &b, 1) > 0) {
  }
  return 0;
}

}  // namespace

// Arguments are mode, host, port and a mode argument. rate and urate also need CONC and, without
// it, fall through to the unknown-mode error.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: connbench serve|rate|hold HOST PORT ARG [CONC]\n");
    return 2;
  }
  // Runs before any socket is made, so every mode gets the raised limit.
  raiseFiles();
  std::string mode = argv[1];
  resolve(argv[2], std::atoi(argv[3]));
  if (mode == "serve") {
    // Any fourth argument other than hold means reply mode.
    bool holdMode = std::string(argv[4]) == "hold";
    std::vector<std::thread> ts;
    // Starts kThreads - 1 extra loops, and this thread runs the last one. serveLoop ends the
    // process only through exit on a listen failure, so serve mode never reaches the checks below.
    for (int i = 1; i < kThreads; ++i) ts.emplace_back(serveLoop, holdMode);
    serveLoop(holdMode);
  }
  if (mode == "rate" && argc >= 6) return rate(std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "hold") return hold(std::atoi(argv[4]));
  if (mode == "userve") return userve();
  if (mode == "urate" && argc >= 6) return urate(std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "uhold") return uhold(std::atoi(argv[4]));
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
