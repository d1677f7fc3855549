#pragma once
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mp::files {

// Error text of a failed system call on a path: "open /x: no such file or
// directory"; ENOENT gives the NotFound kind.
Error pathError(std::string_view op, std::string_view path, int err);

// Whole file; a missing file fails with kind NotFound.
Result<std::string> readFile(const std::string& path);

// Creates the directory chain with `mode` (existing directories untouched).
Status makeDirs(const std::string& dir, unsigned mode);

// State-file replacement: directory chain 0700, PATH.tmp written with 0600,
// renamed over PATH. Readers see the old or the new content, never a mix.
Status writeFileAtomic(const std::string& path, std::string_view data);

}  // namespace mp::files
