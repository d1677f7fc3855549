#pragma once
// Who may connect to a published rule: mesh addresses, prefixes and node
// keys, compiled into masks the data path checks at accept.
#include <array>
#include <boost/asio/ip/address_v6.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace mp::publish {

inline constexpr size_t kMaxAllowEntries = 256;

// The node's mesh address and its routed /64 subnet for an ed25519 public
// key, derived as the node derives them: the inverted key's count of leading
// one bits, then the bits after its first zero bit, behind the prefix 0x02
// (address) or 0x03 (subnet).
boost::asio::ip::address_v6 nodeAddressForKey(const std::array<uint8_t, 32>& key);
boost::asio::ip::address_v6 nodeSubnetForKey(const std::array<uint8_t, 32>& key);

class AllowList {
 public:
  // One entry as a prefix: an address is a /128, a prefix keeps its length
  // with the host bits cleared (200:1234::1/64 is 200:1234::/64), a key
  // stands for its node's address and /64 subnet.
  struct Net {
    uint64_t hi = 0, lo = 0;          // the prefix, host bits cleared
    uint64_t maskHi = 0, maskLo = 0;  // its length as a mask
    bool operator==(const Net&) const = default;
  };

  // Fails with a message naming the first bad entry, or the count when there
  // are more than kMaxAllowEntries.
  static Result<AllowList> compile(const std::vector<std::string>& entries);
  // The prefixes one entry stands for (one, or two for a key).
  static Result<std::vector<Net>> parseEntry(std::string_view entry);

  // An empty list lets everyone in.
  bool empty() const { return nets_.empty(); }
  bool allows(const boost::asio::ip::address_v6& source) const {
    if (nets_.empty()) return true;
    auto b = source.to_bytes();
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = hi << 8 | b[i];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | b[i];
    for (const Net& n : nets_)
      if ((hi & n.maskHi) == n.hi && (lo & n.maskLo) == n.lo) return true;
    return false;
  }
  const std::vector<Net>& nets() const { return nets_; }

 private:
  std::vector<Net> nets_;  // shortest prefixes first: the widest nets match most sources
};

}  // namespace mp::publish
