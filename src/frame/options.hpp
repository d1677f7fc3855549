#pragma once
#include <string>
#include <vector>

namespace mp::frame {

struct Options {
  std::string listen;
  std::string dataDir;
  std::string runDir;
  std::string yggdrasilDataDir;
  std::string yggdrasilScript;
  std::string publicPeersURL;
  std::string allowedHosts;
  bool healthcheck = false;
  bool logConnections = false;
};

// The value of an environment variable, or `fallback` when unset or empty.
std::string env(const char* name, const std::string& fallback);

struct ParseOutcome {
  Options options;
  // -1: go on; otherwise end the process with this status (help: 0, bad option: 2).
  int exitStatus = -1;
};

// Options with one or two dashes, "=value" or the next argument, bare
// booleans; parsing stops at the first non-option or after "--". Messages
// and the usage text go to standard error.
ParseOutcome parseOptions(const std::vector<std::string>& args);
std::string usageText(const Options& defaults);

}  // namespace mp::frame
