#pragma once
// A stand-in yggdrasilctl first on PATH for as long as the object lives. It
// appends one line per run to DIR/calls, each argument in brackets, and then
// answers by the first line of DIR/rules whose shell pattern matches its
// arguments joined by spaces:
//   PATTERN|EXIT|OUTPUT      EXIT a status, or "hang" to sleep until killed
// No matching rule: no output, status 0. FAKE_CTL_SLEEP in the environment
// makes every run take that many seconds first.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mp::test {

class FakeCtl {
 public:
  FakeCtl() {
    script_ = dir_.path() + "/yggdrasilctl";
    writeAll(script_, R"(#!/bin/sh
d=$(dirname "$0")
line=""
for a in "$@"; do line="$line[$a]"; done
[ -n "$FAKE_CTL_SLEEP" ] && sleep "$FAKE_CTL_SLEEP"
printf '%s\n' "$line" >> "$d/calls"
[ -f "$d/rules" ] || exit 0
while IFS='|' read -r pat code out; do
  case "$*" in
    $pat)
      [ -n "$out" ] && printf '%s\n' "$out"
      [ "$code" = hang ] && exec sleep 60
      exit "$code" ;;
  esac
done < "$d/rules"
exit 0
)");
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeCtl() { ::setenv("PATH", oldPath_.c_str(), 1); }
  FakeCtl(const FakeCtl&) = delete;
  FakeCtl& operator=(const FakeCtl&) = delete;

  void rules(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    writeAll(dir_.path() + "/rules", text);
  }
  // One line per run: "[-endpoint=...][addPeer][uri=...]".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir_.path() + "/calls");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  void clearCalls() { std::filesystem::remove(dir_.path() + "/calls"); }
  // Hides the tool: PATH then names only an empty directory.
  void hide() { ::setenv("PATH", empty_.path().c_str(), 1); }

 private:
  TempDir dir_;
  TempDir empty_;
  std::string script_;
  std::string oldPath_;
};

}  // namespace mp::test
