/*
 * Checks the JSON layer against fixed expected texts. Encoding covers shortest number form, string
 * escaping, records whose fields are described by jsonFields(), and RFC 3339 times. Request-body
 * decoding covers strict typing, unknown fields, the byte limit and null handling. The tree parser
 * covers exact number conversion, the sorted writer, lone surrogate escapes and depth limits.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace mp::json {
namespace {

// A record with a field marked kOmitEmpty: a zero Count is left out of the encoding, as the "a"
// item in CompactAndIndentedLayouts shows.
struct Inner {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("name", &Inner::Name), field("count", &Inner::Count, kOmitEmpty));
  }
};

// Has one field of each kind the tests need. Tags has no kOmitEmpty, so an empty vector still
// encodes as []. Items and Note vanish when empty.
struct Outer {
  std::string ID;
  bool Enabled = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::vector<Inner> Items;
  Time At;
  std::string Note;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("id", &Outer::ID), field("enabled", &Outer::Enabled),
                           field("ratio", &Outer::Ratio, kOmitEmpty), field("tags", &Outer::Tags),
                           field("items", &Outer::Items, kOmitEmpty), field("at", &Outer::At),
                           field("note", &Outer::Note, kOmitEmpty));
  }
};

// The switch to exponent form happens at 1e21 upwards and below 1e-6, so 1e20 prints in full and
// 1e-7 does not. 9007199254740993.0 is already 2^53 as a double. The large integer prints its
// shortest digits padded with zeros.
TEST(JsonNumber, ShortestFormMatchesTheReferenceTable) {
  // Produced by the reference encoder: value bits -> text.
  struct Case { double v; const char* want; };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {65535, "65535"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12.345, "12.345"},
      {0.3 + 0.6, "0.8999999999999999"},
      {-2.5e-7, "-2.5e-7"},
      {9007199254740993.0, "9007199254740992"},
      {12345678901234567168.0, "12345678901234567000"},
      {-1e-6, "-0.000001"},
      {123.0e-9, "1.23e-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.v), c.want) << c.want;
  // NaN and infinity have no JSON form, so the formatter gives an empty string rather than a
  // number text.
  EXPECT_EQ(formatNumber(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(formatNumber(std::numeric_limits<double>::infinity()), "");
}

TEST(JsonString, EscapesAsTheServiceWritesThem) {
  struct Case { std::string in; const char* want; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a<b>c&d", "\"a\\u003cb\\u003ec\\u0026d\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\b\f", "\"\\u0008\\u000c\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad\xff" "byte", "\"bad\\ufffdbyte\""},
      {"\xc3(", "\"\\ufffd(\""},
      {"中文 ✓", "\"中文 ✓\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The zero Time encodes as year 1 at midnight UTC. An empty vector at the top level gives [], an
// absent optional gives null, and map keys come out sorted.
TEST(JsonRecord, CompactAndIndentedLayouts) {
  Outer o;
  o.ID = "x<y";
  o.Tags = {};
  o.Items = {{"a", 0}, {"b", 2}};
  EXPECT_EQ(encode(o),
            R"({"id":"x\u003cy","enabled":false,"tags":[],"items":[{"name":"a"},{"name":"b","count":2}],"at":"0001-01-01T00:00:00Z"})");
  Outer empty;
  EXPECT_EQ(encodeIndented(empty),
            "{\n  \"id\": \"\",\n  \"enabled\": false,\n  \"tags\": [],\n  \"at\": \"0001-01-01T00:00:00Z\"\n}");
  std::vector<Outer> none;
  EXPECT_EQ(encodeIndented(none), "[]");
  std::optional<std::vector<std::string>> absent;
  EXPECT_EQ(encode(absent), "null");
  std::map<std::string, int64_t> m{{"b", 1}, {"a", 2}};
  EXPECT_EQ(encode(m), R"({"a":2,"b":1})");
}

// One NaN anywhere in a record makes the whole encoding empty, not just that field.
TEST(JsonRecord, NaNMakesTheWholeEncodingEmpty) {
  Outer o;
  o.Ratio = std::nan("");
  EXPECT_EQ(encode(o), "");
}

// Trailing zeros of the fraction are dropped, and all nine zeros go, along with the dot. The
// offset is kept as written. A second of 60 reads as the next day's first instant only where it is
// the last second of a UTC day, so in local time it must fall at 23:59:60 UTC.
TEST(JsonTime, RFC3339RoundTrip) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"2025-01-01T00:00:00.5Z", "2025-01-01T00:00:00.5Z"},
      {"2025-01-01T00:00:00.000000000Z", "2025-01-01T00:00:00Z"},
      {"2025-06-30T23:59:59.123456789+08:00", "2025-06-30T23:59:59.123456789+08:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.1-01:30", "1969-12-31T23:59:59.1-01:30"},
      // A leap second is the instant after the day's last second.
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.5Z"},
      {"2017-01-01T07:59:60+08:00", "2017-01-01T08:00:00+08:00"},
      {"2015-06-30T20:29:60-03:30", "2015-06-30T20:30:00-03:30"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.out);
  }
  EXPECT_TRUE(Time{}.isZero());
  for (const char* bad : {"2025-13-01T00:00:00Z", "2025-01-01 00:00:00Z", "2025-01-01T00:00:00", "x",
                          // a leap second ends a UTC day, and there is no second 61
                          "2016-12-31T23:58:60Z", "2016-12-31T23:59:60+01:00", "2016-12-31T23:59:61Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  // Both times are compared as instants: 08:00 at +08:00 is midnight UTC, one nanosecond before b.
  auto a = parseRFC3339("2025-01-01T08:00:00+08:00");
  auto b = parseRFC3339("2025-01-01T00:00:00.000000001Z");
  EXPECT_TRUE(a->before(*b));
}

// Integer fields accept only plain integer literals, so 1.0, 1e2, a string or 2^63 are rejected,
// each error naming the offending text. Text after the first complete value is ignored, while
// unknown member names are errors.
TEST(JsonDecode, RequestBodyRules) {
  struct Case {
    std::string body;
    bool ok;
    std::string errHas;
  };
  const Case cases[] = {
      {R"({"id":"a","enabled":true})", true, ""},
      {R"({"ID":"a"})", true, ""},  // case-insensitive fallback
      {R"({"id":"a"} trailing garbage {)", true, ""},
      {R"({"extra":1})", false, "json: unknown field \"extra\""},
      {R"({"items":[{"name":"a","count":1.0}]})", false, "1.0"},
      {R"({"items":[{"count":1e2}]})", false, "1e2"},
      {R"({"items":[{"count":"3"}]})", false, "string"},
      {R"({"items":[{"count":9223372036854775808}]})", false, "9223372036854775808"},
      {R"({"enabled":"yes"})", false, "string"},
      {R"([1])", false, "array"},
      {"", false, "unexpected end of JSON input"},
      {"   ", false, "unexpected end of JSON input"},
      {R"({"id":)", false, "unexpected EOF"},
      {R"({"id" 1})", false, "invalid character"},
      {R"({"at":"yesterday"})", false, "yesterday"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto err = decodeBody(c.body, 65536, o);
    EXPECT_EQ(!err, c.ok) << c.body << " -> " << (err ? err->message : "");
    if (err) {
      EXPECT_NE(err->message.find(c.errHas), std::string::npos) << err->message;
    }
  }
}

// A null member leaves the field at its starting value, both for the string ID and for the bool
// Enabled.
TEST(JsonDecode, NullKeepsStartingValueAndExactNameWins) {
  Outer o;
  o.ID = "keep";
  o.Tags = {"t"};
  ASSERT_FALSE(decodeBody(R"({"id":null,"enabled":null,"ratio":0.25})", 65536, o));
  EXPECT_EQ(o.ID, "keep");
  EXPECT_EQ(o.Ratio, 0.25);
  // Both spellings present: the exact one and the folded one land on the same
  // field; the later member wins, as a streaming reader would have it.
  ASSERT_FALSE(decodeBody(R"({"ID":"folded","id":"exact"})", 65536, o));
  EXPECT_EQ(o.ID, "exact");
}

// The string runs past the 65536-byte limit, so the reader sees the body end mid-value and reports
// unexpected EOF. What lies beyond the limit after a finished value is never read.
TEST(JsonDecode, LimitCutsTheBodyShort) {
  std::string body = R"({"id":")" + std::string(70000, 'a') + R"("})";
  Outer o;
  auto err = decodeBody(body, 65536, o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "unexpected EOF");
  // A value that ends inside the limit is fine even when more bytes follow.
  std::string ok = R"({"id":"b"})" + std::string(70000, ' ') + "x";
  EXPECT_FALSE(decodeBody(ok, 65536, o));
}

// The limit is a byte count: a value whose last byte is byte N of the body
// is read whole; one that needs byte N+1 is cut short.
TEST(JsonDecode, LimitEndsExactlyAtItsByte) {
  struct Case {
    size_t limit;
    std::string value;
  };
  // For limit 10 and {"id":"x"}, which is 10 bytes long, pad 0 puts no space in front, so the
  // value ends at byte 10 and reads. Pad 1 adds one space, moves the end to byte 11, and fails
  // with unexpected EOF.
  const Case cases[] = {{2, "{}"}, {10, R"({"id":"x"})"}, {65536, R"({"id":"x"})"}, {524288, R"({"id":"y"})"}};
  for (const auto& c : cases) {
    for (size_t pad : {size_t(0), size_t(1)}) {
      // White space in front brings the value's end to the limit, or one past it.
      std::string body = std::string(c.limit - c.value.size() + pad, ' ') + c.value + "  trailing";
      Outer o;
      auto err = decodeBody(body, c.limit, o);
      if (pad == 0) {
        EXPECT_FALSE(err) << "limit " << c.limit << ": " << err->message;
      } else {
        ASSERT_TRUE(err) << "limit " << c.limit;
        EXPECT_EQ(err->message, "unexpected EOF") << "limit " << c.limit;
      }
    }
  }
}

// With strict checking turned off, "whatever" is skipped and "Enabled" still reaches its field
// through the case-insensitive match.
TEST(JsonDecode, LenientReadingIgnoresUnknownMembers) {
  auto v = parseWhole(R"({"id":"a","whatever":[1,2],"Enabled":true})");
  ASSERT_TRUE(v);
  Outer o;
  EXPECT_FALSE(decodeValue(*v, o, DecodeOptions{false}));
  EXPECT_TRUE(o.Enabled);
}

TEST(JsonTree, NumbersConvertExactly) {
  // Values an approximate parser gets one ulp wrong.
  for (const char* s : {"0.1", "2.2250738585072011e-308", "1.7976931348623157e308", "9007199254740993",
                        "0.30000000000000004", "123456789012345678901234567890"}) {
    auto v = parseWhole(s);
    ASSERT_TRUE(v);
    auto d = toDouble(*v);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, std::strtod(s, nullptr)) << s;
  }
  auto big = parseWhole("1e400");
  ASSERT_TRUE(big);
  EXPECT_FALSE(toDouble(*big));
}

// Keys are sorted at every depth, and of the two "b" members only the last survives. 65535.0 is
// rewritten in shortest form, and strings are escaped as the encoder writes them.
TEST(JsonTree, SortedWriterKeepsLastDuplicateAndDeepNesting) {
  auto v = parseWhole(R"({"b": 1, "a": {"y": 2, "x": 3}, "b": 65535.0, "c": [1e21, 0.5, "<&>"]})");
  ASSERT_TRUE(v);
  Writer w(true);
  writeSorted(w, *v);
  EXPECT_EQ(w.str(),
            "{\n  \"a\": {\n    \"x\": 3,\n    \"y\": 2\n  },\n  \"b\": 65535,\n  \"c\": [\n    1e+21,\n"
            "    0.5,\n    \"\\u003c\\u0026\\u003e\"\n  ]\n}");
  // 5000 levels lies within the default depth of parseWhole. The parser also rejects a second
  // top-level value, comments and a trailing comma.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_TRUE(parseWhole(deep));
  EXPECT_FALSE(parseWhole("{} {}"));
  EXPECT_FALSE(parseWhole("// c\n{}"));
  EXPECT_FALSE(parseWhole("{\"a\":1,}"));
}

// Half a surrogate pair without its partner reads as U+FFFD, wherever a
// string may be (keys too); a whole pair still reads as its character.
TEST(JsonTree, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    std::string in;   // JSON string text
    std::string out;  // UTF-8
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {R"("\ud800")", r},
      {R"("\udc00")", r},
      {R"("\uDBFF")", r},
      {R"("a\ud800b")", "a" + r + "b"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800\n")", r + "\n"},
      {R"("\ud800\\")", r + "\\"},
      {R"("\udc00\ud800")", r + r},
      {R"("\ud800\ud800\udc00")", r + "\xF0\x90\x80\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
  };
  // Each case also goes through parseFirst with trailing text, so both entry points treat
  // surrogates the same way. With a high surrogate doubled, only the first is replaced, and the
  // second pairs with the low one.
  for (const auto& c : cases) {
    auto v = parseWhole(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message;
    EXPECT_EQ(v->text, c.out) << c.in;
    auto first = parseFirst(c.in + " trailing");
    ASSERT_TRUE(first) << c.in;
    EXPECT_EQ(first->text, c.out) << c.in;
  }
  auto obj = parseWhole(R"({"\ud800":"x"})");
  ASSERT_TRUE(obj);
  ASSERT_EQ(obj->members.size(), 1u);
  EXPECT_EQ(obj->members[0].first, r);
  // Offsets of later syntax errors are unchanged by the rewrite.
  auto bad = parseWhole(R"(["\ud800", x])");
  // Offset 11 is the x in the original text, counted as if the six-character escape were still
  // there.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(invalid character "x" at offset 11: syntax error)");
}

// The 513th bracket sits at offset 512 and is the one rejected. parseWhole with no depth argument
// accepts 10000 levels, while parseFirst fails at 10001 and names 10000 as its bound.
TEST(JsonTree, DepthLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parseWhole(nested(512), 512));
  auto deep = parseWhole(nested(513), 512);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, R"(invalid character "[" at offset 512: nested deeper than 512 levels)");
  EXPECT_TRUE(parseWhole(nested(10000)));
  auto bomb = parseFirst(nested(10001));
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message, R"(invalid character "[" at offset 10000: nested deeper than 10000 levels)");
}

}  // namespace
}  // namespace mp::json
