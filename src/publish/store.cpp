#include "publish/store.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/state_file.hpp"

namespace mp::publish {

std::string encodeRules(const std::vector<Rule>& rules) { return json::encodeIndented(rules); }

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  auto store = std::make_unique<Store>(path);
  if (auto read = files::readStateFile(path, "rules", store->rules_); !read) return read.error();
  return store;
}

std::vector<Rule> Store::list() const {
  std::vector<Rule> out;
  {
    std::shared_lock lock(mu_);
    out = rules_;
  }
  std::sort(out.begin(), out.end(), [](const Rule& a, const Rule& b) { return a.CreatedAt.before(b.CreatedAt); });
  return out;
}

Result<Rule> Store::save(Rule rule) {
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

Status Store::remove(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.ID == id; });
  if (it == rules_.end()) return Error("file does not exist", ErrorKind::NotFound);
  rules_.erase(it);
  return persistLocked();
}

Status Store::persistLocked() { return files::writeStateFile(path_, "rules", rules_, files::FinalNewline::No); }

}  // namespace mp::publish
