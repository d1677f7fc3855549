/*
 * Writes timestamped lines to standard error under one process-wide lock, and turns a captured
 * exception into such a line through the same writer.
 */
#include "base/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

namespace mp {

void logLine(std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += message;
  // A line feed is added only when the message lacks one, so a message that already ends in one
  // gets no blank line after it.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  size_t off = 0;
  // write may take only part of the line, so the loop resumes at the offset; an error or a
  // zero-byte write drops the rest.
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace mp

namespace mp {

void logException(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logLine(std::string(what) + ": " + ex.what());
  } catch (...) {
    logLine(std::string(what) + ": unknown failure");
  }
}

}  // namespace mp
