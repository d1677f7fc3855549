/*
 * Implements the shared request and response helpers: percent-decoding, case-insensitive header
 * lookup and replacement, and query parameter lookup. It also has small readers for the node's
 * one-line text files.
 */
#include "frame/http.hpp"
#include "frame/url_escape.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

namespace mp::frame {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string unescapeURL(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::equalFoldASCII(k, name)) return v;
  return {};
}

std::string Request::query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find_first_of("&");
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Pairs are split on '&' and empty ones skipped. Keys are decoded before comparing, so
    // "a=1&a=2" yields "1" and a bare "a" yields "".
    std::string k = unescapeURL(pair.substr(0, eq), true);
    if (k != key) continue;
    return eq == std::string_view::npos ? std::string() : unescapeURL(pair.substr(eq + 1), true);
  }
  return {};
}

// A header already present under any casing keeps its place and takes the new value; otherwise it
// is appended.
void Response::set(std::string name, std::string value) {
  for (auto& [k, v] : headers)
    if (text::equalFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

// The pointer refers into headers and stays valid only until the vector is changed.
const std::string* Response::get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::equalFoldASCII(k, name)) return &v;
  return nullptr;
}

Result<std::string> readTrimmedText(const std::string& path) {
  auto content = files::readFile(path, kNodeTextLimit);
  if (!content) return content.error();
  return std::string(text::trimSpace(*content));
}

std::string readTrimmed(const std::string& path) {
  auto content = readTrimmedText(path);
  if (!content) return {};
  return std::move(content).value();
}

void writeNotFound(Response& w) {
  w.status = 404;
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.body = "404 page not found\n";
}

}  // namespace mp::frame
