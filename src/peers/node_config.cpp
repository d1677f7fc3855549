// The node configuration file: the service reads it whole, changes "Peers"
// and writes it back whole; every other member is the node's business and
// passes through untouched (numbers as doubles, as the node itself reads them).
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"
#include "peers/peers.hpp"

namespace mp::peers {

namespace {

constexpr std::string_view kDecodePrefix = "decode yggdrasil config: ";

// A number is kept as a double: one too large for a double cannot be held
// and fails the read (one too small for it reads as zero), so that a write
// never puts a different value back into the file.
Status checkNumbers(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::Number: {
      if (json::toDouble(v)) return std::nullopt;
      double d = std::strtod(v.text.c_str(), nullptr);
      if (std::isinf(d)) return Error("json: cannot unmarshal number " + v.text + " into a value of type float64");
      return std::nullopt;
    }
    case json::Value::Kind::Array:
      for (const auto& e : v.items)
        if (auto err = checkNumbers(e)) return err;
      return std::nullopt;
    case json::Value::Kind::Object:
      for (const auto& [k, m] : v.members)
        if (auto err = checkNumbers(m)) return err;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<json::Value> readYggdrasilConfig(const std::string& path) {
  auto content = files::readFile(path, kConfigSizeLimit);
  if (!content) return content.error();
  // Deeper nesting is no configuration the node would write, and written
  // back indented it would grow with the square of its depth.
  auto parsed = json::parseWhole(*content, kConfigDepthLimit);
  if (!parsed) return parsed.error().wrap(kDecodePrefix);
  const json::Value& v = *parsed;
  if (v.kind != json::Value::Kind::Object && !v.isNull())
    return Error(std::string(kDecodePrefix) + json::typeError(v, "", "object"));
  if (auto err = checkNumbers(v)) return err->wrap(kDecodePrefix);
  return std::move(parsed).value();
}

Result<std::vector<std::string>> readPeers(const std::string& path) {
  auto cfg = readYggdrasilConfig(path);
  if (!cfg) return cfg.error();
  std::vector<std::string> out;
  const json::Value* peers = cfg->find("Peers");
  if (!peers || peers->kind != json::Value::Kind::Array) return out;
  for (const auto& e : peers->items) {
    if (e.kind != json::Value::Kind::String) continue;
    if (text::trimSpace(e.text).empty()) continue;
    out.push_back(e.text);
  }
  return out;
}

Status writePeers(const std::string& path, const std::vector<std::string>& peers) {
  auto cfg = readYggdrasilConfig(path);
  if (!cfg) {
    if (cfg.error().notFound()) return Error("Yggdrasil config is not ready yet");
    return cfg.error();
  }
  json::Value root = std::move(cfg).value();
  // A file holding only null stands for a configuration with nothing in it.
  if (root.isNull()) root.kind = json::Value::Kind::Object;

  json::Value list;
  list.kind = json::Value::Kind::Array;
  for (const auto& p : peers) {
    json::Value s;
    s.kind = json::Value::Kind::String;
    s.text = p;
    list.items.push_back(std::move(s));
  }
  // Every earlier "Peers" goes, duplicates included, so the new list is the
  // only one left to win.
  std::erase_if(root.members, [](const auto& m) { return m.first == "Peers"; });
  root.members.emplace_back("Peers", std::move(list));

  json::Writer w(true);
  json::writeSorted(w, root);
  if (!w.ok()) return Error("json: unsupported value in yggdrasil config");
  std::string out = std::move(w.str());
  out += '\n';
  return files::writeFileAtomic(path, out);
}

Result<std::string_view> cleanPeerAddress(std::string_view raw) {
  std::string_view p = text::trimSpace(raw);
  if (p.find_first_of(" \t\r\n") != std::string_view::npos)
    return Error("peer " + text::quote(p) + " must not contain whitespace");
  return p;
}

Result<std::vector<std::string>> normalizePeers(const std::vector<std::string>& peers) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : peers) {
    auto cleaned = cleanPeerAddress(raw);
    if (!cleaned) return cleaned.error();
    std::string_view p = *cleaned;
    if (p.empty() || seen.contains(p)) continue;
    seen.emplace(p);
    out.emplace_back(p);
  }
  if (out.empty()) return Error("at least one peer is required");
  return out;
}

}  // namespace mp::peers
