// The console's candidate peers, kept on the server in one state file. The
// service only cleans addresses and sources; every other member is the
// console's and is stored as received.
#include <charconv>
#include <mutex>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"
#include "frame/app.hpp"
#include "peers/peers.hpp"

namespace asio = boost::asio;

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
    std::string_view addr = text::trimSpace(in.Address);
    if (addr.empty()) continue;
    if (addr.find_first_of(" \t\r\n") != std::string_view::npos)
      return Error("peer " + text::quote(addr) + " must not contain whitespace");
    if (seen.contains(addr)) continue;
    seen.emplace(addr);
    PeerCandidate c = in;
    c.Address = std::string(addr);
    if (text::trimSpace(c.Source).empty()) c.Source = std::string(kCustomSource);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<PeerCandidate>> readPeerCandidates(const std::string& path) {
  auto content = files::readFile(path);
  if (!content) {
    if (content.error().notFound()) return std::vector<PeerCandidate>{};
    return content.error();
  }
  if (text::trimSpace(*content).empty()) return std::vector<PeerCandidate>{};
  auto parsed = json::parseWhole(*content);
  if (!parsed) return parsed.error().wrap("decode peer candidates: ");
  std::vector<PeerCandidate> list;
  // Files written by hand or by an earlier version may carry members the
  // record no longer has: they are dropped, not refused.
  if (auto err = json::decodeValue(*parsed, list, json::DecodeOptions{false}))
    return err->wrap("decode peer candidates: ");
  return normalizePeerCandidates(list);
}

Status writePeerCandidates(const std::string& path, const std::vector<PeerCandidate>& list) {
  auto clean = normalizePeerCandidates(list);
  if (!clean) return clean.error();
  std::string text = json::encodeIndented(*clean);
  if (text.empty()) return Error("json: unsupported value in peer candidates");
  text += '\n';
  return files::writeFileAtomic(path, text);
}

}  // namespace mp::peers

namespace mp::frame {

asio::awaitable<void> App::handleGetPeerCandidates(Request&, Response& w) {
  auto list = peers::readPeerCandidates(peerFile);
  if (!list) {
    writeError(w, 500, list.error());
    co_return;
  }
  writeJSON(w, 200, *list);
}

asio::awaitable<void> App::handleUpdatePeerCandidates(Request& r, Response& w) {
  std::vector<peers::PeerCandidate> in;
  if (auto err = json::decodeBody(r.body, peers::kCandidatesBodyLimit, in)) {
    writeError(w, 400, *err);
    co_return;
  }
  auto clean = peers::normalizePeerCandidates(in);
  if (!clean) {
    writeError(w, 400, clean.error());
    co_return;
  }
  {
    // Two PUTs share the one temporary path; one at a time keeps each
    // rename carrying a whole list.
    std::lock_guard lock(candidatesMu);
    if (auto err = peers::writePeerCandidates(peerFile, *clean)) {
      writeError(w, 500, *err);
      co_return;
    }
  }
  writeJSON(w, 200, *clean);
}

}  // namespace mp::frame
