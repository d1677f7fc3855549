#include "base/files.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

// The order in which the file, the rename and the directory reach the disk
// is only visible at the system calls: these two stand in for the C
// library's while a test records, and pass every call on.
namespace {
bool recording = false;
std::vector<std::string> calls;

std::string fdPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::error_code ec;
  auto p = fs::read_symlink(link, ec);
  return ec ? "?" : p.string();
}
}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (recording) calls.push_back("fsync " + fdPath(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  if (recording) calls.push_back(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace mp::files {
namespace {

using test::listDir;
using test::readAll;
using test::writeAll;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Files, AtomicWriteCreatesPrivateChainAndReplaces) {
  test::TempDir tmp;
  std::string path = tmp.path() + "/a/b/state.json";
  ASSERT_FALSE(writeFileAtomic(path, "one"));
  ASSERT_FALSE(writeFileAtomic(path, "two"));
  EXPECT_EQ(*readFile(path), "two");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(listDir(tmp.path() + "/a/b"), std::vector<std::string>{"state.json"});
}

TEST(Files, MissingFileIsToldApart) {
  test::TempDir tmp;
  auto r = readFile(tmp.path() + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().notFound());
  EXPECT_EQ(r.error().message, "open " + tmp.path() + "/nope: no such file or directory");
}

// Whatever stands at the path, the read answers at once: a FIFO without a
// writer, a device that never ends, a directory, a file past the limit.
TEST(Files, ReadRefusesWhatIsNotARegularFileAndWhatIsTooLong) {
  test::TempDir tmp;
  std::string fifo = tmp.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string dir = tmp.path() + "/dir";
  fs::create_directory(dir);
  std::string big = tmp.path() + "/big";
  writeAll(big, std::string(4097, 'x'));
  std::string exact = tmp.path() + "/exact";
  writeAll(exact, std::string(4096, 'x'));
  std::string toFifo = tmp.path() + "/to-fifo";
  fs::create_symlink(fifo, toFifo);
  std::string toExact = tmp.path() + "/to-exact";
  fs::create_symlink("exact", toExact);

  struct Case {
    std::string path;
    size_t limit;
    std::string error;  // "" for a read that succeeds
  };
  const Case cases[] = {
      {fifo, kNoLimit, "open " + fifo + ": not a regular file"},
      {toFifo, kNoLimit, "open " + toFifo + ": not a regular file"},
      {"/dev/null", kNoLimit, "open /dev/null: not a regular file"},
      {dir, kNoLimit, "open " + dir + ": not a regular file"},
      {big, 4096, "read " + big + ": larger than 4 KiB"},
      {big, 16 << 20, ""},
      {exact, 4096, ""},
      {toExact, 4096, ""},
  };
  for (const auto& c : cases) {
    auto [inTime, r] = test::promptly([&] { return readFile(c.path, c.limit); }, {fifo});
    EXPECT_TRUE(inTime);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message;
      EXPECT_EQ(r->size(), fs::file_size(c.path)) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_FALSE(r.error().notFound());
    }
  }
}

// A full disk: the write fails, the old content stays, nothing is left over.
TEST(Files, FailedWriteLeavesTheOldFileWhole) {
  test::TempDir tmp;
  std::string path = tmp.path() + "/state.json";
  ASSERT_FALSE(writeFileAtomic(path, "old"));
  Status err;
  {
    test::FullDisk full;
    err = writeFileAtomic(path, "new");
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message.starts_with("write " + path + ".tmp-")) << err->message;
  EXPECT_TRUE(err->message.ends_with(": file too large")) << err->message;
  EXPECT_EQ(readAll(path), "old");
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"state.json"});
}

// Someone who can write the directory plants a link where a temporary file
// might go; the write must not follow it anywhere.
TEST(Files, PlantedLinksAtTemporaryNamesAreNotFollowed) {
  test::TempDir tmp;
  std::string path = tmp.path() + "/conf/state.json";
  std::string victim = tmp.path() + "/elsewhere/victim";
  writeAll(path, "old");
  writeAll(victim, "precious");
  fs::create_symlink(victim, path + ".tmp");
  ASSERT_FALSE(writeFileAtomic(path, "new"));
  EXPECT_EQ(readAll(path), "new");
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(path + ".tmp"));
}

// The operator's link stays a link and its target gets the content; the
// target keeps its mode, and the temporary file sits beside the target.
TEST(Files, WriteGoesThroughSymbolicLinksAndKeepsTheFilesShape) {
  struct Case {
    std::string name;
    std::string link;    // what the link at the path holds ("" : no link)
    bool targetExists;
    mode_t mode;         // of the existing target
    mode_t want;
  };
  const Case cases[] = {
      {"plain 0644", "", true, 0644, 0644},
      {"plain 0640", "", true, 0640, 0640},
      {"absolute link", "ABS", true, 0644, 0644},
      {"relative link", "../real/node.conf", true, 0604, 0604},
      {"link to a link", "chain", true, 0644, 0644},
      {"dangling link", "../real/node.conf", false, 0, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    std::string path = tmp.path() + "/etc/node.conf";
    std::string target = c.link.empty() ? path : tmp.path() + "/real/node.conf";
    fs::create_directories(tmp.path() + "/etc");
    fs::create_directories(tmp.path() + "/real");
    if (c.targetExists) {
      writeAll(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    }
    if (c.link == "ABS") {
      fs::create_symlink(target, path);
    } else if (c.link == "chain") {
      fs::create_symlink(target, tmp.path() + "/etc/middle");
      fs::create_symlink("middle", path);
    } else if (!c.link.empty()) {
      fs::create_symlink(c.link, path);
    }
    ASSERT_FALSE(writeFileAtomic(path, "new"));
    EXPECT_EQ(readAll(path), "new");
    EXPECT_EQ(readAll(target), "new");
    EXPECT_EQ(fs::is_symlink(path), !c.link.empty());
    EXPECT_EQ(modeOf(target), c.want);
    EXPECT_EQ(listDir(tmp.path() + "/real"),
              c.link.empty() ? std::vector<std::string>{} : std::vector<std::string>{"node.conf"});
  }
}

TEST(Files, WriteKeepsTheFilesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  test::TempDir tmp;
  std::string path = tmp.path() + "/node.conf";
  writeAll(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  ASSERT_FALSE(writeFileAtomic(path, "new"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
}

// A power cut after the rename must find the new content on disk: the file
// is flushed before it is renamed, the directory after.
TEST(Files, WriteFlushesTheFileBeforeTheRenameAndTheDirectoryAfter) {
  test::TempDir tmp;
  std::string path = tmp.path() + "/state.json";
  writeAll(path, "old");
  calls.clear();
  recording = true;
  auto err = writeFileAtomic(path, "new");
  recording = false;
  ASSERT_FALSE(err);
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].starts_with("fsync " + path + ".tmp-")) << calls[0];
  std::string tmpName = calls[0].substr(6);
  EXPECT_EQ(calls[1], "rename " + tmpName + " " + path);
  EXPECT_EQ(calls[2], "fsync " + tmp.path());
}

}  // namespace
}  // namespace mp::files
