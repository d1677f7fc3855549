#pragma once
// The publishing rule every part of service publishing shares, the status the
// rule API answers with, and the one set of checks a rule passes before it is
// accepted or started.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace mp::publish {

struct Rule {
  std::string ID;
  std::string Name;
  int64_t ListenPort = 0;
  std::string TargetHost;  // host name or address literal, IPv6 without brackets
  int64_t TargetPort = 0;
  bool Enabled = false;
  // Who may connect: IPv6 addresses, prefixes and node keys (allow_list.hpp);
  // empty lets everyone in.
  std::vector<std::string> Allow;
  // "udp", or nothing for TCP: a TCP rule's JSON stays as it always was.
  std::optional<std::string> Protocol;
  // How long a UDP client's session outlives its last datagram; nothing for
  // the default (kDefaultUDPIdleSeconds).
  std::optional<int64_t> UDPIdleSeconds;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("id", &Rule::ID), json::field("name", &Rule::Name),
                           json::field("listen_port", &Rule::ListenPort),
                           json::field("target_host", &Rule::TargetHost),
                           json::field("target_port", &Rule::TargetPort),
                           json::field("enabled", &Rule::Enabled),
                           json::field("allow", &Rule::Allow, json::kOmitEmpty),
                           json::field("protocol", &Rule::Protocol, json::kOmitEmpty),
                           json::field("udp_idle_seconds", &Rule::UDPIdleSeconds, json::kOmitEmpty),
                           json::field("created_at", &Rule::CreatedAt),
                           json::field("updated_at", &Rule::UpdatedAt));
  }

  bool isUDP() const { return Protocol && *Protocol == "udp"; }
  std::string_view protocolName() const { return isUDP() ? "udp" : "tcp"; }
};

inline constexpr int64_t kDefaultUDPIdleSeconds = 60;
inline constexpr int64_t kMinUDPIdleSeconds = 5, kMaxUDPIdleSeconds = 3600;

// A rule as decoded from a request, in its stored form: the defaults given
// explicitly ("protocol": "tcp", "udp_idle_seconds": 60) are dropped, so the
// rule's JSON reads the same however they were spelled.
void normalizeRule(Rule& rule);

// A rule with its live forwarding state; the rule's members stay at the top
// level of the JSON object.
struct RuleStatus : Rule {
  bool Running = false;
  int64_t Connections = 0;
  int64_t BytesIn = 0;   // client to target
  int64_t BytesOut = 0;  // target to client
  std::string LastError;
  int64_t DialFailures = 0;  // dials that failed since the forwarder started
  int64_t Refused = 0;       // connections the allow list turned away since start
  int64_t Evicted = 0;       // UDP sessions ended early to make room for a new client
  int64_t Live = 0;          // connections open now (metrics only, not in the JSON)

  static constexpr auto jsonFields() {
    return std::tuple_cat(Rule::jsonFields(),
                          std::make_tuple(json::field("running", &RuleStatus::Running),
                                          json::field("connections", &RuleStatus::Connections),
                                          json::field("bytes_in", &RuleStatus::BytesIn),
                                          json::field("bytes_out", &RuleStatus::BytesOut),
                                          json::field("last_error", &RuleStatus::LastError, json::kOmitEmpty),
                                          json::field("dial_failures", &RuleStatus::DialFailures, json::kOmitEmpty),
                                          json::field("refused", &RuleStatus::Refused, json::kOmitEmpty),
                                          json::field("evicted", &RuleStatus::Evicted, json::kOmitEmpty)));
  }
};

// The refusal every loopback check gives, at validation and at dial time.
inline constexpr std::string_view kLoopbackBlocked = "loopback targets are blocked to protect the management API";

// The first failing check's message, or nothing when the rule is acceptable.
Status validateRule(const Rule& rule);

inline constexpr size_t kMaxRuleIDBytes = 128;
// An id given in a create request: at most 128 bytes, and none of "/", "?",
// "#", "%", white space or control characters.
Status validateRuleID(std::string_view id);

}  // namespace mp::publish
