/*
 * Turns rule statuses into metric samples. RuleMetrics::of copies the counted fields out of one
 * RuleStatus, and writeRuleMetrics walks a fixed table of figures: for each figure it opens one
 * family in the exposition and adds one sample per rule. The output is grouped by figure, not by
 * rule.
 */
#include "publish/rule_metrics.hpp"

namespace mp::publish {

RuleMetrics RuleMetrics::of(const RuleStatus& s) {
  RuleMetrics m;
  m.ID = s.ID;
  m.Name = s.Name;
  m.Protocol = std::string(s.protocolName());
  m.Running = s.Running;
  // Connections counts TCP connections or UDP sessions begun, so Accepted means sessions for a UDP
  // rule.
  m.Accepted = s.Connections;
  m.BytesIn = s.BytesIn;
  m.BytesOut = s.BytesOut;
  m.Live = s.Live;
  m.Refused = s.Refused;
  m.DialFailures = s.DialFailures;
  m.Evicted = s.Evicted;
  return m;
}

void writeRuleMetrics(const std::vector<RuleMetrics>& rules, metrics::Exposition& out) {
  using metrics::Type;
  struct Figure {
    const char* name;
    Type type;
    const char* help;
    int64_t (*value)(const RuleMetrics&);
  };
  // Built once and shared by every call. The lambdas capture nothing, so each converts to the
  // plain function pointer in Figure. Running becomes 1 or 0 because a sample carries an integer.
  static const Figure figures[] = {
      {"meshporter_rule_running", Type::Gauge, "Whether the rule is forwarding (1) or not (0).",
       [](const RuleMetrics& m) -> int64_t { return m.Running ? 1 : 0; }},
      {"meshporter_rule_connections_total", Type::Counter, "Connections the rule accepted.",
       [](const RuleMetrics& m) { return m.Accepted; }},
      {"meshporter_rule_live_connections", Type::Gauge, "Connections of the rule open now.",
       [](const RuleMetrics& m) { return m.Live; }},
      {"meshporter_rule_bytes_in_total", Type::Counter, "Bytes forwarded from clients to the target.",
       [](const RuleMetrics& m) { return m.BytesIn; }},
      {"meshporter_rule_bytes_out_total", Type::Counter, "Bytes forwarded from the target to clients.",
       [](const RuleMetrics& m) { return m.BytesOut; }},
      {"meshporter_rule_refused_connections_total", Type::Counter, "Connections the rule's allow list refused.",
       [](const RuleMetrics& m) { return m.Refused; }},
      {"meshporter_rule_dial_failures_total", Type::Counter, "Connections whose target could not be dialed.",
       [](const RuleMetrics& m) { return m.DialFailures; }},
      {"meshporter_rule_evicted_sessions_total", Type::Counter,
       "UDP sessions ended early to make room for a new client under the rule's session bound.",
       [](const RuleMetrics& m) { return m.Evicted; }},
  };
  for (const Figure& f : figures) {
    auto& family = out.family(f.name, f.type, f.help);
    // Every family gets the same three labels in the same order. For example, two rules give eight
    // families of two samples each.
    for (const RuleMetrics& m : rules) family.add({{"rule", m.ID}, {"name", m.Name}, {"protocol", m.Protocol}}, f.value(m));
  }
}

}  // namespace mp::publish
