#pragma once
// The service's own JSON state files (rules, candidates, auto-selection
// settings): one way to read them and one way to replace them.
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace mp::files {

// Reads the file at `path` into `out`; true when the file held a record. A
// missing or blank file gives false and leaves `out` as it is (the caller's
// defaults); members the record does not declare are
// ignored, since files written by hand or by an earlier version may carry
// them. Failures to parse or bind read "decode <what>: ...".
template <class T>
Result<bool> readStateFile(const std::string& path, std::string_view what, T& out) {
  auto content = readFile(path);
  if (!content) {
    if (content.error().notFound()) return false;
    return content.error();
  }
  if (text::trimSpace(*content).empty()) return false;
  std::string prefix = "decode " + std::string(what) + ": ";
  auto parsed = json::parseWhole(*content);
  if (!parsed) return parsed.error().wrap(prefix);
  if (auto err = json::decodeValue(*parsed, out, json::DecodeOptions{.refuseUnknown = false}))
    return err->wrap(prefix);
  return true;
}

enum class FinalNewline { No, Yes };

// Replaces the file with `value` as two-space indented JSON, atomically.
template <class T>
Status writeStateFile(const std::string& path, std::string_view what, const T& value, FinalNewline nl) {
  std::string data = json::encodeIndented(value);
  if (data.empty()) return Error("encode " + std::string(what) + ": value cannot be written as JSON");
  if (nl == FinalNewline::Yes) data += '\n';
  return writeFileAtomic(path, data);
}

}  // namespace mp::files
