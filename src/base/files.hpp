#pragma once
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mp::files {

// Error text of a failed system call on a path: "open /x: no such file or
// directory"; ENOENT gives the NotFound kind.
Error pathError(std::string_view op, std::string_view path, int err);

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Whole file, at most `limit` bytes. Symbolic links are followed, but what
// they lead to must be a regular file: a FIFO, device or directory fails
// with "open PATH: not a regular file" without a byte read, and the open
// never waits (a FIFO without a writer would otherwise hold the caller
// forever). A longer file fails with "read PATH: larger than 16 MiB" (the
// limit) and is not read past it. A missing file fails with kind NotFound.
Result<std::string> readFile(const std::string& path, size_t limit = kNoLimit);

// Creates the directory chain with `mode` (existing directories untouched).
Status makeDirs(const std::string& dir, unsigned mode);

// State-file replacement. A symbolic link at `path` is followed to the file
// it names, and that file is replaced, so an operator's link stays a link.
// The new content goes to a temporary file created exclusively beside the
// target under a fresh name, never through a link planted there; it takes
// the existing file's mode and owner (0600 for a new file, in a directory
// chain created 0700), is flushed to disk, renamed over the target, and the
// directory is flushed after it. Readers, and the disk after a power cut,
// hold the old or the new content, never a mix or an empty file. On failure
// the temporary file is removed and the target is as it was.
Status writeFileAtomic(const std::string& path, std::string_view data);

}  // namespace mp::files
