/*
 * Keeps the rule list in memory behind a shared mutex and mirrors it in a state file under the key
 * "rules". open loads the file into a new store. list copies under the shared lock and sorts the
 * copy after releasing it. save and remove take the exclusive lock, change a copy, write that
 * copy, and only then swap it in, so readers never see an unwritten list.
 */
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
  // Sorting happens on the copy outside the lock, so a long sort does not hold back writers.
  std::sort(out.begin(), out.end(), [](const Rule& a, const Rule& b) { return a.CreatedAt.before(b.CreatedAt); });
  return out;
}

Result<Rule> Store::save(Rule rule) {
  std::unique_lock lock(mu_);
  Time now = Time::nowUTC();
  if (rule.ID.empty()) {
    // A new rule gets its ID from the nanosecond clock, and its creation time is stamped only
    // here.
    rule.ID = "rule-" + std::to_string(now.unixNano());
    rule.CreatedAt = now;
  }
  rule.UpdatedAt = now;
  // The list only changes together with the file: a failed write leaves
  // both as they were, so nothing is shown that a restart would lose.
  std::vector<Rule> next = rules_;
  auto it = std::find_if(next.begin(), next.end(), [&](const Rule& r) { return r.ID == rule.ID; });
  if (it != next.end()) {
    // A rule that is already listed keeps its first creation time whatever the caller sent. A rule
    // with an unknown non-empty ID is appended with the CreatedAt it came with.
    rule.CreatedAt = it->CreatedAt;
    *it = rule;
  } else {
    next.push_back(rule);
  }
  if (auto err = persist(next)) return *err;
  rules_ = std::move(next);
  return rule;
}

Status Store::remove(const std::string& id) {
  std::unique_lock lock(mu_);
  std::vector<Rule> next = rules_;
  auto it = std::find_if(next.begin(), next.end(), [&](const Rule& r) { return r.ID == id; });
  // The NotFound kind lets callers tell an absent rule apart from a failed write.
  if (it == next.end()) return Error("file does not exist", ErrorKind::NotFound);
  next.erase(it);
  if (auto err = persist(next)) return err;
  rules_ = std::move(next);
  return std::nullopt;
}

Status Store::persist(const std::vector<Rule>& rules) const {
  // No final newline, so the file matches encodeRules' text.
  return files::writeStateFile(path_, "rules", rules, files::FinalNewline::No);
}

}  // namespace mp::publish
