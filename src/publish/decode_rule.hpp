#pragma once
#include <string_view>

#include "base/result.hpp"
#include "publish/rule.hpp"

namespace mp::publish {

// Bodies are read up to this many bytes; a longer one fails as cut-off JSON.
inline constexpr size_t kRuleBodyLimit = 65536;

// A rule body as the rule API takes it: one JSON object of rule members only
// (names matched ignoring case), name and target_host trimmed, then validated.
Result<Rule> decodeRule(std::string_view body);

}  // namespace mp::publish
