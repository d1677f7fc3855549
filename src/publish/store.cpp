#include "publish/store.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/files.hpp"
#include "base/text.hpp"

namespace mp::publish {

std::string encodeRules(const std::vector<Rule>& rules) { return json::encodeIndented(rules); }

Result<std::unique_ptr<Store>> OpenStore(const std::string& path) {
  auto store = std::make_unique<Store>(path);
  auto content = files::readFile(path);
  if (!content) {
    // No file yet simply means no rules; nothing is created until the first save.
    if (content.error().notFound()) return store;
    return content.error();
  }
  if (text::trimSpace(*content).empty()) return store;
  auto parsed = json::parseWhole(*content);
  if (!parsed) return parsed.error().wrap("decode rules: ");
  // Hand-edited files may carry extra members; they are ignored, not refused.
  if (auto err = json::decodeValue(*parsed, store->rules_, json::DecodeOptions{false}))
    return err->wrap("decode rules: ");
  return store;
}

std::vector<Rule> Store::List() const {
  std::vector<Rule> out;
  {
    std::shared_lock lock(mu_);
    out = rules_;
  }
  std::sort(out.begin(), out.end(), [](const Rule& a, const Rule& b) { return a.CreatedAt.before(b.CreatedAt); });
  return out;
}

Result<Rule> Store::Save(Rule rule) {
  std::unique_lock lock(mu_);
  Time now = Time::nowUTC();
  if (rule.ID.empty()) {
    rule.ID = "rule-" + std::to_string(now.unixNano());
    rule.CreatedAt = now;
  }
  rule.UpdatedAt = now;
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.ID == rule.ID; });
  if (it != rules_.end()) {
    rule.CreatedAt = it->CreatedAt;
    *it = rule;
  } else {
    rules_.push_back(rule);
  }
  if (auto err = persistLocked()) return *err;
  return rule;
}

Status Store::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.ID == id; });
  if (it == rules_.end()) return Error("file does not exist", ErrorKind::NotFound);
  rules_.erase(it);
  return persistLocked();
}

Status Store::persistLocked() { return files::writeFileAtomic(path_, encodeRules(rules_)); }

}  // namespace mp::publish
