/*
 * Tests for the peer-candidate layer: looseInt's lenient JSON reading and its plain writing,
 * normalizePeerCandidates' cleanup of a list, and writePeerCandidates and readPeerCandidates on
 * disk. Most cases are table-driven and compare exact error messages, which follow the wording of
 * Go's json and strconv packages. The file tests check that writing validates the whole list
 * before touching the file, creates missing directories owner-only, and emits a fixed indented
 * layout. They also check that reading cleans only the records it returns and leaves the file's
 * bytes as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/node_peers_harness.hpp"
#include "peers/peers.hpp"

namespace mp::peers {
namespace {

using test::readAll;
using test::writeAll;

// ------------------------------------------------------------ looseInt

struct LooseCase {
  const char* name;
  std::string json;
  std::optional<int64_t> want;  // nullopt: fails with wantError
  std::string wantError = {};
};
void PrintTo(const LooseCase& c, std::ostream* os) { *os << c.name; }

class LooseIntTest : public ::testing::TestWithParam<LooseCase> {};

TEST_P(LooseIntTest, Reads) {
  const auto& c = GetParam();
  auto v = json::parseWhole(c.json);
  ASSERT_TRUE(v) << v.error().message;
  // n starts at -99, so a case that wants 0 (null, "", "%") proves the reader stored 0 and did not
  // just leave the value alone.
  looseInt n{-99};
  Status err = n.readJSON(*v);
  if (c.want) {
    ASSERT_EQ(err, std::nullopt) << err->message;
    EXPECT_EQ(n.value, *c.want);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, c.wantError);
  }
}

// The string cases show the order of steps: one trailing '%' is dropped, blanks (including U+00A0
// and U+3000) are trimmed, an empty remainder gives 0, and anything else goes to ParseInt. For
// example, "95 %" becomes "95 " and then "95". "95% " keeps its '%' because a blank is last, so it
// trims to "95%" and fails. Numbers must be integers within int64; every other JSON type fails
// with a "type string" message.
INSTANTIATE_TEST_SUITE_P(
    Values, LooseIntTest,
    ::testing::Values(
        LooseCase{"Number", "95", 95},
        LooseCase{"NegativeNumber", "-3", -3},
        LooseCase{"Int64Max", "9223372036854775807", INT64_MAX},
        LooseCase{"Int64Min", "-9223372036854775808", INT64_MIN},
        LooseCase{"Null", "null", 0},
        LooseCase{"String", R"("95")", 95},
        LooseCase{"Percent", R"("95%")", 95},
        LooseCase{"BlankThenPercent", R"("95 %")", 95},
        LooseCase{"LeadingBlank", R"(" 95")", 95},
        LooseCase{"UnicodeBlanks", "\"\xC2\xA0" "95\xE3\x80\x80%\"", 95},
        LooseCase{"PlusSign", R"("+7")", 7},
        LooseCase{"NegativeString", R"("-3")", -3},
        LooseCase{"EmptyString", R"("")", 0},
        LooseCase{"OnlyPercent", R"("%")", 0},
        LooseCase{"OnlyBlanksAndPercent", R"("  %")", 0},
        LooseCase{"StringInt64Min", R"("-9223372036854775808")", INT64_MIN},
        LooseCase{"Fraction", "95.5", std::nullopt, "json: cannot unmarshal number into a value of type string"},
        LooseCase{"Exponent", "1e2", std::nullopt, "json: cannot unmarshal number into a value of type string"},
        LooseCase{"NumberOutOfRange", "9223372036854775808", std::nullopt,
                  "json: cannot unmarshal number into a value of type string"},
        LooseCase{"True", "true", std::nullopt, "json: cannot unmarshal bool into a value of type string"},
        LooseCase{"Object", "{}", std::nullopt, "json: cannot unmarshal object into a value of type string"},
        LooseCase{"Array", "[95]", std::nullopt, "json: cannot unmarshal array into a value of type string"},
        LooseCase{"FractionString", R"("95.5")", std::nullopt, "strconv.ParseInt: parsing \"95.5\": invalid syntax"},
        LooseCase{"Letters", R"("high")", std::nullopt, "strconv.ParseInt: parsing \"high\": invalid syntax"},
        // The percent sign must be last: a blank after it stays and fails.
        LooseCase{"PercentThenBlank", R"("95% ")", std::nullopt, "strconv.ParseInt: parsing \"95%\": invalid syntax"},
        LooseCase{"TwoPercents", R"("95%%")", std::nullopt, "strconv.ParseInt: parsing \"95%\": invalid syntax"},
        LooseCase{"SignAlone", R"("-")", std::nullopt, "strconv.ParseInt: parsing \"-\": invalid syntax"},
        LooseCase{"InnerBlank", R"("9 5")", std::nullopt, "strconv.ParseInt: parsing \"9 5\": invalid syntax"},
        LooseCase{"StringOutOfRange", R"("9223372036854775808")", std::nullopt,
                  "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever form was read, looseInt writes a bare JSON number, never a quoted string.
TEST(LooseInt, WritesAPlainNumber) {
  EXPECT_EQ(json::encode(looseInt{87}), "87");
  EXPECT_EQ(json::encode(looseInt{-3}), "-3");
}

// ------------------------------------------------------------ normalizePeerCandidates

PeerCandidate cand(std::string addr, std::string source = "") {
  // Only the address and source are set, and the source defaults to empty so the normalizer's
  // default source shows up in the cases.
  PeerCandidate c;
  c.Address = std::move(addr);
  c.Source = std::move(source);
  return c;
}

// The cases pin these rules: addresses are trimmed, and a later duplicate after trimming is
// dropped in favour of the first. A blank or whitespace-only source becomes the custom source
// literal, while any other source is kept untrimmed. Blank addresses are dropped, an empty list is
// no error, and inner whitespace fails the whole call with no partial result.
TEST(NormalizePeerCandidates, Table) {
  struct Case {
    const char* name;
    std::vector<PeerCandidate> in;
    std::vector<std::pair<std::string, std::string>> want;  // address, source
    std::string wantError;
  };
  // Every other field is filled so that the check after the table can show that none of them is
  // changed.
  PeerCandidate full = cand(" tcp://a:1 ", " 配置 ");
  full.Country = "Germany";
  full.Reliability = looseInt{87};
  full.Enabled = true;
  full.LatencyMS = 12.5;
  std::vector<Case> cases = {
      {"FirstOfAnAddressStays", {cand("tcp://a:1", "publicpeers"), cand("  tcp://a:1 ", "配置")},
       {{"tcp://a:1", "publicpeers"}}, ""},
      {"BlankSourceGetsCustom", {cand("tcp://a:1"), cand("tcp://b:1", " \t")},
       {{"tcp://a:1", "自定义"}, {"tcp://b:1", "自定义"}}, ""},
      {"OtherSourceKeptUntrimmed", {full}, {{"tcp://a:1", " 配置 "}}, ""},
      {"BlankAddressDropped", {cand(""), cand("  "), cand("tcp://b:1")}, {{"tcp://b:1", "自定义"}}, ""},
      {"EmptyIsNoFailure", {}, {}, ""},
      {"InnerSpaceFails", {cand("tcp://a:1"), cand(" tcp://b :1")}, {},
       "peer \"tcp://b :1\" must not contain whitespace"},
  };
  // SCOPED_TRACE tags each failure with the case name. Error cases stop after the message check,
  // since there is no result to compare.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalizePeerCandidates(c.in);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& p : *got) pairs.emplace_back(p.Address, p.Source);
    EXPECT_EQ(pairs, c.want);
  }
  // Nothing but the address and the source is changed.
  auto got = normalizePeerCandidates({full});
  ASSERT_TRUE(got);
  // The source " 配置 " is expected unchanged: only the address is trimmed.
  PeerCandidate want = full;
  want.Address = "tcp://a:1";
  EXPECT_EQ((*got)[0], want);
}

// ------------------------------------------------------------ the file

TEST(PeerCandidatesFile, WritesIndentedRecordsInFieldOrder) {
  test::TempDir dir;
  std::string path = dir.path() + "/data/sub/peer-candidates.json";
  // The address carries '&' and blanks. The third candidate passed below trims to the same
  // address, so only two records reach the file.
  PeerCandidate a = cand(" tcp://a:1?x&y ", "publicpeers");
  a.Country = "<DE>";
  a.Status = "Up";
  a.Reliability = looseInt{87};
  a.Enabled = true;
  a.Latency = "12.50 ms";
  a.LatencyMS = 12.5;
  a.Measured = true;
  PeerCandidate b = cand("tcp://b:1");
  b.LatencyError = "dial tcp: refused";
  b.Measured = false;
  ASSERT_EQ(writePeerCandidates(path, {a, b, cand("tcp://a:1?x&y")}), std::nullopt);
  EXPECT_EQ(readAll(path),
            "[\n"
            "  {\n"
            "    \"address\": \"tcp://a:1?x\\u0026y\",\n"
            "    \"source\": \"publicpeers\",\n"
            "    \"country\": \"\\u003cDE\\u003e\",\n"
            "    \"status\": \"Up\",\n"
            "    \"reliability\": 87,\n"
            "    \"enabled\": true,\n"
            "    \"latency\": \"12.50 ms\",\n"
            "    \"latency_ms\": 12.5,\n"
            "    \"measured\": true\n"
            "  },\n"
            "  {\n"
            "    \"address\": \"tcp://b:1\",\n"
            "    \"source\": \"自定义\",\n"
            "    \"enabled\": false,\n"
            "    \"latency_error\": \"dial tcp: refused\"\n"
            "  }\n"
            "]\n");
  // The missing "data" and "data/sub" directories are created, and the check is that "data" ends
  // up mode 0700.
  auto perms = std::filesystem::status(dir.path() + "/data").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  // Reading the file back shows that the written record round-trips and the duplicate was not
  // written.
  auto back = readPeerCandidates(path);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Reliability.value, 87);
}

// An empty list is written as an array, not as null.
TEST(PeerCandidatesFile, EmptyListIsAnEmptyArray) {
  test::TempDir dir;
  std::string path = dir.path() + "/peer-candidates.json";
  ASSERT_EQ(writePeerCandidates(path, {}), std::nullopt);
  EXPECT_EQ(readAll(path), "[]\n");
}

// The whitespace check runs before anything is written, so the existing "[]\n" stays intact.
TEST(PeerCandidatesFile, BadAddressWritesNothing) {
  test::TempDir dir;
  std::string path = dir.path() + "/peer-candidates.json";
  writeAll(path, "[]\n");
  auto err = writePeerCandidates(path, {cand("tcp://a :1")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "peer \"tcp://a :1\" must not contain whitespace");
  EXPECT_EQ(readAll(path), "[]\n");
}

struct ReadFileCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file
  std::vector<std::string> wantAddresses;
  std::string wantError;  // prefix; empty: success
};
void PrintTo(const ReadFileCase& c, std::ostream* os) { *os << c.name; }

class ReadCandidatesTest : public ::testing::TestWithParam<ReadFileCase> {};

// Each case gets its own temp directory, so no file leaks between cases.
TEST_P(ReadCandidatesTest, Reads) {
  const auto& c = GetParam();
  test::TempDir dir;
  std::string path = dir.path() + "/peer-candidates.json";
  if (c.content) writeAll(path, *c.content);
  auto got = readPeerCandidates(path);
  if (!c.wantError.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.rfind(c.wantError, 0), 0u) << got.error().message;
  } else {
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> addrs;
    for (const auto& p : *got) addrs.push_back(p.Address);
    EXPECT_EQ(addrs, c.wantAddresses);
  }
  // Reading cleans what it returns, never the file.
  if (c.content) {
    EXPECT_EQ(readAll(path), *c.content);
  } else {
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A missing file, an empty file, a blank file (including a non-breaking space) and null all give
// an empty list. Decoding failures carry the "decode peer candidates: " prefix. The
// inner-whitespace error has no prefix because it comes from normalization, which runs after a
// successful decode.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadCandidatesTest,
    ::testing::Values(
        ReadFileCase{"Missing", std::nullopt, {}, ""},
        ReadFileCase{"Empty", "", {}, ""},
        ReadFileCase{"Blank", " \n\t\xC2\xA0", {}, ""},
        ReadFileCase{"Null", "null", {}, ""},
        ReadFileCase{"UnknownMembersIgnored", R"([{"address":"tcp://a:1","extra":1,"Enabled":true}])", {"tcp://a:1"},
                     ""},
        ReadFileCase{"CleanedOnRead", R"([{"address":" tcp://a:1 "},{"address":"tcp://a:1"},{"address":""}])",
                     {"tcp://a:1"}, ""},
        ReadFileCase{"ReliabilityAsText", R"([{"address":"tcp://a:1","reliability":"90 %"}])", {"tcp://a:1"}, ""},
        ReadFileCase{"NotAnArray", R"({"address":"tcp://a:1"})", {}, "decode peer candidates: json: cannot unmarshal"},
        ReadFileCase{"Malformed", "[{", {}, "decode peer candidates: "},
        ReadFileCase{"TextAfterArray", "[] x", {}, "decode peer candidates: "},
        ReadFileCase{"BadReliability", R"([{"address":"tcp://a:1","reliability":true}])", {},
                     "decode peer candidates: json: cannot unmarshal bool"},
        ReadFileCase{"InnerWhiteSpace", R"([{"address":"tcp://a :1"}])", {},
                     "peer \"tcp://a :1\" must not contain whitespace"}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory at the path makes the open step fail with a message naming the path, before any
// decoding.
TEST(PeerCandidatesFile, UnreadableFileFails) {
  test::TempDir dir;
  std::string path = dir.path() + "/peer-candidates.json";
  std::filesystem::create_directory(path);
  auto got = readPeerCandidates(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "open " + path + ": not a regular file");
}

}  // namespace
}  // namespace mp::peers
