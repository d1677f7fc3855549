#include "discovery/html_unescape.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace mp::discovery {

namespace {

struct NamedReference {
  std::string_view name;  // with its ";" where the standard lists it so
  std::string_view value;
};

constexpr NamedReference kNamedReferences[] = {
#define MP_HTML_NAMED_REFERENCE(name, value) {name, value},
#include "discovery/html_entities.inc"
#undef MP_HTML_NAMED_REFERENCE
};
static_assert(std::size(kNamedReferences) == MP_HTML_NAMED_REFERENCE_COUNT);

constexpr char32_t kC1Replacements[] = {
#define MP_HTML_C1_REPLACEMENT(cp) cp,
#include "discovery/html_entities.inc"
#undef MP_HTML_C1_REPLACEMENT
};
static_assert(std::size(kC1Replacements) == 0x20);

const NamedReference* findName(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                             [](const NamedReference& r, std::string_view n) { return r.name < n; });
  if (it == std::end(kNamedReferences) || it->name != name) return nullptr;
  return it;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int digitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char32_t numericReplacement(uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  if (cp >= 0x80 && cp <= 0x9F) return kC1Replacements[cp - 0x80];
  // Other controls and noncharacters are errors in a document but keep their value.
  return cp;
}

// Decodes the reference starting at s[0] == '&'. Returns the bytes consumed
// (0 when the text there is no reference) and appends the decoded text.
size_t decodeReference(std::string_view s, std::string& out) {
  if (s.size() >= 2 && s[1] == '#') {
    size_t i = 2;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    size_t digitsStart = i;
    uint32_t cp = 0;
    for (; i < s.size(); ++i) {
      int d = digitValue(s[i], hex);
      if (d < 0) break;
      // Past the last code point the exact value no longer matters.
      cp = std::min<uint32_t>(cp * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
    }
    if (i == digitsStart) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    text::appendRune(out, numericReplacement(cp));
    return i;
  }

  size_t run = 1;
  while (run < s.size() && run <= MP_HTML_LONGEST_NAME && isAlnum(s[run])) ++run;
  std::string_view name = s.substr(1, run - 1);
  if (name.empty()) return 0;
  if (run < s.size() && s[run] == ';')
    if (auto* ref = findName(s.substr(1, run))) {
      out += ref->value;
      return run + 1;
    }
  // Without the semicolon only the legacy names match, longest first.
  for (size_t len = std::min<size_t>(name.size(), MP_HTML_LONGEST_LEGACY_NAME); len > 0; --len)
    if (auto* ref = findName(name.substr(0, len))) {
      out += ref->value;
      return len + 1;
    }
  return 0;
}

}  // namespace

std::string unescapeHTML(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  out.reserve(s.size());
  while (amp != std::string_view::npos) {
    size_t used = decodeReference(s.substr(amp), out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    size_t next = s.find('&', amp + used);
    out.append(s.substr(amp + used, next == std::string_view::npos ? std::string_view::npos : next - amp - used));
    amp = next;
  }
  return out;
}

}  // namespace mp::discovery
