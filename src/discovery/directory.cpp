#include "discovery/directory.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <limits>
#include <set>

#include "base/text.hpp"
#include "discovery/html_unescape.hpp"
#include "base/http_client.hpp"

namespace mp::discovery {

namespace {

// The page's two shapes. Latin-1 mode makes "[^<]" match any byte but "<":
// in UTF-8 mode a byte that is not valid UTF-8 stops it and the row is lost.
// None of the expressions holds ".", so "(?s)" changes nothing here.
constexpr const char* kHeading = R"re(<th id=['"]country['"]>([^<]+)</th>)re";
constexpr const char* kRow =
    R"re((?s)<tr class=['"]([^'"]+)['"]>\s*<td id=['"]address['"]>([^<]+)</td>\s*<td id=['"]status['"]>([^<]+)</td>\s*<td id=['"]reliability['"]>([0-9]+)%</td>)re";
constexpr const char* kToken =
    R"re((?s)<th id=['"]country['"]>[^<]+</th>|<tr class=['"][^'"]+['"]>\s*<td id=['"]address['"]>[^<]+</td>\s*<td id=['"]status['"]>[^<]+</td>\s*<td id=['"]reliability['"]>[0-9]+%</td>)re";

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  // Room for the scanning automaton over a whole page without falling back
  // to the slower matcher.
  o.set_max_mem(64 << 20);
  return o;
}

const RE2 headingRE(kHeading, latin1());
const RE2 rowRE(kRow, latin1());
const RE2 tokenRE(kToken, latin1());

std::string_view view(const re2::StringPiece& sp) { return std::string_view(sp.data(), sp.size()); }

std::string cleanText(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) return std::string(text::trimSpace(raw));
  return std::string(text::trimSpace(unescapeHTML(raw)));
}

int64_t saturatingDecimal(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::vector<PublicPeer> parsePublicPeersHTML(std::string_view page) {
  std::vector<PublicPeer> peers;
  std::string country;
  re2::StringPiece input(page.data(), page.size());
  re2::StringPiece token;
  size_t pos = 0;
  while (pos < page.size() && tokenRE.Match(input, pos, page.size(), RE2::UNANCHORED, &token, 1)) {
    pos = static_cast<size_t>(token.data() - page.data()) + token.size();
    // A token is one of the two shapes, told apart by its first tag; each
    // expression then matches the whole token, which lets RE2 take its
    // one-pass matcher for the groups.
    re2::StringPiece groups[5];
    if (token.starts_with("<th")) {
      if (headingRE.Match(token, 0, token.size(), RE2::ANCHOR_BOTH, groups, 2))
        country = cleanText(view(groups[1]));
      continue;
    }
    if (!rowRE.Match(token, 0, token.size(), RE2::ANCHOR_BOTH, groups, 5)) continue;
    if (view(groups[1]).find("statusgood") == std::string_view::npos) continue;
    PublicPeer p;
    p.Country = country;
    p.Address = cleanText(view(groups[2]));
    p.Status = cleanText(view(groups[3]));
    p.Reliability = saturatingDecimal(view(groups[4]));
    peers.push_back(std::move(p));
  }
  return peers;
}

boost::asio::awaitable<Result<std::vector<PublicPeer>>> fetchPublicPeers(HTTPClient& http, ContextPtr ctx, std::string url) {
  auto resp = co_await http.get(std::move(ctx), std::move(url), {.maxBody = kMaxDirectoryPage});
  if (!resp) co_return resp.error();
  if (resp->code != 200) co_return Error("public peers returned " + resp->status);
  co_return parsePublicPeersHTML(resp->body);
}

std::optional<std::vector<std::string>> splitCountries(std::string_view text) {
  if (text::trimSpace(text).empty()) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n\r", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text::trimSpace(text.substr(start, end - start));
    if (!field.empty()) out.emplace_back(field);
    start = end + 1;
  }
  return out;
}

std::vector<PublicPeer> filterPeersByCountries(std::vector<PublicPeer> peers, const std::vector<std::string>& countries) {
  std::set<std::string> wanted;
  for (const auto& c : countries) {
    std::string_view trimmed = text::trimSpace(c);
    if (!trimmed.empty()) wanted.insert(text::toLower(trimmed));
  }
  if (wanted.empty()) return peers;
  std::vector<PublicPeer> out;
  for (auto& p : peers)
    if (wanted.contains(text::toLower(p.Country))) out.push_back(std::move(p));
  return out;
}

}  // namespace mp::discovery
