/*
 * Tests the node configuration functions readYggdrasilConfig, readPeers and writePeers, and the
 * list cleaning in normalizePeers. writePeers rewrites the whole JSON object with Peers replaced,
 * its members sorted and indented by two spaces. The tests check the exact bytes written, that a
 * reread gives the list back, and that only the config file is left in its directory. Files that
 * do not decode, are not regular files, are too large or are nested too deep get the same message
 * from every operation and are left as they were. A missing file reports notFound and is never
 * created. readPeers returns stored strings untrimmed, while normalizePeers trims them, drops
 * blanks and repeats, and rejects inner whitespace.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/text.hpp"
#include "support/node_peers_harness.hpp"
#include "peers/peers.hpp"

namespace mp::peers {
namespace {

using test::readAll;
using test::writeAll;
using Strings = std::vector<std::string>;

// ------------------------------------------------------------ writePeers

struct WriteCase {
  const char* name;
  std::string input;  // file content before
  Strings peers;
  std::string want;  // file content after
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WritePeersTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WritePeersTest, WritesTheseBytes) {
  const auto& c = GetParam();
  test::TempDir dir;
  std::string path = dir.path() + "/yggdrasil.conf";
  writeAll(path, c.input);
  // writePeers returns an optional error, so nullopt means the write succeeded.
  ASSERT_EQ(writePeers(path, c.peers), std::nullopt);
  EXPECT_EQ(readAll(path), c.want);
  // A failed write names a ".tmp-" file beside the config (see FailedWriteLeavesTheConfigWhole);
  // seeing only the config here means no such file was left behind.
  EXPECT_EQ(test::listDir(dir.path()), Strings{"yggdrasil.conf"});
  // What was written reads back as the list given.
  auto back = readPeers(path);
  ASSERT_TRUE(back) << back.error().message;
  // readPeers skips blank entries but keeps the others exactly as stored, so the expected reread
  // is the input list minus blank strings, untrimmed and with repeats.
  Strings kept;
  for (const auto& p : c.peers)
    if (!text::trimSpace(p).empty()) kept.push_back(p);
  EXPECT_EQ(*back, kept);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WritePeersTest,
    ::testing::Values(
        WriteCase{"SortsMembersByBytesAtEveryLevel",
                  R"({"b": 1, "a": {"y": 2, "x": 3}})",
                  {"tcp://1.2.3.4:5"},
                  "{\n  \"Peers\": [\n    \"tcp://1.2.3.4:5\"\n  ],\n  \"a\": {\n    \"x\": 3,\n    \"y\": 2\n  },\n"
                  "  \"b\": 1\n}\n"},
        WriteCase{"AddsMissingPeers", R"({"Listen":[]})", {"tls://h:1", "tcp://h:2"},
                  "{\n  \"Listen\": [],\n  \"Peers\": [\n    \"tls://h:1\",\n    \"tcp://h:2\"\n  ]\n}\n"},
        WriteCase{"ReplacesPeersOfAnotherType", R"({"Peers":"tcp://old:1"})", {"tcp://new:1"},
                  "{\n  \"Peers\": [\n    \"tcp://new:1\"\n  ]\n}\n"},
        WriteCase{"EmptyObjectsAndArraysStayShort", R"({"A":{},"B":[],"Peers":[]})", {},
                  "{\n  \"A\": {},\n  \"B\": [],\n  \"Peers\": []\n}\n"},
        WriteCase{"EscapesMarkupCharacters", R"({"x":"<a&b>"})", {"tcp://h:1?x=1&y=2"},
                  "{\n  \"Peers\": [\n    \"tcp://h:1?x=1\\u0026y=2\"\n  ],\n  \"x\": \"\\u003ca\\u0026b\\u003e\"\n}\n"},
        WriteCase{"EscapesLineSeparators", "{\"x\":\"a\xE2\x80\xA8" "b\xE2\x80\xA9\"}", {"tcp://h:1"},
                  "{\n  \"Peers\": [\n    \"tcp://h:1\"\n  ],\n  \"x\": \"a\\u2028b\\u2029\"\n}\n"},
        WriteCase{"KeepsUnicodeAsIs", R"({"NodeInfo":{"name":"节点"}})", {"tcp://h:1"},
                  "{\n  \"NodeInfo\": {\n    \"name\": \"节点\"\n  },\n  \"Peers\": [\n    \"tcp://h:1\"\n  ]\n}\n"},
        WriteCase{"LastDuplicateWins", R"({"a":1,"a":2,"Peers":["x"],"Peers":["y"]})", {"tcp://h:1"},
                  "{\n  \"Peers\": [\n    \"tcp://h:1\"\n  ],\n  \"a\": 2\n}\n"},
        WriteCase{"NumbersAsDoubles", R"({"i":65535,"f":1.50,"e":1E3,"n":-0.0,"big":1e21,"small":0.000001,"max":1.7976931348623157e308,)"
                  R"("sub":5e-324,"tiny":1e-400})",
                  {"tcp://h:1"},
                  "{\n  \"Peers\": [\n    \"tcp://h:1\"\n  ],\n  \"big\": 1e+21,\n  \"e\": 1000,\n"
                  "  \"f\": 1.5,\n  \"i\": 65535,\n  \"max\": 1.7976931348623157e+308,\n  \"n\": -0,\n"
                  "  \"small\": 0.000001,\n  \"sub\": 5e-324,\n  \"tiny\": 0\n}\n"},
        WriteCase{"OtherValuesPassThrough", R"({"t":true,"f":false,"z":null,"arr":[1,"s",[],{}]})", {"tcp://h:1"},
                  "{\n  \"Peers\": [\n    \"tcp://h:1\"\n  ],\n  \"arr\": [\n    1,\n    \"s\",\n    [],\n    {}\n  ],\n"
                  "  \"f\": false,\n  \"t\": true,\n  \"z\": null\n}\n"},
        WriteCase{"StoresTheListAsGiven", R"({})", {" tcp://h:1 ", "tcp://h:1", "tcp://h:1"},
                  "{\n  \"Peers\": [\n    \" tcp://h:1 \",\n    \"tcp://h:1\",\n    \"tcp://h:1\"\n  ]\n}\n"},
        WriteCase{"NullFileIsAnEmptyConfig", "null\n", {"tcp://h:1"},
                  "{\n  \"Peers\": [\n    \"tcp://h:1\"\n  ]\n}\n"},
        WriteCase{"WhiteSpaceAroundTheObject", " \r\n\t{\"a\":1}\n\n", {"tcp://h:1"},
                  "{\n  \"Peers\": [\n    \"tcp://h:1\"\n  ],\n  \"a\": 1\n}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ bad files

struct BadFileCase {
  const char* name;
  std::string input;
  // The refusal message must start with this; the rest depends on where decoding failed.
  std::string wantPrefix;
};
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadConfigTest : public ::testing::TestWithParam<BadFileCase> {};

// Every file operation refuses the file, and a write leaves it byte for byte.
TEST_P(BadConfigTest, RefusedByEveryOperationAndNeverRewritten) {
  const auto& c = GetParam();
  test::TempDir dir;
  std::string path = dir.path() + "/yggdrasil.conf";
  writeAll(path, c.input);
  auto cfg = readYggdrasilConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message.rfind(c.wantPrefix, 0), 0u) << cfg.error().message;
  // A file that exists but is refused is not notFound, which keeps it apart from a missing file,
  // where writePeers answers "not ready" instead.
  EXPECT_FALSE(cfg.error().notFound());
  auto peers = readPeers(path);
  ASSERT_FALSE(peers);
  // All three operations share the reader, so they fail with the same text.
  EXPECT_EQ(peers.error().message, cfg.error().message);
  auto err = writePeers(path, {"tcp://h:1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, cfg.error().message);
  // The write must fail before touching the file: the bytes are unchanged and no temporary file is
  // left.
  EXPECT_EQ(readAll(path), c.input);
  EXPECT_EQ(test::listDir(dir.path()), Strings{"yggdrasil.conf"});
}

// The decoder takes strict JSON only: no comments and no trailing commas. The top level must be an
// object (null is accepted elsewhere), and any value after the object, even a second {}, is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Files, BadConfigTest,
    ::testing::Values(BadFileCase{"Empty", "", "decode yggdrasil config: "},
                      BadFileCase{"Blank", "  \n", "decode yggdrasil config: "},
                      BadFileCase{"CommentLine", "// generated\n{\"Peers\":[]}", "decode yggdrasil config: "},
                      BadFileCase{"TrailingComma", R"({"Peers":[],})", "decode yggdrasil config: "},
                      BadFileCase{"Array", R"(["tcp://h:1"])", "decode yggdrasil config: "},
                      BadFileCase{"String", R"("x")", "decode yggdrasil config: "},
                      BadFileCase{"Number", "1", "decode yggdrasil config: "},
                      BadFileCase{"TextAfterObject", "{} {}", "decode yggdrasil config: "},
                      BadFileCase{"CutShort", R"({"Peers":["tcp://h:1")", "decode yggdrasil config: "},
                      // Held as a double this would turn into something else on the next write.
                      BadFileCase{"NumberBeyondDouble", R"({"Peers":[],"x":1e400})",
                                  "decode yggdrasil config: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The path's parent directory does not exist either, which the last check relies on.
TEST(NodeConfig, MissingFile) {
  test::TempDir dir;
  std::string path = dir.path() + "/conf/yggdrasil.conf";
  auto cfg = readYggdrasilConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().notFound());
  auto peers = readPeers(path);
  ASSERT_FALSE(peers);
  EXPECT_TRUE(peers.error().notFound());
  auto err = writePeers(path, {"tcp://h:1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Yggdrasil config is not ready yet");
  // The node creates its configuration; the service never does.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/conf"));
}

// Files the node would never write are refused before a byte is parsed or
// written: the read fails at once, the write fails with the same text.
TEST(NodeConfig, FilesThatAreNoConfigurationAreRefused) {
  // The object counts as one level and "X" holds depth-1 nested arrays, so nested(d) is exactly d
  // levels deep. For 513, the prefix {"Peers":[],"X": takes offsets 0 to 15, the arrays open at
  // offsets 16 to 527, and the 513th level is the '[' at offset 527, the one the error names.
  auto nested = [](size_t depth) {
    return "{\"Peers\":[],\"X\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;  // after the path, or the whole text when it starts with "decode"
  };
  // Each case builds something at the path that is not a config: a directory, a FIFO (a read would
  // block waiting for a writer), 12 bytes of JSON plus 16<<20 = 16777216 spaces, which is just
  // over 16 MiB, and nesting one level past 512.
  const Case cases[] = {
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "open PATH: not a regular file"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "open PATH: not a regular file"},
      {"over 16 MiB", [](const std::string& p) { writeAll(p, "{\"Peers\":[]}" + std::string(16 << 20, ' ')); },
       "read PATH: larger than 16 MiB"},
      {"nested 513 deep", [&](const std::string& p) { writeAll(p, nested(513)); },
       R"(decode yggdrasil config: invalid character "[" at offset 527: nested deeper than 512 levels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string path = dir.path() + "/yggdrasil.conf";
    c.make(path);
    std::string want = c.error;
    // PATH in the expected text stands for the real path, which is only known once the temporary
    // directory exists.
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
    // Only a regular file is read beforehand; reading the FIFO here would block.
    std::string before = std::filesystem::is_regular_file(path) ? readAll(path) : "";
    // promptly returns whether the call finished in time together with its result, so a read that
    // blocks shows up as inTime false, not as a hung test.
    auto [inTime, peers] = test::promptly([&] { return readPeers(path); }, {path});
    EXPECT_TRUE(inTime);
    ASSERT_FALSE(peers);
    EXPECT_FALSE(peers.error().notFound());
    EXPECT_EQ(peers.error().message, want);
    auto [writeInTime, err] = test::promptly([&] { return writePeers(path, {"tcp://h:1"}); }, {path});
    EXPECT_TRUE(writeInTime);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, want);
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both contents, which can
    // be 16 MiB each.
    if (!before.empty()) EXPECT_TRUE(readAll(path) == before);
    EXPECT_EQ(test::listDir(dir.path()), Strings{"yggdrasil.conf"});
  }
  // As deep as the limit is still a configuration.
  test::TempDir dir;
  std::string path = dir.path() + "/yggdrasil.conf";
  writeAll(path, nested(512));
  // writePeers returns nullopt on success, so EXPECT_FALSE means 512 levels are written without
  // error.
  EXPECT_FALSE(writePeers(path, {"tcp://h:1"}));
  EXPECT_TRUE(readPeers(path));
}

TEST(NodeConfig, FailedWriteLeavesTheConfigWhole) {
  test::TempDir dir;
  std::string path = dir.path() + "/yggdrasil.conf";
  std::string before = "{\"Peers\":[\"tcp://old:1\"]}";
  writeAll(path, before);
  Status err;
  {
    // While full is alive, writes fail with "file too large"; the destructor ends that at the
    // closing brace, before the checks.
    test::FullDisk full;
    err = writePeers(path, {"tcp://new:1"});
  }
  ASSERT_TRUE(err);
  // The message names the temporary file, the config path plus ".tmp-" and a suffix, so the new
  // content went there, not into the config; the config keeps its bytes and the temporary file is
  // gone.
  EXPECT_TRUE(err->message.starts_with("write " + path + ".tmp-")) << err->message;
  EXPECT_TRUE(err->message.ends_with(": file too large")) << err->message;
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(test::listDir(dir.path()), Strings{"yggdrasil.conf"});
}

// The operator's file keeps its shape: its mode, and a link stays a link
// with the new content in the file it names.
TEST(NodeConfig, RewriteKeepsTheModeAndGoesThroughALink) {
  test::TempDir dir;
  std::string real = dir.path() + "/etc/yggdrasil/yggdrasil.conf";
  std::string path = dir.path() + "/conf/yggdrasil.conf";
  writeAll(real, "{}");
  ::chmod(real.c_str(), 0644);
  std::filesystem::create_directories(dir.path() + "/conf");
  std::filesystem::create_symlink(real, path);
  // With umask 077 a newly created file would get at most 0600, so finding 0644 afterwards shows
  // that the mode was carried over from the existing file.
  mode_t old = ::umask(077);
  auto err = writePeers(path, {"tcp://h:1"});
  ::umask(old);
  ASSERT_EQ(err, std::nullopt);
  // The link itself still exists, the content goes to the file it names, and the listing of that
  // file's directory shows no leftover temporary file there.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(*readPeers(real), Strings{"tcp://h:1"});
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(test::listDir(dir.path() + "/etc/yggdrasil"), Strings{"yggdrasil.conf"});
}

// ------------------------------------------------------------ readPeers

struct ReadCase {
  const char* name;
  std::string input;
  Strings want;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadPeersTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPeersTest, Lists) {
  const auto& c = GetParam();
  test::TempDir dir;
  std::string path = dir.path() + "/yggdrasil.conf";
  writeAll(path, c.input);
  auto got = readPeers(path);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, c.want);
}

// A Peers member of any type other than array, or null, reads as no peers; non-strings and blank
// strings are skipped, where blank includes the no-break space and the ideographic space; the name
// is matched with case; and of two Peers members the last counts.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadPeersTest,
    ::testing::Values(
        ReadCase{"NoPeersMember", R"({"Listen":[]})", {}},
        ReadCase{"PeersNotAnArray", R"({"Peers":"tcp://h:1"})", {}},
        ReadCase{"PeersNull", R"({"Peers":null})", {}},
        ReadCase{"OnlyNonBlankStringsTakenAsStored", R"({"Peers":[1,null,"","  "," tcp://h:1 ",{},[],true]})",
                 {" tcp://h:1 "}},
        ReadCase{"DuplicatesAndOrderKept", R"({"Peers":["tcp://b:1","tcp://a:1","tcp://b:1"]})",
                 {"tcp://b:1", "tcp://a:1", "tcp://b:1"}},
        ReadCase{"NameIsCaseSensitive", R"({"peers":["tcp://h:1"]})", {}},
        ReadCase{"LastPeersWins", R"({"Peers":["tcp://a:1"],"Peers":["tcp://b:1"]})", {"tcp://b:1"}},
        ReadCase{"UnicodeBlankSkipped", "{\"Peers\":[\"\xC2\xA0\xE3\x80\x80\"]}", {}},
        ReadCase{"NullFile", "null", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ normalizePeers

struct NormalizeCase {
  const char* name;
  Strings input;
  // nullopt means the call must fail with exactly wantError.
  std::optional<Strings> want;  // nullopt: fails with wantError
  std::string wantError = {};
};
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

class NormalizePeersTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizePeersTest, Cleans) {
  const auto& c = GetParam();
  auto got = normalizePeers(c.input);
  if (c.want) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, *c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.wantError);
  }
}

// Trimming removes Unicode spaces, but the inner check looks only for space, tab, line feed and
// carriage return, so a no-break space, vertical tab or form feed inside an entry passes. The
// error quotes the entry with \t, \n, \r and \" escaped and non-ASCII text kept. The first bad
// entry stops the check, and repeats are dropped after trimming, with the first position kept.
INSTANTIATE_TEST_SUITE_P(
    Lists, NormalizePeersTest,
    ::testing::Values(
        NormalizeCase{"TrimDedupeKeepFirstPlace",
                      {" tcp://a:1 ", "tcp://a:1", "", "tls://b:2"},
                      Strings{"tcp://a:1", "tls://b:2"}},
        NormalizeCase{"UnicodeSpaceTrimmed", {"\xC2\xA0tcp://a:1\xE2\x80\x83\n"}, Strings{"tcp://a:1"}},
        NormalizeCase{"OnlyBlanks", {"", "   "}, std::nullopt, "at least one peer is required"},
        NormalizeCase{"Empty", {}, std::nullopt, "at least one peer is required"},
        NormalizeCase{"InnerSpace", {"tcp://a:1", "tcp://b: 2"}, std::nullopt,
                      "peer \"tcp://b: 2\" must not contain whitespace"},
        NormalizeCase{"InnerTabQuoted", {"tcp://a\t:1"}, std::nullopt,
                      "peer \"tcp://a\\t:1\" must not contain whitespace"},
        NormalizeCase{"InnerLineFeedQuoted", {"tcp://a\n:1"}, std::nullopt,
                      "peer \"tcp://a\\n:1\" must not contain whitespace"},
        NormalizeCase{"InnerCarriageReturnQuoted", {"tcp://a\r:1"}, std::nullopt,
                      "peer \"tcp://a\\r:1\" must not contain whitespace"},
        NormalizeCase{"QuoteKeepsCJKAndEscapesQuotes", {"tcp://节点 \"x\":1"}, std::nullopt,
                      "peer \"tcp://节点 \\\"x\\\":1\" must not contain whitespace"},
        // Checked before the duplicate test: a repeat with a space still fails.
        NormalizeCase{"RepeatedWithSpaceStillFails", {"tcp://a :1", "tcp://a :1"}, std::nullopt,
                      "peer \"tcp://a :1\" must not contain whitespace"},
        NormalizeCase{"StopsAtFirstBadEntry", {"tcp://a :1", "tcp://b :1"}, std::nullopt,
                      "peer \"tcp://a :1\" must not contain whitespace"},
        NormalizeCase{"NoBreakSpaceInsidePasses", {"tcp://a\xC2\xA0" "b:1"}, Strings{"tcp://a\xC2\xA0" "b:1"}},
        NormalizeCase{"VerticalTabAndFormFeedInsidePass", {"tcp://a\vb\fc:1"}, Strings{"tcp://a\vb\fc:1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mp::peers
