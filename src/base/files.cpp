#include "base/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error_text.hpp"
#include "base/text.hpp"

namespace mp::files {

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errorText(err),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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
  if (auto err = makeDirs(text::dirName(path), 0700)) return err;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return pathError("write", tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return pathError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    return Error("rename " + tmp + " " + path + ": " + errorText(e));
  }
  return std::nullopt;
}

}  // namespace mp::files
