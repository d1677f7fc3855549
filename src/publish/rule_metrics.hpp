#pragma once
// A rule's figures as a monitor scrapes them.
#include <cstdint>
#include <string>
#include <vector>

#include "base/metrics.hpp"
#include "publish/rule.hpp"

namespace mp::publish {

// The counters count since the rule's forwarder started: stopping,
// restarting or updating a rule starts them again from zero, which a
// monitor reads as a counter reset.
struct RuleMetrics {
  std::string ID;
  std::string Name;
  std::string Protocol = "tcp";
  bool Running = false;
  int64_t Accepted = 0;     // connections accepted
  int64_t Live = 0;         // connections open now
  int64_t BytesIn = 0;      // client to target
  int64_t BytesOut = 0;     // target to client
  int64_t Refused = 0;      // connections the allow list turned away
  int64_t DialFailures = 0; // connections whose target could not be dialed
  int64_t Evicted = 0;      // UDP sessions ended to make room under the bound

  // What the status carries; the rest reads zero until the status has it.
  static RuleMetrics of(const RuleStatus& s);
};

// One family per figure, one sample per rule, labelled with its id, name and
// protocol (a UDP rule's connections are its sessions).
void writeRuleMetrics(const std::vector<RuleMetrics>& rules, metrics::Exposition& out);

}  // namespace mp::publish
