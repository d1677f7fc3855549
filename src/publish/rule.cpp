#include "publish/rule.hpp"

#include "base/text.hpp"
#include "publish/loopback_guard.hpp"

namespace mp::publish {

namespace {
bool validPort(int64_t p) { return p >= 1 && p <= 65535; }
}  // namespace

Status validateRule(const Rule& r) {
  if (text::trimSpace(r.Name).empty()) return Error("name is required");
  if (!validPort(r.ListenPort)) return Error("listen_port must be between 1 and 65535");
  if (text::trimSpace(r.TargetHost).empty()) return Error("target_host is required");
  if (!validPort(r.TargetPort)) return Error("target_port must be between 1 and 65535");
  if (namesLoopback(r.TargetHost)) return Error(std::string(kLoopbackBlocked));
  return std::nullopt;
}

}  // namespace mp::publish
