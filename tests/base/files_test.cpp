#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace mp::files {
namespace {

TEST(Files, AtomicWriteCreatesPrivateChainAndReplaces) {
  test::TempDir tmp;
  std::string path = tmp.path() + "/a/b/state.json";
  ASSERT_FALSE(writeFileAtomic(path, "one"));
  ASSERT_FALSE(writeFileAtomic(path, "two"));
  EXPECT_EQ(*readFile(path), "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((tmp.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(Files, MissingFileIsToldApart) {
  test::TempDir tmp;
  auto r = readFile(tmp.path() + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().notFound());
  EXPECT_EQ(r.error().message, "open " + tmp.path() + "/nope: no such file or directory");
  auto dir = readFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().notFound());
}

TEST(Files, FailedWriteLeavesTheOldFileWhole) {
  test::TempDir tmp;
  std::string path = tmp.path() + "/state.json";
  ASSERT_FALSE(writeFileAtomic(path, "old"));
  // A directory in the temporary file's place makes the write fail.
  std::filesystem::create_directory(path + ".tmp");
  auto err = writeFileAtomic(path, "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(*readFile(path), "old");
}

}  // namespace
}  // namespace mp::files
