#include "publish/loopback_guard.hpp"

#include <arpa/inet.h>
#include <boost/asio/ip/udp.hpp>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/text.hpp"
#include "publish/rule.hpp"

namespace mp::publish {

namespace asio = boost::asio;

namespace {

bool v4LoopbackOrUnspecified(uint32_t hostOrder) {
  unsigned first = hostOrder >> 24;
  // 0.0.0.0/8 is "this network": connecting to 0.0.0.0 reaches this host.
  return first == 127 || first == 0;
}

// IPv4-mapped addresses travel as IPv4; compare them in that form.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

bool isLoopbackOrUnspecified(const asio::ip::address& addr) {
  if (addr.is_v4()) return v4LoopbackOrUnspecified(addr.to_v4().to_uint());
  auto v6 = addr.to_v6();
  if (v6.is_loopback() || v6.is_unspecified()) return true;
  auto b = v6.to_bytes();
  bool mapped = v6.is_v4_mapped();
  // IPv4-compatible (::a.b.c.d) carries an IPv4 address in its last four bytes too.
  bool compatible = std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; });
  if (mapped || compatible) {
    uint32_t v4 = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
    return v4LoopbackOrUnspecified(v4);
  }
  return false;
}

bool namesLoopback(std::string_view host) {
  std::string h(text::trimSpace(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string name = text::toLowerASCII(h);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;

  // An IPv6 literal, with or without a zone.
  std::string noZone = h.substr(0, h.find('%'));
  in6_addr a6;
  if (::inet_pton(AF_INET6, noZone.c_str(), &a6) == 1) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &a6, b.size());
    return isLoopbackOrUnspecified(asio::ip::address_v6(b));
  }
  // inet_aton takes every form the resolver treats as numeric: 127.1,
  // 0x7f.1, 2130706433, 0177.0.0.1.
  in_addr a4;
  if (::inet_aton(h.c_str(), &a4) != 0) return v4LoopbackOrUnspecified(ntohl(a4.s_addr));
  return false;
}

bool isThisHost(const asio::ip::address& addr) {
  auto a = unmapped(addr);
  if (isLoopbackOrUnspecified(a)) return true;

  // Addresses on this host's interfaces.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        found = ntohl(sin->sin_addr.s_addr) == a.to_v4().to_uint();
      } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        found = std::memcmp(&sin6->sin6_addr, a.to_v6().to_bytes().data(), 16) == 0;
      }
    }
    ::freeifaddrs(list);
    if (found) return true;
  }

  // Addresses this host takes as its own without holding them on an
  // interface (local routes such as "ip route add local 10.0.0.0/8 dev lo"):
  // for those the kernel picks the destination itself as the source. A UDP
  // connect only consults the routing table; nothing is sent.
  asio::ip::udp::endpoint dest(a, 9);
  int fd = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool local = false;
  if (::connect(fd, dest.data(), static_cast<socklen_t>(dest.size())) == 0) {
    asio::ip::udp::endpoint src;
    socklen_t len = static_cast<socklen_t>(src.capacity());
    if (::getsockname(fd, src.data(), &len) == 0) {
      src.resize(len);
      local = src.address() == a;
    }
  }
  ::close(fd);
  return local;
}

Status checkDialTarget(const asio::ip::tcp::endpoint& ep, int managementPort) {
  if (isLoopbackOrUnspecified(ep.address())) return Error(std::string(kLoopbackBlocked));
  if (managementPort > 0 && ep.port() == managementPort && isThisHost(ep.address()))
    return Error(std::string(kLoopbackBlocked));
  return std::nullopt;
}

}  // namespace mp::publish
