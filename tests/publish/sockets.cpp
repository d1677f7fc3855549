/*
 * Implements the blocking socket helpers used to play client and target in tests. Sock owns one
 * descriptor, closes it on destruction, reassignment or close(), and hands it over on move. fill
 * turns an address literal into a sockaddr. The listen, accept and connect helpers are built on
 * fill, and every accepted or client socket gets send and receive time limits, so a stalled peer
 * makes a read return short instead of hanging the test.
 */
#include "sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace mp::test {

namespace {

// Applied in whole seconds: 5000 / 1000 gives a 5 s limit, and any remainder under a second is
// dropped.
constexpr int kLimitMs = 5000;

void setTimeouts(int fd) {
  timeval tv{kLimitMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Tries IPv6 first and falls back to IPv4. It returns the length to pass to bind or connect;
// ss.ss_family tells callers which socket family to create.
socklen_t fill(const std::string& host, int port, sockaddr_storage& ss) {
  // Both views share ss, so the bytes the chosen view does not set (such as sin6_scope_id) must
  // start out zero.
  std::memset(&ss, 0, sizeof ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_pton(AF_INET, host.c_str(), &s4->sin_addr);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof(sockaddr_in);
}

}  // namespace

// The self-check keeps a self-move from closing the descriptor it would then keep.
Sock& Sock::operator=(Sock&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Sock::~Sock() { close(); }

void Sock::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Sock::reset() {
  // Linger on with a zero timeout makes close() send a reset instead of a normal end of stream.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

bool Sock::shutdownWrite() { return ::shutdown(fd_, SHUT_WR) == 0; }

bool Sock::sendAll(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Sock::readN(size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // Each recv asks for at most the bytes still missing, so no more than n are read. A time-out,
    // error or end of stream makes r <= 0 and returns what arrived so far.
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool Sock::readToEnd(std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;  // a reset ends the stream too
    if (out) out->append(buf, static_cast<size_t>(r));
  }
}

Sock listenOn(const std::string& host, int port) {
  sockaddr_storage ss;
  socklen_t len = fill(host, port, ss);
  // SOCK_CLOEXEC keeps the descriptor out of any program the test spawns.
  Sock s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // On failure the empty Sock is returned and s closes its descriptor as it goes out of scope.
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s.fd(), 128) != 0) return Sock();
  return s;
}

int localPort(const Sock& s) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Sock acceptOne(const Sock& listener, int limitMs) {
  pollfd p{listener.fd(), POLLIN, 0};
  // poll returns 1 only when a connection is waiting; 0 (time limit) or -1 gives an empty Sock.
  if (::poll(&p, 1, limitMs) != 1) return Sock();
  Sock s(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (s) setTimeouts(s.fd());
  return s;
}

Sock socketFor(const std::string& host) {
  sockaddr_storage ss;
  // Only the family is needed here, so the port given to fill does not matter.
  fill(host, 0, ss);
  Sock s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s) setTimeouts(s.fd());
  return s;
}

bool connectSock(const Sock& s, const std::string& host, int port) {
  sockaddr_storage ss;
  socklen_t len = fill(host, port, ss);
  return ::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

Sock connectTo(const std::string& host, int port) {
  Sock s = socketFor(host);
  if (!s || !connectSock(s, host, port)) return Sock();
  return s;
}

Sock connectFrom(const std::string& source, const std::string& host, int port) {
  Sock s = socketFor(host);
  sockaddr_storage ss;
  // Port 0 lets the kernel pick the local port. source and host must be of the same family, since
  // the socket was made for host.
  socklen_t len = fill(source, 0, ss);
  if (!s || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || !connectSock(s, host, port)) return Sock();
  return s;
}

}  // namespace mp::test
