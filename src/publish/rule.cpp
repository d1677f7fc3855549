/*
 * Checks and normalizes rules and rule ids for the rule API. validateRule runs its checks in a
 * fixed order and returns the first failing message, or nothing when all pass. normalizeRule drops
 * values that equal their defaults, so one rule has one JSON form. validateRuleID checks the id
 * twice: first byte by byte for ASCII separators and controls, then character by character as
 * UTF-8 for Unicode white space and C1 controls.
 */
#include "publish/rule.hpp"

#include "base/text.hpp"
#include "publish/allow_list.hpp"
#include "publish/loopback_guard.hpp"

namespace mp::publish {

namespace {
bool validPort(int64_t p) { return p >= 1 && p <= 65535; }
}  // namespace

// The order decides the message: a rule with an empty name and listen port 0 gets only "name is
// required". The loopback check runs after the host is known to be non-blank, and the UDP idle
// bounds are checked only once the rule is known to be UDP.
Status validateRule(const Rule& r) {
  if (text::trimSpace(r.Name).empty()) return Error("name is required");
  if (!validPort(r.ListenPort)) return Error("listen_port must be between 1 and 65535");
  if (text::trimSpace(r.TargetHost).empty()) return Error("target_host is required");
  if (!validPort(r.TargetPort)) return Error("target_port must be between 1 and 65535");
  if (namesLoopback(r.TargetHost)) return Error(std::string(kLoopbackBlocked));
  if (auto allow = AllowList::compile(r.Allow); !allow) return allow.error();
  if (r.Protocol && *r.Protocol != "tcp" && *r.Protocol != "udp")
    return Error("protocol must be \"tcp\" or \"udp\"");
  if (r.UDPIdleSeconds) {
    if (!r.isUDP()) return Error("udp_idle_seconds applies to udp rules only");
    if (*r.UDPIdleSeconds < kMinUDPIdleSeconds || *r.UDPIdleSeconds > kMaxUDPIdleSeconds)
      return Error("udp_idle_seconds must be between 5 and 3600");
  }
  return std::nullopt;
}

void normalizeRule(Rule& r) {
  if (r.Protocol && *r.Protocol == "tcp") r.Protocol.reset();
  // The idle time is dropped only on a UDP rule, so a TCP rule that names udp_idle_seconds keeps
  // the field and validateRule still rejects it.
  if (r.UDPIdleSeconds && *r.UDPIdleSeconds == kDefaultUDPIdleSeconds && r.isUDP()) r.UDPIdleSeconds.reset();
}

Status validateRuleID(std::string_view id) {
  // The id names the rule in paths (/api/rules/{id}) and in log lines: it
  // must fit in one path segment and one line.
  if (id.size() > kMaxRuleIDBytes) return Error("id must not be longer than 128 bytes");
  for (unsigned char c : id)
    if (c == '/' || c == '?' || c == '#' || c == '%' || c == ' ' || c < 0x20 || c == 0x7f)
      return Error("id must not contain \"/\", \"?\", \"#\", \"%\", white space or control characters");
  for (size_t i = 0; i < id.size();) {
    // Unicode white space and C1 controls in UTF-8 count as well.
    auto [rune, width] = text::decodeRune(id, i);
    if (text::isSpaceRune(rune) || (rune >= 0x80 && rune <= 0x9f))
      return Error("id must not contain \"/\", \"?\", \"#\", \"%\", white space or control characters");
    // A width of 0 moves on by one byte, so the loop always advances and ends.
    i += width > 0 ? width : 1;
  }
  return std::nullopt;
}

}  // namespace mp::publish
