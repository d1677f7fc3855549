/*
 * Tests the auto-peer settings at three layers. `normalizeAutoSettings` fills zero values with
 * defaults, pulls the peer limit into range and rejects a bad interval or timeout.
 * `decodeAutoSettings` lays a JSON body over the defaults and then normalizes it. The settings
 * file, reached through the fixture's `AutoPeers`, reads, validates and writes that record. Each
 * fixture test gets a fresh temporary directory, so the stored file starts absent. Encodings are
 * compared as exact strings, so member order, omitted members and indentation are all part of what
 * is checked.
 */
#include "discovery/auto_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.hpp"

namespace mp::discovery {
namespace {

using Countries = std::optional<std::vector<std::string>>;

// The limit is clamped, not rejected: -1 and 0 become 2, and 9 becomes 4. Interval and timeout are
// only checked, and a zero in any of the three takes its default. When both interval and timeout
// are bad, the interval message wins, so interval is checked first.
TEST(NormalizeAutoSettings, Table) {
  struct Case {
    std::string name;
    int64_t limit, interval, timeout;
    Countries countries;
    // Expected, or the error.
    int64_t wantLimit, wantInterval, wantTimeout;
    // Absent and empty are different results. A list with no entries or only blank entries becomes
    // absent. A list whose entries hold only separators becomes an empty list. Entries are split
    // on commas and line breaks and trimmed, and duplicates are kept.
    Countries wantCountries;
    // When non-empty, the case must fail with exactly this message, and the want fields are not
    // read.
    std::string error;
  } cases[] = {
      {"zero values take defaults", 0, 0, 0, std::nullopt, 2, 360, 1500, std::nullopt, ""},
      {"limit below one", -1, 10, 250, std::nullopt, 2, 10, 250, std::nullopt, ""},
      {"limit above four", 9, 10, 5000, std::nullopt, 4, 10, 5000, std::nullopt, ""},
      {"limit in range", 3, 11, 4999, std::nullopt, 3, 11, 4999, std::nullopt, ""},
      {"interval nine", 2, 9, 1500, std::nullopt, 0, 0, 0, std::nullopt, "interval_minutes must be at least 10"},
      {"interval negative", 2, -5, 1500, std::nullopt, 0, 0, 0, std::nullopt,
       "interval_minutes must be at least 10"},
      {"timeout too small", 2, 360, 249, std::nullopt, 0, 0, 0, std::nullopt,
       "timeout_ms must be between 250 and 5000"},
      {"timeout too large", 2, 360, 5001, std::nullopt, 0, 0, 0, std::nullopt,
       "timeout_ms must be between 250 and 5000"},
      {"timeout negative", 2, 360, -1, std::nullopt, 0, 0, 0, std::nullopt, "timeout_ms must be between 250 and 5000"},
      {"interval reported before timeout", 2, 1, 1, std::nullopt, 0, 0, 0, std::nullopt,
       "interval_minutes must be at least 10"},
      {"empty list becomes absent", 2, 360, 1500, Countries(std::vector<std::string>{}), 2, 360, 1500, std::nullopt,
       ""},
      {"blank entries become absent", 2, 360, 1500, Countries({" ", ""}), 2, 360, 1500, std::nullopt, ""},
      {"separators only give an empty list", 2, 360, 1500, Countries({",", " , "}), 2, 360, 1500,
       Countries(std::vector<std::string>{}), ""},
      {"entries split, trimmed, blanks dropped", 2, 360, 1500, Countries({"Germany, france", " ", "Japan\nJapan"}), 2,
       360, 1500, Countries({"Germany", "france", "Japan", "Japan"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerAutoSettings s;
    s.Limit = c.limit;
    s.IntervalMinutes = c.interval;
    s.TimeoutMS = c.timeout;
    s.Countries = c.countries;
    // A marker in a field that normalization does not validate, so the check at the end can show
    // the field is carried through unchanged.
    s.LastError = "kept";
    auto got = normalizeAutoSettings(s);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      // A failing case has no value to inspect.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Limit, c.wantLimit);
    EXPECT_EQ(got->IntervalMinutes, c.wantInterval);
    EXPECT_EQ(got->TimeoutMS, c.wantTimeout);
    EXPECT_EQ(got->Countries, c.wantCountries);
    EXPECT_EQ(got->LastError, "kept");
  }
}

// The default record encodes countries as an empty array and the zero time as year 1 in UTC.
// `last_error`, `last_selected` and `last_measured` are left out while empty.
TEST(DefaultAutoSettings, Encoding) {
  EXPECT_EQ(json::encode(defaultAutoSettings()),
            R"({"enabled":false,"countries":[],"limit":2,"interval_minutes":360,"timeout_ms":1500,)"
            R"("last_run_at":"0001-01-01T00:00:00Z"})");
}

// Decoding "{}" yields countries null, unlike the empty array in the defaults. Member names match
// regardless of case (Limit, TIMEOUT_MS), and an interval of 0 falls back to 360. A timestamp
// keeps its fraction and offset when encoded again.
TEST(DecodeAutoSettings, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", R"({"enabled":false,"countries":null,"limit":2,"interval_minutes":360,"timeout_ms":1500,)"
             R"("last_run_at":"0001-01-01T00:00:00Z"})"},
      {R"({"enabled":true,"countries":["Japan, Germany",""],"limit":9})",
       R"({"enabled":true,"countries":["Japan","Germany"],"limit":4,"interval_minutes":360,"timeout_ms":1500,)"
       R"("last_run_at":"0001-01-01T00:00:00Z"})"},
      {R"({"Limit":3,"TIMEOUT_MS":250,"interval_minutes":0})",
       R"({"enabled":false,"countries":null,"limit":3,"interval_minutes":360,"timeout_ms":250,)"
       R"("last_run_at":"0001-01-01T00:00:00Z"})"},
      {R"({"last_run_at":"2024-05-01T10:00:00.5+02:00","last_error":"x","last_selected":["tcp://a:1"]})",
       R"({"enabled":false,"countries":null,"limit":2,"interval_minutes":360,"timeout_ms":1500,)"
       R"("last_run_at":"2024-05-01T10:00:00.5+02:00","last_error":"x","last_selected":["tcp://a:1"]})"},
  };
  for (const auto& [body, want] : cases) {
    auto got = decodeAutoSettings(body);
    ASSERT_TRUE(got) << body << ": " << got.error().message;
    EXPECT_EQ(json::encode(*got), want) << body;
  }
  // Validation messages pass through unprefixed, and an unknown member is an error here, unlike in
  // the settings file read below.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"interval_minutes":9})", "interval_minutes must be at least 10"},
      {R"({"timeout_ms":5001})", "timeout_ms must be between 250 and 5000"},
      {R"({"surprise":1})", "json: unknown field \"surprise\""},
  };
  for (const auto& [body, want] : failures) {
    auto got = decodeAutoSettings(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message, want);
  }
  // Empty or truncated input, a non-object, a fractional limit and a string for a boolean are all
  // rejected.
  for (std::string body : {"", "{", "[]", R"({"limit":1.5})", R"({"enabled":"yes"})"})
    EXPECT_FALSE(decodeAutoSettings(body)) << body;
  // A single country entry of 70000 bytes makes the body too large to decode.
  std::string tooLong = R"({"countries":[")" + std::string(70000, 'a') + R"("]})";
  EXPECT_FALSE(decodeAutoSettings(tooLong));
}

class SettingsFile : public ::testing::Test {
 protected:
  test::AppFixture f;
};

// An absent file and a file holding only whitespace both read as the defaults.
TEST_F(SettingsFile, MissingOrBlankReadsDefaults) {
  auto got = f.settingsFile().read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, defaultAutoSettings());
  test::writeAll(f.app.autoConfigFile, " \n\t\n");
  got = f.settingsFile().read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, defaultAutoSettings());
}

// Syntax and type errors, including a second document after the first, carry the decode prefix. A
// validation error surfaces with its own message.
TEST_F(SettingsFile, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"{", "decode auto peer settings: "},
      {"{} {}", "decode auto peer settings: "},
      {R"({"limit":"two"})", "decode auto peer settings: "},
      {R"({"interval_minutes":5})", "interval_minutes must be at least 10"},
  };
  for (const auto& [content, prefix] : cases) {
    test::writeAll(f.app.autoConfigFile, content);
    auto got = f.settingsFile().read();
    ASSERT_FALSE(got) << content;
    EXPECT_TRUE(got.error().message.starts_with(prefix)) << got.error().message;
  }
  // Replacing the file with a directory makes the read fail.
  std::filesystem::remove(f.app.autoConfigFile);
  std::filesystem::create_directories(f.app.autoConfigFile);
  EXPECT_FALSE(f.settingsFile().read());
}

// `write` returns an error only on failure and normalizes first: the one entry "Japan, Germany" is
// stored as two countries, and limit 7 is stored as 4. The output is indented by two spaces, ends
// with a newline, and writes a measured peer's empty status and zero reliability.
TEST_F(SettingsFile, WriteThenRead) {
  PeerAutoSettings s = defaultAutoSettings();
  s.Enabled = true;
  s.Countries = std::vector<std::string>{"Japan, Germany"};
  s.Limit = 7;
  s.LastRunAt = *parseRFC3339("2024-05-01T10:00:00.123Z");
  s.LastSelected = {"tls://a:1"};
  PublicPeer p;
  p.Country = "Japan";
  p.Address = "tls://a:1";
  p.LatencyMS = 12.5;
  s.LastMeasured = {p};
  ASSERT_FALSE(f.settingsFile().write(s));

  std::string text = f.storedSettings();
  EXPECT_EQ(text,
            "{\n  \"enabled\": true,\n  \"countries\": [\n    \"Japan\",\n    \"Germany\"\n  ],\n"
            "  \"limit\": 4,\n  \"interval_minutes\": 360,\n  \"timeout_ms\": 1500,\n"
            "  \"last_run_at\": \"2024-05-01T10:00:00.123Z\",\n  \"last_selected\": [\n    \"tls://a:1\"\n  ],\n"
            "  \"last_measured\": [\n    {\n      \"country\": \"Japan\",\n      \"address\": \"tls://a:1\",\n"
            "      \"status\": \"\",\n      \"reliability\": 0,\n      \"latency_ms\": 12.5\n    }\n  ]\n}\n");
  // The file is stored with mode 0600 and its directory with 0700.
  struct stat st;
  ASSERT_EQ(::stat(f.app.autoConfigFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(f.app.autoConfigFile).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = f.settingsFile().read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Countries, Countries({"Japan", "Germany"}));
  EXPECT_EQ(back->Limit, 4);
  EXPECT_EQ(back->LastMeasured, s.LastMeasured);
  EXPECT_EQ(formatRFC3339(back->LastRunAt), "2024-05-01T10:00:00.123Z");

  // Members the record lacks are ignored when the file is read.
  test::writeAll(f.app.autoConfigFile, R"({"enabled":true,"surprise":{"x":1}})");
  back = f.settingsFile().read();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->Enabled);
}

// Validation happens before anything is stored, so a rejected write leaves the previous file byte
// for byte.
TEST_F(SettingsFile, InvalidWriteLeavesFileAlone) {
  ASSERT_FALSE(f.settingsFile().write(defaultAutoSettings()));
  std::string before = f.storedSettings();
  PeerAutoSettings bad = defaultAutoSettings();
  bad.TimeoutMS = 1;
  auto err = f.settingsFile().write(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "timeout_ms must be between 250 and 5000");
  EXPECT_EQ(f.storedSettings(), before);
}

}  // namespace
}  // namespace mp::discovery
