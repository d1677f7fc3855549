#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mp::text {

// Unicode white space as the service's inputs use it: ASCII space, tab, LF,
// VT, FF, CR, U+0085, U+00A0 and the Unicode space separators.
bool isSpaceRune(char32_t r);
std::string_view trimSpace(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// U+FFFD with length 1 for an invalid byte.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i);
void appendRune(std::string& out, char32_t r);

// Double-quoted literal with backslash escapes, printable text kept as is
// (the "%q" of the service's messages).
std::string quote(std::string_view s);

bool equalFoldASCII(std::string_view a, std::string_view b);
std::string toLowerASCII(std::string_view s);
// Lower-case mapping for the scripts country names come in (Latin, Greek, Cyrillic).
std::string toLower(std::string_view s);

// "host:port", or "[host]:port" when the host holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int64_t port);

// Cleaned path join: one separator, "." and ".." resolved lexically.
std::string joinPath(std::string_view dir, std::string_view name);
std::string cleanPath(std::string_view path);
std::string dirName(std::string_view path);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace mp::text
