/*
 * Turns allow entries into prefix masks and derives a node's mesh address and /64 subnet from its
 * key. An entry can be a 64-hex-digit node key, a plain IPv6 address, or an address with a
 * /length. compile runs parseEntry on each entry, keeps each distinct Net once, and orders them by
 * prefix length so the walk in allows meets the widest nets first. A bad entry fails with an Error
 * that quotes at most 100 bytes of it.
 */
#include "publish/allow_list.hpp"

#include <algorithm>
#include <bit>

#include "base/text.hpp"

namespace mp::publish {

namespace ip = boost::asio::ip;

namespace {

// Messages quote at most this much of an entry: a request body may hold a
// very long one, and the message goes back to the client and into logs.
constexpr size_t kQuotedEntryBytes = 100;

std::string named(std::string_view entry) {
  // An entry of up to 100 bytes is quoted whole; a longer one keeps its first 100 bytes, with
  // "..." after the closing quote.
  if (entry.size() <= kQuotedEntryBytes) return text::quote(entry);
  return text::quote(entry.substr(0, kQuotedEntryBytes)) + "...";
}

Error notAnEntry(std::string_view entry) {
  return Error("allow entry " + named(entry) + " is not an IPv6 address, prefix or node key");
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseKey(std::string_view s, std::array<uint8_t, 32>& key) {
  // Two hex digits per byte, high digit first, either case: "0A" gives byte 10.
  if (s.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int h = hexDigit(s[2 * i]), l = hexDigit(s[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    key[i] = static_cast<uint8_t>(h << 4 | l);
  }
  return true;
}

// Plain IPv6 text only: no brackets, zone or IPv4 form.
bool parseAddress(std::string_view s, ip::address_v6& out) {
  if (s.empty() || s.find(':') == std::string_view::npos || s.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  out = ip::make_address_v6(std::string(s), ec);
  return !ec;
}

AllowList::Net prefixNet(const ip::address_v6& a, int length) {
  auto b = a.to_bytes();
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | b[i];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | b[i];
  AllowList::Net n;
  // Each bound is tested before shifting, so a shift count is always 1 to 63. Length 72 gives
  // maskHi all ones and maskLo with its top 8 bits set. Length 0 gives two zero masks, which match
  // every source.
  n.maskHi = length <= 0 ? 0 : length >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - length);
  n.maskLo = length <= 64 ? 0 : length >= 128 ? ~uint64_t{0} : ~uint64_t{0} << (128 - length);
  n.hi = hi & n.maskHi;
  n.lo = lo & n.maskLo;
  return n;
}

// Reads the key's bits inverted, most significant first. Leading ones are counted into addr[1].
// The first zero is skipped, and the bits after it fill addr[2..15] eight at a time. The walk
// stops after 112 bits. A key starting 0x0F inverts to 0xF0, so the count is 4.
std::array<uint8_t, 16> derive(const std::array<uint8_t, 32>& key, uint8_t prefix) {
  std::array<uint8_t, 16> addr{};
  addr[0] = prefix;
  uint8_t ones = 0;  // a byte, as in the node: a key of all zero bits wraps
  bool done = false;
  size_t out = 2;
  unsigned bits = 0, nBits = 0;
  for (size_t idx = 0; idx < 8 * key.size() && out < addr.size(); ++idx) {
    unsigned bit = ((~key[idx / 8]) >> (7 - idx % 8)) & 1;
    if (!done) {
      if (bit) {
        ++ones;
        continue;
      }
      done = true;  // the first zero bit ends the count and is dropped
      continue;
    }
    bits = bits << 1 | bit;
    if (++nBits == 8) {
      addr[out++] = static_cast<uint8_t>(bits);
      bits = nBits = 0;
    }
  }
  addr[1] = ones;
  return addr;
}

}  // namespace

ip::address_v6 nodeAddressForKey(const std::array<uint8_t, 32>& key) { return ip::address_v6(derive(key, 0x02)); }

ip::address_v6 nodeSubnetForKey(const std::array<uint8_t, 32>& key) {
  auto a = derive(key, 0x03);
  // Keeping only the first 8 bytes leaves the /64 prefix.
  std::fill(a.begin() + 8, a.end(), 0);
  return ip::address_v6(a);
}

Result<std::vector<AllowList::Net>> AllowList::parseEntry(std::string_view entry) {
  std::array<uint8_t, 32> key;
  // A key is tried first and stands for two nets: the node's /128 address and its /64 subnet.
  if (parseKey(entry, key)) return std::vector<Net>{prefixNet(nodeAddressForKey(key), 128),
                                                    prefixNet(nodeSubnetForKey(key), 64)};
  ip::address_v6 a;
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) {
    if (!parseAddress(entry, a)) return notAnEntry(entry);
    return std::vector<Net>{prefixNet(a, 128)};
  }
  if (!parseAddress(entry.substr(0, slash), a)) return notAnEntry(entry);
  std::string_view len = entry.substr(slash + 1);
  // Decimal digits only: no sign, no white space, no more than "128" needs.
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return notAnEntry(entry);
  // At most three digits, so stoi cannot overflow. A length of 0 is accepted and matches every
  // source.
  int length = std::stoi(std::string(len));
  if (length > 128) return Error("allow entry " + named(entry) + " has a prefix length above 128");
  return std::vector<Net>{prefixNet(a, length)};
}

Result<AllowList> AllowList::compile(const std::vector<std::string>& entries) {
  // The limit counts raw entries, duplicates included.
  if (entries.size() > kMaxAllowEntries) return Error("allow may hold at most 256 entries");
  AllowList list;
  for (const auto& e : entries) {
    auto nets = parseEntry(e);
    if (!nets) return nets.error();
    for (const Net& n : *nets)
      if (std::find(list.nets_.begin(), list.nets_.end(), n) == list.nets_.end()) list.nets_.push_back(n);
  }
  // The mask bit count is the prefix length. A stable sort keeps entry order among nets of equal
  // length.
  std::stable_sort(list.nets_.begin(), list.nets_.end(), [](const Net& a, const Net& b) {
    return std::popcount(a.maskHi) + std::popcount(a.maskLo) < std::popcount(b.maskHi) + std::popcount(b.maskLo);
  });
  return list;
}

}  // namespace mp::publish
