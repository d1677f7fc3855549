#pragma once
// Plain blocking sockets with time limits, for playing client and target
// around a forwarder without sharing its event loop.
#include <string>

namespace mp::test {

class Sock {
 public:
  Sock() = default;
  explicit Sock(int fd) : fd_(fd) {}
  Sock(Sock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Sock& operator=(Sock&& o) noexcept;
  ~Sock();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  bool sendAll(const std::string& data);
  // Reads until `n` bytes or end of stream or the time limit.
  std::string readN(size_t n);
  // Reads until end of stream; false when the time limit passed first.
  bool readToEnd(std::string* out = nullptr);
  // Abortive close: the peer sees a reset.
  void reset();
  // Half-close: the peer reads its end of stream, and may still answer.
  bool shutdownWrite();
  void close();

 private:
  int fd_ = -1;
};

// A listener on host:port (IPv4 or IPv6 literal); port 0 picks one.
Sock listenOn(const std::string& host, int port);
int localPort(const Sock& s);
// Waits up to `limitMs` for one connection.
Sock acceptOne(const Sock& listener, int limitMs = 5000);
// Connects with a 5 s limit; an empty Sock on failure.
Sock connectTo(const std::string& host, int port);
// The same from a chosen local address.
Sock connectFrom(const std::string& source, const std::string& host, int port);
// The same in two steps, for when no descriptor may be opened at connect time.
Sock socketFor(const std::string& host);
bool connectSock(const Sock& s, const std::string& host, int port);

}  // namespace mp::test
