// The console's candidate peers, kept on the server in one state file. The
// service only cleans addresses and sources; every other member is the
// console's and is stored as received.
#include <charconv>
#include <set>

#include "base/state_file.hpp"
#include "base/text.hpp"
#include "peers/peers.hpp"

namespace mp::peers {

namespace {

Error parseIntError(std::string_view s, std::string_view why) {
  return Error("strconv.ParseInt: parsing " + text::quote(s) + ": " + std::string(why));
}

// Decimal only: an optional sign and digits, nothing else.
Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return parseIntError(s, "invalid syntax");
  // Parse with the sign so that the most negative value fits.
  std::string withSign = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto r = std::from_chars(withSign.data(), withSign.data() + withSign.size(), v);
  if (r.ec == std::errc::result_out_of_range) return parseIntError(s, "value out of range");
  if (r.ec != std::errc() || r.ptr != withSign.data() + withSign.size()) return parseIntError(s, "invalid syntax");
  return v;
}

}  // namespace

Status looseInt::readJSON(const json::Value& v) {
  if (v.isNull()) {
    value = 0;
    return std::nullopt;
  }
  if (v.kind == json::Value::Kind::Number) {
    if (auto n = json::toInt64(v)) {
      value = *n;
      return std::nullopt;
    }
  }
  if (v.kind != json::Value::Kind::String) return Error(json::typeError(v, "", "string"));
  std::string_view s = v.text;
  // The percent sign first, then the blanks: "95 %" reads, "95% " does not.
  if (s.ends_with('%')) s.remove_suffix(1);
  s = text::trimSpace(s);
  if (s.empty()) {
    value = 0;
    return std::nullopt;
  }
  auto n = parseInt(s);
  if (!n) return n.error();
  value = *n;
  return std::nullopt;
}

Result<std::vector<PeerCandidate>> normalizePeerCandidates(const std::vector<PeerCandidate>& list) {
  std::vector<PeerCandidate> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& in : list) {
    auto cleaned = cleanPeerAddress(in.Address);
    if (!cleaned) return cleaned.error();
    std::string_view addr = *cleaned;
    if (addr.empty() || seen.contains(addr)) continue;
    seen.emplace(addr);
    PeerCandidate c = in;
    c.Address = std::string(addr);
    if (text::trimSpace(c.Source).empty()) c.Source = std::string(kCustomSource);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<PeerCandidate>> readPeerCandidates(const std::string& path) {
  std::vector<PeerCandidate> list;
  if (auto read = files::readStateFile(path, "peer candidates", list); !read) return read.error();
  return normalizePeerCandidates(list);
}

Status writePeerCandidates(const std::string& path, const std::vector<PeerCandidate>& list) {
  auto clean = normalizePeerCandidates(list);
  if (!clean) return clean.error();
  return files::writeStateFile(path, "peer candidates", *clean, files::FinalNewline::Yes);
}

}  // namespace mp::peers
