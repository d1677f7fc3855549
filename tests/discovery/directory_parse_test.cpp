/*
 * Tests the directory page parser, the splitting of a country list and the filtering of peers by
 * country. Small helpers build expected peers and HTML rows. The case tables pin down exactly
 * which markup the parser accepts and what it yields: quote styles, class words, cell order,
 * percent sign, reference decoding, saturation, truncation and raw bytes. A generated page built
 * from the shared fixture checks the parser on many rows at once.
 */
#include <gtest/gtest.h>

#include <limits>

#include "discovery/directory.hpp"
#include "harness.hpp"

namespace mp::discovery {
namespace {

// The defaults match what `rowHTML` writes (reliability 100, status Online), so most expectations
// need only a country and an address.
PublicPeer peer(std::string country, std::string address, int64_t reliability = 100, std::string status = "Online") {
  PublicPeer p;
  p.Country = std::move(country);
  p.Address = std::move(address);
  p.Status = std::move(status);
  p.Reliability = reliability;
  return p;
}

// Builds a row in the only shape the parser accepts: the class attribute, then address, status and
// reliability cells in that order. `q` is used as the quote for every attribute, and `rel` must
// carry its own percent sign.
std::string rowHTML(std::string_view address, std::string_view cls = "statusgood", std::string_view rel = "100%",
                    char q = '"') {
  std::string Q(1, q);
  return "<tr class=" + Q + std::string(cls) + Q + ">\n<td id=" + Q + "address" + Q + ">" + std::string(address) +
         "</td>\n<td id=" + Q + "status" + Q + ">Online</td>\n<td id=" + Q + "reliability" + Q + ">" +
         std::string(rel) + "</td></tr>\n";
}

std::string headingHTML(std::string_view country, char q = '"') {
  std::string Q(1, q);
  return "<tr><th id=" + Q + "country" + Q + ">" + std::string(country) + "</th></tr>\n";
}

struct ParseCase {
  std::string name;
  std::string html;
  std::vector<PublicPeer> want;
};

// Opening and closing quotes need not match. Class matching is a case-sensitive search for
// "statusgood" inside the attribute, so "xstatusgoodx" passes and "StatusGood" does not. A
// heading's country applies to the rows after it, and rows before any heading get an empty
// country. Reliability digits beyond the int64 range saturate at its maximum. A missing percent
// sign, another cell order or an extra attribute makes a row unseen. A row cut short stops
// parsing. Bytes that are not UTF-8 pass through unchanged.
TEST(ParsePublicPeersHTML, Shapes) {
  // A 40 KiB cell, to show an address of that size is returned whole.
  const std::string big(40 * 1024, 'a');
  const ParseCase cases[] = {
      {"double quotes", headingHTML("Japan") + rowHTML("tls://a:1"), {peer("Japan", "tls://a:1")}},
      {"single quotes", headingHTML("Japan", '\'') + rowHTML("tls://a:1", "statusgood", "100%", '\''),
       {peer("Japan", "tls://a:1")}},
      {"mixed quotes on one attribute",
       "<th id='country\">Peru</th><tr class=\"statusgood'><td id='address\">tcp://p:1</td>"
       "<td id=\"status'>Up</td><td id='reliability\">7%</td>",
       {peer("Peru", "tcp://p:1", 7, "Up")}},
      {"rows before the first heading have no country",
       rowHTML("tcp://early:1") + headingHTML("Chile") + rowHTML("tcp://late:2"),
       {peer("", "tcp://early:1"), peer("Chile", "tcp://late:2")}},
      {"statusgood among other class words",
       rowHTML("tcp://a:1", "row statusgood") + rowHTML("tcp://b:2", "statusgood highlighted") +
           rowHTML("tcp://c:3", "xstatusgoodx"),
       {peer("", "tcp://a:1"), peer("", "tcp://b:2"), peer("", "tcp://c:3")}},
      {"other status classes are left out",
       rowHTML("tcp://bad:1", "statusbad") + rowHTML("tcp://case:1", "StatusGood") + rowHTML("tcp://ok:1"),
       {peer("", "tcp://ok:1")}},
      {"references decoded and blanks trimmed",
       headingHTML("  C&ocirc;te d&#x27;Ivoire\n ") + rowHTML(" tls://h:1?key=a&amp;b=c "),
       {peer("Côte d'Ivoire", "tls://h:1?key=a&b=c")}},
      {"heading made of blanks and references only",
       headingHTML("&nbsp;") + rowHTML("tcp://x:1"), {peer("", "tcp://x:1")}},
      {"reliability digits", rowHTML("tcp://a:1", "statusgood", "0%") + rowHTML("tcp://b:1", "statusgood", "100%"),
       {peer("", "tcp://a:1", 0), peer("", "tcp://b:1", 100)}},
      {"reliability beyond 64 bits saturates",
       rowHTML("tcp://a:1", "statusgood", "99999999999999999999999%") +
           rowHTML("tcp://b:1", "statusgood", "9223372036854775807%") +
           rowHTML("tcp://c:1", "statusgood", "9223372036854775808%"),
       {peer("", "tcp://a:1", std::numeric_limits<int64_t>::max()),
        peer("", "tcp://b:1", std::numeric_limits<int64_t>::max()),
        peer("", "tcp://c:1", std::numeric_limits<int64_t>::max())}},
      {"a row without the percent sign is not seen",
       rowHTML("tcp://a:1", "statusgood", "100") + rowHTML("tcp://b:1"), {peer("", "tcp://b:1")}},
      {"cells in another order are not seen",
       "<tr class=\"statusgood\"><td id=\"status\">Online</td><td id=\"address\">tcp://a:1</td>"
       "<td id=\"reliability\">1%</td>",
       {}},
      {"cells with other attributes are not seen",
       "<tr class=\"statusgood\"><td id=\"address\" title=\"x\">tcp://a:1</td><td id=\"status\">Online</td>"
       "<td id=\"reliability\">1%</td>",
       {}},
      {"blanks of every ASCII kind between cells",
       "<tr class=\"statusgood\"> \t\r\n\f<td id=\"address\">tcp://a:1</td>\r\n<td id=\"status\">On\nline</td>"
       "\t<td id=\"reliability\">5%</td>",
       {peer("", "tcp://a:1", 5, "On\nline")}},
      {"bytes that are not UTF-8 inside a cell",
       headingHTML("Espa\xf1" "a") + rowHTML("tcp://\xff\xfe:1"), {peer("Espa\xf1" "a", "tcp://\xff\xfe:1")}},
      {"a 40 KB address", rowHTML(big), {peer("", big)}},
      {"duplicates are kept", rowHTML("tcp://a:1") + rowHTML("tcp://a:1"),
       {peer("", "tcp://a:1"), peer("", "tcp://a:1")}},
      {"a row cut short ends the list", rowHTML("tcp://a:1") + rowHTML("tcp://b:1").substr(0, 60),
       {peer("", "tcp://a:1")}},
      {"a page without rows", "<html><body><p>maintenance</p></body></html>", {}},
      {"not HTML at all", std::string("\x00\x01{\"json\": true}", 16), {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsePublicPeersHTML(c.html), c.want);
  }
}

// Every third row is marked statusbad and must be dropped, and `i % 101` keeps reliability in
// 0..100. For example, i=3 is dropped and i=4 is kept with reliability 4. Requiring more than 200
// results makes sure the fixture is large enough for the comparison to mean something.
TEST(ParsePublicPeersHTML, FixturePage) {
  std::vector<test::PageRow> rows;
  std::vector<PublicPeer> want;
  int i = 0;
  for (const auto& [country, uris] : test::fixtureCountries()) {
    rows.push_back(test::heading(country));
    for (const auto& uri : uris) {
      bool good = ++i % 3 != 0;
      rows.push_back(test::row(uri, std::to_string(i % 101), good ? "statusgood" : "statusbad"));
      if (good) want.push_back(peer(country, uri, i % 101));
    }
  }
  auto got = parsePublicPeersHTML(test::directoryPage(rows));
  EXPECT_GT(got.size(), 200u);
  EXPECT_EQ(got, want);
}

// Blank input gives absent, while separators alone give an empty list. Commas and line breaks
// (including \r\n) split entries. Trimming also removes the no-break space U+00A0 and the
// ideographic space U+3000, and letter case is kept.
TEST(SplitCountries, Table) {
  using List = std::optional<std::vector<std::string>>;
  const std::pair<std::string, List> cases[] = {
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {", ,\n,", List(std::vector<std::string>{})},
      {"Germany", List({"Germany"})},
      {" germany , FRANCE\nJapan\r\njapan", List({"germany", "FRANCE", "Japan", "japan"})},
      {"United States,,United Kingdom", List({"United States", "United Kingdom"})},
      {"\u00a0Norway\u3000", List({"Norway"})},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(splitCountries(in), want) << in;
}

// An empty or all-blank filter keeps every peer, including the one with no country. Otherwise a
// peer matches by whole name, ignoring case (Cyrillic too), so "United" matches nothing, and input
// order is kept. The single-letter addresses are joined so that one string shows both selection
// and order.
TEST(FilterPeersByCountries, Table) {
  const std::vector<PublicPeer> all = {peer("Germany", "a"), peer("France", "b"), peer("United States", "c"),
                                       peer("germany", "d"), peer("", "e"), peer("Россия", "f")};
  auto addresses = [](const std::vector<PublicPeer>& list) {
    std::string s;
    for (const auto& p : list) s += p.Address;
    return s;
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "abcdef"},
      {{" ", ""}, "abcdef"},
      {{"GERMANY"}, "ad"},
      {{"france", " germany "}, "abd"},
      {{"United"}, ""},
      {{"РОССИЯ"}, "f"},
      {{"Atlantis"}, ""},
  };
  for (const auto& [countries, want] : cases)
    EXPECT_EQ(addresses(filterPeersByCountries(all, countries)), want) << ::testing::PrintToString(countries);
}

}  // namespace
}  // namespace mp::discovery
