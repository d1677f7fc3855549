/*
 * UTF-8 helpers for trimming, quoting, lower-casing, host:port joining and lexical path cleaning.
 * decodeRune is the base of every rune-wise loop here: it returns U+FFFD with length 1 for a byte
 * that starts no valid sequence, and callers use that pair to tell a raw bad byte from a real
 * U+FFFD, which decodes with length 3. appendRune writes runes back. joinPath and dirName both end
 * in cleanPath.
 */
#include "base/text.hpp"

#include <cstdio>

namespace mp::text {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers U+2000 through U+200A, the run of typographic spaces.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Precondition: i < s.size(). Example: C3 A9 gives r = (0x03 << 6) | 0x29 = 0xE9 and length 2.
// Lead bytes C0, C1 and F5 to FF are refused outright.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  constexpr std::pair<char32_t, size_t> bad{0xFFFD, 1};
  unsigned char c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  char32_t r, min;
  if (c0 >= 0xC2 && c0 <= 0xDF) { n = 2; r = c0 & 0x1F; min = 0x80; }
  else if (c0 >= 0xE0 && c0 <= 0xEF) { n = 3; r = c0 & 0x0F; min = 0x800; }
  else if (c0 >= 0xF0 && c0 <= 0xF4) { n = 4; r = c0 & 0x07; min = 0x10000; }
  else return bad;
  // A sequence cut off by the end of the string counts as one bad byte, so the caller moves on by
  // one byte and retries there.
  if (i + n > s.size()) return bad;
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return bad;
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below the 0x800 minimum), values past U+10FFFF
  // and UTF-16 surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, n};
}

// Writes the shortest UTF-8 form without checking its input, so callers pass runes that came from
// decodeRune or lowerRune.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Returns a view into `s`, so it lives only as long as the caller's buffer.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = decodeRune(s, start);
    if (!(isSpaceRune(r) && !(r == 0xFFFD && n == 1))) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto [r, n] = decodeRune(s, k);
    // Example: a trailing stray 0x80 byte backs up to the lead byte before it, but that rune does
    // not end at `end`, so trimming stops there.
    if (k + n != end) {
      // Not a whole rune ending here: the last byte stands alone and is no space.
      break;
    }
    if (!isSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

namespace {

// Printable in the sense of the quoting rules: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Control, format, private-use and
// separator characters other than the space are escaped.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x061C || r == 0x180E) return false;
  if (r != ' ' && isSpaceRune(r)) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  // Catches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // A bad byte is printed as its own value, so the quoted text still shows exactly which bytes
    // were there.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintRune(r)) {
      appendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else {
      char buf[16];
      if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Only A to Z are folded, and bytes at 0x80 or above must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

namespace {
// Handles Latin-1 (U+00D7, the multiplication sign, is not a letter), Latin Extended-A, where most
// pairs put the capital on the even code point but 0x139 to 0x148 and 0x179 to 0x17E put it on the
// odd one, basic Greek, and Cyrillic (U+0410 to U+0430 by +32, U+0401 to U+0451 by +80).
char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0xC0) return r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    if (r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}
}  // namespace

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // A bad byte is copied unchanged instead of being replaced by U+FFFD.
    if (r == 0xFFFD && n == 1) {
      out += s[i];
    } else {
      appendRune(out, lowerRune(r));
    }
    i += n;
  }
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Any colon in the host adds brackets: ("::1", "80") gives "[::1]:80".
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]:";
  } else {
    out = host;
    out += ':';
  }
  out += port;
  return out;
}

std::string joinHostPort(std::string_view host, int64_t port) {
  return joinHostPort(host, std::to_string(port));
}

// Examples: "a/../../b" gives "../b", "/../x" gives "/x", and "" gives ".". A rooted path drops
// ".." at the root, while a relative path keeps leading ".." segments.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // `<=` reads the segment after the last slash. A trailing slash leaves an empty segment, which
  // is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // With an empty dir the name stays relative, not "/name".
  if (dir.empty()) return cleanPath(name);
  std::string s(dir);
  s += '/';
  s += name;
  return cleanPath(s);
}

// "a/b" gives "a", "/x" gives "/" and "x" gives ".".
std::string dirName(std::string_view path) {
  size_t k = path.rfind('/');
  if (k == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, k + 1));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace mp::text
