/*
 * Sends one HTTP/1.1 request per TCP connection and parses the reply. request builds the request
 * text with Connection: close, rawExchange connects through connectTo, writes every byte and reads
 * until the server closes or a poll times out, and parseResponse splits what arrived into status
 * line, headers and body. A reply with no blank line after its head yields a response with status
 * 0, so a test can tell "no answer" from an HTTP error status.
 */
#pragma once
// A small blocking HTTP/1.1 client for tests: one request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mp::test {

struct HttpResponse {
  int status = 0;  // 0: no answer at all
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Returns the value of the first header whose name matches ignoring case, or an empty string
  // when none does; hasHeader tells an absent header from one with an empty value.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

inline int connectTo(const std::string& host, int port) {
  // A colon in the host marks an IPv6 literal such as "::1"; any other host must be a dotted IPv4
  // address, since inet_pton does no name lookup.
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The socket is closed here on failure, so a caller gets either -1 or a connected descriptor.
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and reads until the server closes or `timeoutMs` passes.
inline std::string rawExchange(const std::string& host, int port, const std::string& bytes, int timeoutMs = 10000) {
  int fd = connectTo(host, port);
  if (fd < 0) return {};
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a
    // failed send stops sending, but whatever the server already answered is still read.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Each poll waits the full timeout afresh, so a server that keeps sending bytes slowly can
    // stretch the total time well past timeoutMs.
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline HttpResponse parseResponse(const std::string& raw) {
  HttpResponse r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t pos = head.find("\r\n");
  r.statusLine = head.substr(0, pos);
  // The code comes from fixed offsets: in "HTTP/1.1 404 Not Found" characters 9 to 11 are "404"; a
  // status line shorter than 12 characters leaves status at 0.
  if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    // pos sits on the CRLF before the line, so the line starts two characters later and runs to
    // the next CRLF or to the end of the head.
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      // Only leading spaces are removed from the value; the name keeps its case.
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = next;
  }
  return r;
}

inline HttpResponse request(const std::string& host, int port, const std::string& method, const std::string& path,
                            const std::string& body = {},
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // An IPv6 host is bracketed in the Host header, e.g. "[::1]:8080".
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " +
                    (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // POST and PUT always carry a Content-Length, "Content-Length: 0" for an empty body, so the
  // server does not wait for body bytes.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return parseResponse(rawExchange(host, port, req));
}

}  // namespace mp::test
