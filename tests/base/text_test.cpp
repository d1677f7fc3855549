/*
 * Table tests for the string helpers: Unicode-aware trimming, quoting, joining host and port,
 * cleaning paths and lowercasing. Inputs include invalid UTF-8 bytes to show that they are kept as
 * they are, neither trimmed nor dropped.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace mp::text {
namespace {

// An invalid byte stops trimming at its end of the string, though plain spaces beyond it are still
// removed.
TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0" "x" "\xe3\x80\x80", "x"},        // no-break space, ideographic space
      {"\xc2\x85" "x" "\xe2\x80\xa8", "x"},        // NEL, line separator
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},    // zero-width space is no white space
      {"x\xff", "x\xff"},
      {"\xff ", "\xff"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Text, QuoteLikeTheServiceMessages) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\rcr", R"("tab\there\nnl\rcr")"},
      {"中文", "\"中文\""},
      {std::string("\x00\x07\x7f", 3), R"("\x00\a\x7f")"},
      {"\xff", R"("\xff")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"tls://a b:1", R"("tls://a b:1")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(joinHostPort("example.com", 80), "example.com:80");
  // A colon in the host is what adds the brackets.
  EXPECT_EQ(joinHostPort("200:1::2", 8080), "[200:1::2]:8080");
  EXPECT_EQ(joinHostPort("10.0.0.1", "22"), "10.0.0.1:22");
}

TEST(Text, PathsAreCleaned) {
  EXPECT_EQ(joinPath("/var/lib/meshporter", "rules.json"), "/var/lib/meshporter/rules.json");
  EXPECT_EQ(joinPath("/run//ygg/", "admin.sock"), "/run/ygg/admin.sock");
  // ".." removes the element before it and "." disappears, which leaves a relative path; an empty
  // directory gives the bare name.
  EXPECT_EQ(joinPath("data/../state/.", "x"), "state/x");
  EXPECT_EQ(joinPath("./var", "x"), "var/x");
  EXPECT_EQ(joinPath("", "x"), "x");
  EXPECT_EQ(dirName("/a/b/c"), "/a/b");
  EXPECT_EQ(dirName("c"), ".");
}

TEST(Text, LowerCaseCountryNames) {
  EXPECT_EQ(toLower("Germany"), "germany");
  EXPECT_EQ(toLower("ÖSTERREICH"), "österreich");
  EXPECT_EQ(toLower("РОССИЯ"), "россия");
  EXPECT_EQ(toLower("中国"), "中国");
}

}  // namespace
}  // namespace mp::text
