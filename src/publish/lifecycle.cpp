/*
 * Creates and stops a publish manager, and raises the process's open-file soft limit to its hard
 * limit, returning the failing call's error text.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "publish/publish.hpp"

namespace mp::publish {

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

void StopAll(Manager& m) { m.StopAll(); }

Status raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error(std::string("getrlimit: ") + std::strerror(errno));
  // A soft limit already at the hard one needs no setrlimit call and counts as success.
  if (lim.rlim_cur >= lim.rlim_max) return std::nullopt;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error(std::string("setrlimit: ") + std::strerror(errno));
  return std::nullopt;
}

}  // namespace mp::publish
