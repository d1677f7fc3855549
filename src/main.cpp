/*
 * Entry point of the service binary: it parses the arguments, then either runs a one-shot health
 * check whose outcome becomes the process exit status, or hands the options to runService and
 * returns whatever it returns.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "frame/healthcheck.hpp"
#include "frame/options.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = mp::frame::parseOptions(args);
  // A non-negative exitStatus means parsing has already settled the outcome, so the program ends
  // with it before anything else runs.
  if (parsed.exitStatus >= 0) return parsed.exitStatus;
  if (parsed.options.healthcheck) {
    if (auto err = mp::frame::healthcheck()) {
      mp::logLine(err->message);
      return 1;
    }
    return 0;
  }
  return mp::runService(parsed.options);
}
