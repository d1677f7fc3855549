#pragma once
// Character references decoded as HTML5 does in text content: every named
// reference (the legacy ones without a semicolon too, longest match first)
// and decimal or hexadecimal numeric ones with the standard's replacements.
// Bytes that are not part of a reference pass through unchanged, valid UTF-8
// or not.
#include <string>
#include <string_view>

namespace mp::discovery {

std::string unescapeHTML(std::string_view s);

}  // namespace mp::discovery
