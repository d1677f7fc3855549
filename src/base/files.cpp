#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace mp::files {

namespace {

// "16 MiB", "4 KiB" or "100 bytes", for the size-limit message.
std::string sizeText(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

// Closes on every path out.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  // Close whose failure matters (a write-back error shows up here).
  int close() {
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

// The directory part of a path as the kernel resolves it: no lexical
// clean-up, since ".." after a symbolic link means the link target's parent.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a chain of symbolic links at `path` ends in (`path` itself when it
// is no link, or when nothing exists there yet).
Result<std::string> followLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return pathError("lstat", cur, errno);
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    char buf[4096];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0) return pathError("readlink", cur, errno);
    if (static_cast<size_t>(n) == sizeof buf) return pathError("readlink", cur, ENAMETOOLONG);
    std::string target(buf, static_cast<size_t>(n));
    cur = target.starts_with('/') ? target : parentOf(cur) + "/" + target;
  }
  return pathError("open", path, ELOOP);
}

// A fresh name beside `target`; unguessable, so nobody plants a link there
// ahead of time, and O_EXCL refuses one planted anyway.
std::string temporaryName(const std::string& target) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[12];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source at all: the clock and the pid still make the
      // name unlikely to collide; O_EXCL keeps it safe regardless.
      uint64_t mix = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                     static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      for (size_t i = got; i < sizeof raw; ++i, mix = mix * 6364136223846793005ull + 1442695040888963407ull)
        raw[i] = static_cast<unsigned char>(mix >> 56);
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string name = target + ".tmp-";
  for (unsigned char c : raw) name += kAlphabet[c % (sizeof kAlphabet - 1)];
  return name;
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", name, errno);
    }
    off += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errorText(err),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return pathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  if (limit != kNoLimit && static_cast<uint64_t>(st.st_size) > limit)
    return Error("read " + path + ": larger than " + sizeText(limit));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that grew since the stat.
    size_t want = sizeof buf;
    if (limit != kNoLimit) want = std::min(want, limit - out.size() + 1);
    ssize_t n = ::read(fd.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limit != kNoLimit && out.size() > limit) return Error("read " + path + ": larger than " + sizeText(limit));
  }
  return out;
}

Status makeDirs(const std::string& dir, unsigned mode) {
  std::string path = text::cleanPath(dir);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return pathError("mkdir", path, ENOTDIR);
  }
  if (path != "/" && path != ".") {
    std::string parent = text::dirName(path);
    if (parent != path)
      if (auto err = makeDirs(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  return std::nullopt;
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
  auto followed = followLinks(path);
  if (!followed) return followed.error();
  const std::string target = std::move(followed).value();
  const std::string dir = parentOf(target);
  if (auto err = makeDirs(dir, 0700)) return err;

  struct stat old;
  bool existing = ::stat(target.c_str(), &old) == 0;
  if (!existing && errno != ENOENT) return pathError("stat", target, errno);
  if (existing && !S_ISREG(old.st_mode)) return Error("open " + target + ": not a regular file");

  std::string tmp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    tmp = temporaryName(target);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && (errno != EEXIST || attempt == 99)) return pathError("open", tmp, errno);
  }
  FD fd(raw);
  auto fail = [&](Error err) -> Status {
    ::unlink(tmp.c_str());
    return err;
  };
  if (auto err = writeAll(fd.fd, data, tmp)) return fail(*err);
  if (existing) {
    // The replacement keeps the file's shape: an operator's 0644 config
    // owned by the node's user stays so. Owner first, since a change of
    // owner clears set-id bits.
    struct stat now;
    if (::fstat(fd.fd, &now) != 0) return fail(pathError("stat", tmp, errno));
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd.fd, old.st_uid, old.st_gid) != 0)
      return fail(pathError("chown", tmp, errno));
    if (::fchmod(fd.fd, old.st_mode & 07777) != 0) return fail(pathError("chmod", tmp, errno));
  }
  if (::fsync(fd.fd) != 0) return fail(pathError("sync", tmp, errno));
  if (fd.close() != 0) return fail(pathError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + tmp + " " + target + ": " + errorText(e));
  }
  // The rename itself reaches the disk only with its directory. It has
  // happened either way, so a failure here is told, not returned: the
  // caller must not believe the old content is still in place.
  // (EINVAL: a file system that has nothing to flush for directories.)
  FD d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if ((d.fd < 0 || ::fsync(d.fd) != 0) && errno != EINVAL) logLine(pathError("sync", dir, errno).message);
  return std::nullopt;
}

}  // namespace mp::files
