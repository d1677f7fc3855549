/*
 * Checks a peer address the way a URL parser would, with matching error messages, and keeps only
 * the lowercased scheme and the unescaped host. parsePeerURI drops the fragment, the scheme and
 * the query in that order. When "//" follows, it splits the authority into userinfo and host.
 * parseHost checks the optional port, and unescapePart checks percent escapes and host characters.
 * The path, userinfo and fragment are checked but not kept.
 */
#include "discovery/peer_uri.hpp"

#include "base/text.hpp"

namespace mp::discovery {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole input is quoted, then the reason is added after a colon.
Error parseError(std::string_view text, std::string_view why) {
  return Error("parse " + text::quote(text) + ": " + std::string(why));
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view p) {
  // A bare ":" also passes, because its digit loop runs zero times.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

// Characters a host may hold unescaped (unreserved and sub-delimiters, the
// colon and brackets of IPv6 literals, and the few a zone may carry).
bool hostCharAllowed(char c) {
  // Bytes at or above 0x80 pass, so a UTF-8 host name is kept as it is.
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

bool userinfoCharAllowed(char c) {
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// Percent escapes must be complete; in a host only "%25" (a zone's percent
// sign) and escapes of non-ASCII bytes are allowed.
Result<std::string> unescapePart(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Fewer than two characters follow the percent sign. For "a%4", i is 1 and the size is 3, so
      // the check fails.
      if (i + 2 >= s.size()) return Error("invalid URL escape " + text::quote(s.substr(i)));
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return Error("invalid URL escape " + text::quote(s.substr(i, 3)));
      // A high digit below 8 means the decoded byte is ASCII. In a host "%41" fails, while "%C3"
      // and "%25" pass.
      if (host && hi < 8 && s.substr(i, 3) != "%25")
        return Error("invalid URL escape " + text::quote(s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    if (host && !hostCharAllowed(c)) return Error("invalid character " + text::quote(std::string(1, c)) + " in host name");
    out += c;
  }
  return out;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last bracket closes the literal, and only what follows it is checked as a port.
    // "[::1]:80" gives ":80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Error("invalid port " + text::quote(colonPort) + " after host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Error("invalid port " + text::quote(colonPort) + " after host");
  }
  return unescapePart(host, true);
}

}  // namespace

std::string_view uriPort(std::string_view host) {
  size_t colon = host.rfind(':');
  // "[::1]:9001" gives "9001". "[::1]" gives empty, because ":1]" is no port, and "host:" gives an
  // empty port.
  if (colon == std::string_view::npos || !validOptionalPort(host.substr(colon))) return {};
  return host.substr(colon + 1);
}

Result<PeerURI> parsePeerURI(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return parseError(text, "net/url: invalid control character in URL");

  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is checked for valid escapes, then dropped.
    if (auto frag = unescapePart(rest.substr(hash + 1), false); !frag) return parseError(text, frag.error().message);
    rest = rest.substr(0, hash);
  }

  PeerURI uri;
  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A leading digit or sign means there is no scheme, and rest stays whole.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(text, "missing protocol scheme");
      uri.scheme = text::toLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Any other character, such as "/", ends the search with no scheme.
    break;
  }

  // The query is cut off without being checked.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (rest.empty() || rest[0] != '/') {
    // Opaque ("tcp:host:1") when there is a scheme; a relative path otherwise.
    if (!uri.scheme.empty()) return uri;
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return parseError(text, "first path segment in URL cannot contain colon");
  }

  // Without a scheme, "///x" is read as a path, not as an empty authority.
  if (rest.starts_with("//") && (!uri.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostPart = authority;
    // The last "@" splits userinfo from host, so earlier "@" signs stay in the userinfo, which
    // allows them.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (char c : user)
        if (!userinfoCharAllowed(c)) return parseError(text, "net/url: invalid userinfo");
      if (auto u = unescapePart(user, false); !u) return parseError(text, u.error().message);
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return parseError(text, host.error().message);
    uri.host = std::move(host).value();
  }

  if (auto path = unescapePart(rest, false); !path) return parseError(text, path.error().message);
  return uri;
}

}  // namespace mp::discovery
