#include "discovery/html_unescape.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "harness.hpp"

namespace mp::discovery {
namespace {

// Samples decoded by an independent implementation (Python's html.unescape),
// written by tools/gen_html_entities.py: every named reference, the legacy
// prefix fall-back, numeric references across the code space, malformed ones.
TEST(UnescapeHTML, AgreesWithReferenceDecoder) {
  auto parsed = json::parseWhole(test::readAll(test::kTestDir + "/fixtures/unescape_reference.json"));
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_GT(parsed->items.size(), 5000u);
  size_t failures = 0;
  for (const auto& pair : parsed->items) {
    ASSERT_EQ(pair.items.size(), 2u);
    const std::string& input = pair.items[0].text;
    const std::string& want = pair.items[1].text;
    std::string got = unescapeHTML(input);
    if (got != want && ++failures <= 20) ADD_FAILURE() << "input " << input << ": got " << got << ", want " << want;
  }
  EXPECT_EQ(failures, 0u);
}

// Where the reference decoder departs from HTML5: it deletes controls and
// noncharacters, which HTML5 keeps (they are only parse errors).
TEST(UnescapeHTML, KeepsControlsAndNoncharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"&#1;", "\x01"},
      {"&#x7F;", "\x7F"},
      {"&#xFFFE;", "\xEF\xBF\xBE"},
      {"&#xFDD0;", "\xEF\xB7\x90"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#x81;", "\xC2\x81"},  // a hole in windows-1252 stays itself
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeHTML(c.in), c.want) << c.in;
}

TEST(UnescapeHTML, PassesInvalidUTF8Through) {
  EXPECT_EQ(unescapeHTML("\xff&amp;\xfe"), "\xff&\xfe");
  EXPECT_EQ(unescapeHTML("no references"), "no references");
}

}  // namespace
}  // namespace mp::discovery
