#include "private_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "sockets.hpp"

namespace mp::test {

namespace {

NetState state = NetState::NotRoot;

// True once a connection to `addr` really completes. The local route of a
// freshly added address is installed by deferred kernel work, which may wait
// behind the routing lock while another process builds or tears down a
// namespace of its own; until then a connect can hang and fail with
// ENETUNREACH. Each try waits briefly and starts over, within a bound.
bool accepting(const char* addr) {
  Sock l = listenOn(addr, 0);
  if (!l) {
    std::cerr << "private network: cannot listen on " << addr << ": " << std::strerror(errno) << "\n";
    return false;
  }
  int port = localPort(l);
  sockaddr_storage ss{};
  socklen_t len;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET6, addr, &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s6;
  } else {
    ::inet_pton(AF_INET, addr, &s4->sin_addr);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s4;
  }
  constexpr int kTries = 100, kTryMs = 100;  // at most about 10 s in all
  for (int i = 0; i < kTries; ++i) {
    Sock c(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!c) return false;
    int rc = ::connect(c.fd(), reinterpret_cast<sockaddr*>(&ss), len);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{c.fd(), POLLOUT, 0};
      if (::poll(&p, 1, kTryMs) == 1) {
        int err = 0;
        socklen_t elen = sizeof err;
        ::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &elen);
        rc = err == 0 ? 0 : -1;
      }
    }
    if (rc == 0) {
      // Taken from the queue, so the listener closes cleanly.
      Sock served = acceptOne(l, 1000);
      return static_cast<bool>(served);
    }
    ::usleep(kTryMs * 1000 / 10);
  }
  std::cerr << "private network: " << addr << " accepts no connection\n";
  return false;
}

// Runs before any test, while the process has one thread: threads started
// later (forwarding loops, resolvers) inherit the namespace.
class PrivateNet : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return;
    state = NetState::Failed;
    if (::unshare(CLONE_NEWNET) != 0) return;
    std::string cmd = std::string("ip link set lo up && ip addr add ") + kTargetAddr +
                      "/32 dev lo && ip -6 addr add " + kNodeAddr + "/128 dev lo nodad && ip -6 addr add " +
                      kOtherSource + "/128 dev lo nodad";
    if (std::system(cmd.c_str()) != 0) return;
    if (accepting(kTargetAddr) && accepting(kNodeAddr) && accepting(kOtherSource)) state = NetState::Ready;
  }
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new PrivateNet);

}  // namespace

NetState privateNet() { return state; }

}  // namespace mp::test
