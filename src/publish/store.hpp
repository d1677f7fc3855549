#pragma once
// The rule list and its file. The store owns the list and hands out copies
// only; every successful change rewrites the whole file.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "publish/rule.hpp"

namespace mp::publish {

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Reads the file if there is one; "decode rules: ..." for a file that is
  // not a JSON array of rules. No file simply means no rules; nothing is
  // created until the first save.
  static Result<std::unique_ptr<Store>> open(const std::string& path);

  // Every rule, earliest created_at first (equal times in no defined order).
  std::vector<Rule> list() const;
  // Inserts or replaces by ID, stamps the times, writes the file. A failed
  // write is returned and the list stays as it was.
  Result<Rule> save(Rule rule);
  // Removes the rule and writes the file; "file does not exist" when absent.
  // A failed write is returned and the rule stays.
  Status remove(const std::string& id);

  const std::string& path() const { return path_; }

 private:
  // Writes `rules` as the file; the caller holds mu_.
  Status persist(const std::vector<Rule>& rules) const;

  // Guards rules_ and every write of the file; writers hold it across the write
  // so the file always holds a list that existed in memory.
  mutable std::shared_mutex mu_;
  std::string path_;
  std::vector<Rule> rules_;  // file order: order of first save
};

// The rules file's exact text: two-space indented array, no final line feed.
std::string encodeRules(const std::vector<Rule>& rules);

}  // namespace mp::publish
