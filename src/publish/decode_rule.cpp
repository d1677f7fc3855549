#include "publish/decode_rule.hpp"

#include "base/text.hpp"

namespace mp::publish {

Result<Rule> decodeRule(std::string_view body) {
  Rule r;
  if (auto err = json::decodeBody(body, kRuleBodyLimit, r)) return *err;
  r.Name = std::string(text::trimSpace(r.Name));
  r.TargetHost = std::string(text::trimSpace(r.TargetHost));
  // The console sends one entry per line as typed.
  for (auto& e : r.Allow) e = std::string(text::trimSpace(e));
  if (auto err = validateRule(r)) return *err;
  normalizeRule(r);
  return r;
}

}  // namespace mp::publish
