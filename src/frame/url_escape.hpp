#pragma once
#include <string>
#include <string_view>

namespace mp::frame {

// %XX escapes decoded; in query strings "+" is a space too. A malformed
// escape keeps its text.
std::string unescapeURL(std::string_view s, bool plusIsSpace);

}  // namespace mp::frame
