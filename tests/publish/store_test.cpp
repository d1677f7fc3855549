/*
 * Tests the rules file store against a file in a fresh temporary directory: opening missing, blank
 * and malformed files; the exact layout and permissions of what it writes; how IDs and timestamps
 * are assigned on save; list order; removal; and that a failed write leaves both memory and disk
 * as they were. The fixture's seed writes the file directly, without going through Store, and
 * open() records any failure through EXPECT before returning null.
 */
#include "publish/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mp::publish {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result, so every text passed in must be a valid RFC 3339 time.
Time at(const char* text) { return *parseRFC3339(text); }

// CreatedAt and UpdatedAt are set to the same instant, as the store does for new rules.
Rule rule(std::string id, std::string name, int64_t port, const char* created) {
  Rule r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.ListenPort = port;
  r.TargetHost = "192.168.1.10";
  r.TargetPort = 80;
  r.CreatedAt = at(created);
  r.UpdatedAt = at(created);
  return r;
}

std::string read(const std::string& path) { return *files::readFile(path); }

struct StoreTest : ::testing::Test {
  test::TempDir tmp;
  // Points into a data subdirectory that does not exist yet, so tests can see when the store
  // creates it.
  std::string path = tmp.path() + "/data/rules.json";

  std::unique_ptr<Store> open() {
    auto s = Store::open(path);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }
  void seed(const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // writeFileAtomic returns an optional error, so ASSERT_FALSE means the write succeeded.
    ASSERT_FALSE(files::writeFileAtomic(path, text));
  }
};

TEST_F(StoreTest, MissingFileOpensEmptyAndCreatesNothing) {
  auto s = open();
  EXPECT_TRUE(s->list().empty());
  // Opening alone must create neither the file nor its directory.
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
}

TEST_F(StoreTest, BlankArrayOrNullOpensEmpty) {
  // Empty text, whitespace only, an empty array and null all open as an empty list.
  for (const char* text : {"", " \n\t ", "[]", "null", " [ ] \n"}) {
    seed(text);
    auto s = open();
    ASSERT_TRUE(s) << text;
    EXPECT_TRUE(s->list().empty()) << text;
  }
}

TEST_F(StoreTest, BadFileFailsWithDecodePrefix) {
  // Each text is either not an array of rule objects, has a member of the wrong JSON type, or has
  // text after the array. All are decode errors.
  for (const char* text : {"{", "{}", "\"rules\"", "[{\"listen_port\": \"80\"}]", "[1]", "[] x", "[{\"id\": 5}]"}) {
    seed(text);
    auto s = Store::open(path);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message.rfind("decode rules: ", 0), 0u) << text << " -> " << s.error().message;
  }
}

TEST_F(StoreTest, UnreadableFileFailsWithTheReadError) {
  fs::create_directories(path);  // a directory where the file should be
  auto s = Store::open(path);
  ASSERT_FALSE(s);
  // A read failure is reported as it is: it has no decode prefix and is not taken for a missing
  // file, which would open an empty store.
  EXPECT_EQ(s.error().message.rfind("decode rules: ", 0), std::string::npos);
  EXPECT_FALSE(s.error().notFound());
}

TEST_F(StoreTest, ReadingIgnoresUnknownMembersAndLetterCase) {
  // Member names match in any letter case, and unknown members are read past without error.
  seed(R"([{"ID": "rule-1", "NAME": "web", "Listen_Port": 8080, "target_host": "nas", "target_port": 80,
           "enabled": true, "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z",
           "comment": "hand edited", "running": true}])");
  auto list = open()->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "rule-1");
  EXPECT_EQ(list[0].Name, "web");
  EXPECT_EQ(list[0].ListenPort, 8080);
  EXPECT_TRUE(list[0].Enabled);
}

// The file is rewritten from memory on every change, in this exact layout.
TEST_F(StoreTest, FileLayoutByteForByte) {
  Rule a = rule("rule-1", "web <&>", 8080, "2025-01-01T00:00:00.5Z");
  a.Enabled = true;
  Rule b = rule("rule-2", "ssh", 2222, "2024-06-01T08:30:00+08:00");
  b.TargetHost = "fd00::7";
  Rule c = rule("rule-3", "gone", 9000, "2025-02-01T00:00:00Z");
  seed(encodeRules({a, b, c}));
  auto s = open();
  // remove returns an optional error, so ASSERT_FALSE means it succeeded.
  ASSERT_FALSE(s->remove("rule-3"));
  EXPECT_EQ(read(path),
            "[\n"
            "  {\n"
            "    \"id\": \"rule-1\",\n"
            "    \"name\": \"web \\u003c\\u0026\\u003e\",\n"
            "    \"listen_port\": 8080,\n"
            "    \"target_host\": \"192.168.1.10\",\n"
            "    \"target_port\": 80,\n"
            "    \"enabled\": true,\n"
            "    \"created_at\": \"2025-01-01T00:00:00.5Z\",\n"
            "    \"updated_at\": \"2025-01-01T00:00:00.5Z\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"rule-2\",\n"
            "    \"name\": \"ssh\",\n"
            "    \"listen_port\": 2222,\n"
            "    \"target_host\": \"fd00::7\",\n"
            "    \"target_port\": 80,\n"
            "    \"enabled\": false,\n"
            "    \"created_at\": \"2024-06-01T08:30:00+08:00\",\n"
            "    \"updated_at\": \"2024-06-01T08:30:00+08:00\"\n"
            "  }\n"
            "]");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The rewritten file is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, FirstSaveCreatesPrivateDirectoryAndLastDeleteLeavesEmptyArray) {
  auto s = open();
  auto saved = s->save(rule("", "web", 8080, "2025-01-01T00:00:00Z"));
  ASSERT_TRUE(saved);
  struct stat st;
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  // The directory is created owner-only (0700). Its single entry shows that no temporary file was
  // left behind.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::listDir(fs::path(path).parent_path()), std::vector<std::string>{"rules.json"});
  ASSERT_FALSE(s->remove(saved->ID));
  // Removing the last rule writes an empty JSON array, not an empty file.
  EXPECT_EQ(read(path), "[]");
}

TEST_F(StoreTest, NewRulesGetDistinctIdsAndGoToTheEnd) {
  auto s = open();
  auto first = s->save(rule("", "one", 1001, "2030-01-01T00:00:00Z"));
  auto second = s->save(rule("", "two", 1002, "2030-01-01T00:00:00Z"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->ID, second->ID);
  for (const Rule* r : {&*first, &*second}) {
    ASSERT_EQ(r->ID.rfind("rule-", 0), 0u);
    // 5 characters of "rule-" plus the nanosecond timestamp, which has 19 digits for present-day
    // times, e.g. about 1.7e18 in 2025.
    EXPECT_EQ(r->ID.size(), 5u + 19u);
    EXPECT_EQ(r->ID, "rule-" + std::to_string(r->CreatedAt.unixNano()));
    EXPECT_EQ(r->CreatedAt, r->UpdatedAt);
    EXPECT_EQ(r->CreatedAt.offsetSec, 0);
  }
  // The caller's created_at gives way to the save time for a new rule.
  EXPECT_LT(first->CreatedAt.unixSec, at("2030-01-01T00:00:00Z").unixSec);
  // A fresh store reads the file back, showing that new rules are appended in save order.
  auto reopened = open()->list();
  ASSERT_EQ(reopened.size(), 2u);
  EXPECT_EQ(reopened[0].Name, "one");
  EXPECT_EQ(reopened[1].Name, "two");
}

TEST_F(StoreTest, ReplacingKeepsPlaceAndCreatedAt) {
  seed(encodeRules({rule("rule-1", "one", 1001, "2025-01-01T00:00:00Z"),
                    rule("rule-2", "two", 1002, "2025-01-02T00:00:00Z"),
                    rule("rule-3", "three", 1003, "2025-01-03T00:00:00Z")}));
  auto s = open();
  // The caller's 1999 CreatedAt is ignored because rule-2 already exists.
  Rule changed = rule("rule-2", "TWO", 2002, "1999-01-01T00:00:00Z");
  auto saved = s->save(changed);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->CreatedAt, at("2025-01-02T00:00:00Z"));
  // UpdatedAt moves to the save time, after the stored creation time.
  EXPECT_TRUE(at("2025-01-02T00:00:00Z").before(saved->UpdatedAt));
  // The raw file is checked so that the rule's position, index 1 of 3, is seen as well as its
  // contents.
  auto onDisk = *json::parseWhole(read(path));
  ASSERT_EQ(onDisk.items.size(), 3u);
  EXPECT_EQ(onDisk.items[1].find("name")->text, "TWO");
  EXPECT_EQ(onDisk.items[1].find("created_at")->text, "2025-01-02T00:00:00Z");
}

TEST_F(StoreTest, UnknownIdIsAppendedWithCallersCreatedAt) {
  auto s = open();
  // An ID the store does not hold is kept as given, and so is its CreatedAt.
  auto saved = s->save(rule("rule-42", "imported", 1001, "2020-05-05T05:05:05Z"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ID, "rule-42");
  EXPECT_EQ(saved->CreatedAt, at("2020-05-05T05:05:05Z"));
}

TEST_F(StoreTest, ListSortsByCreatedAtWhateverTheFileOrder) {
  seed(encodeRules({rule("rule-c", "c", 1003, "2025-03-01T00:00:00Z"),
                    rule("rule-a", "a", 1001, "2025-01-01T00:00:00+05:00"),
                    rule("rule-b", "b", 1002, "2025-01-01T00:00:00Z")}));
  auto s = open();
  auto list = s->list();
  ASSERT_EQ(list.size(), 3u);
  // Sorting compares instants with their offsets applied.
  EXPECT_EQ(list[0].ID, "rule-a");  // 2024-12-31T19:00Z
  EXPECT_EQ(list[1].ID, "rule-b");
  EXPECT_EQ(list[2].ID, "rule-c");
  // A copy: changing it leaves the store alone.
  list[0].Name = "changed";
  EXPECT_EQ(s->list()[0].Name, "a");
}

TEST_F(StoreTest, DeletingAnUnknownIdChangesNothing) {
  seed(encodeRules({rule("rule-1", "one", 1001, "2025-01-01T00:00:00Z")}));
  std::string before = read(path);
  auto s = open();
  // An unknown ID reports the not-found text and leaves the file byte for byte as it was.
  auto err = s->remove("rule-9");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "file does not exist");
  EXPECT_EQ(read(path), before);
}

// The list never shows what the file does not hold: a restart would lose it.
TEST_F(StoreTest, FailedWriteIsReportedAndChangesNothing) {
  seed(encodeRules({rule("rule-1", "one", 1001, "2025-01-01T00:00:00Z")}));
  std::string before = read(path);
  auto s = open();
  {
    test::FullDisk full;  // the temporary file cannot be written
    auto saved = s->save(rule("", "two", 1002, "2025-01-01T00:00:00Z"));
    ASSERT_FALSE(saved);
    // The error ends with the text of the file-size error raised while writing the temporary file.
    EXPECT_TRUE(saved.error().message.ends_with(": file too large")) << saved.error().message;
    auto renamed = rule("rule-1", "renamed", 1001, "2025-01-01T00:00:00Z");
    // Replacing an existing rule fails the same way.
    ASSERT_FALSE(s->save(renamed));
    auto removed = s->remove("rule-1");
    ASSERT_TRUE(removed);
    // The removal failure is not NotFound, which keeps it apart from removing an unknown ID.
    EXPECT_NE(removed->kind, ErrorKind::NotFound);
  }
  // After all three failures, both the file and the list still show the one original rule.
  EXPECT_EQ(read(path), before);
  auto list = s->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "rule-1");
  EXPECT_EQ(list[0].Name, "one");

  // Once the disk has room again, the same save succeeds, and a reopened store sees both rules, so
  // the failed attempts left nothing in the way.
  ASSERT_TRUE(s->save(rule("", "two", 1002, "2025-01-01T00:00:00Z")));
  EXPECT_EQ(open()->list().size(), 2u);
}

}  // namespace
}  // namespace mp::publish
