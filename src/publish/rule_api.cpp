/*
 * RuleApi's route handlers for the rule API. Each handler finds or decodes a rule, validates it,
 * then calls the store and the manager one step at a time, and answers with the rule's status as
 * JSON or with an error. create and update both end in saveAndStart: the forwarder is stopped
 * first, the rule is saved, and it is started again if it is enabled. start and stop save the
 * Enabled flag and change the forwarder, in opposite orders. testTarget runs its dial on one of
 * the manager's data-path loops and awaits the result there.
 */
#include "publish/publish.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "publish/decode_rule.hpp"
#include "publish/rule_metrics.hpp"
#include "publish/target_probe.hpp"

namespace mp::publish {

namespace asio = boost::asio;

namespace {

// The 404 text for update, start, stop and connections when the id is not stored; remove answers
// with the store's own error instead.
const char* const kNoSuchRule = "file does not exist";

struct TargetTestResult {
  double LatencyMS = 0;
  bool Reachable = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("latency_ms", &TargetTestResult::LatencyMS),
                           json::field("reachable", &TargetTestResult::Reachable));
  }
};

// A linear search over the stored rules; the match is returned as a copy, so the caller can edit
// it and save it back explicitly.
std::optional<Rule> findRule(const Store& store, const std::string& id) {
  for (auto& r : store.list())
    if (r.ID == id) return r;
  return std::nullopt;
}

}  // namespace

void RuleApi::addRoutes(frame::Router& router) {
  router.add("GET /api/rules", *this, &RuleApi::list);
  router.add("POST /api/rules", *this, &RuleApi::create);
  router.add("PUT /api/rules/{id}", *this, &RuleApi::update);
  router.add("DELETE /api/rules/{id}", *this, &RuleApi::remove);
  router.add("POST /api/rules/{id}/start", *this, &RuleApi::start);
  router.add("POST /api/rules/{id}/stop", *this, &RuleApi::stop);
  router.add("POST /api/test-target", *this, &RuleApi::testTarget);
  router.add("GET /api/rules/{id}/connections", *this, &RuleApi::connections);
}

void RuleApi::collectMetrics(metrics::Exposition& out) const {
  std::vector<RuleMetrics> rules;
  // manager_.status returns the rule together with its live counters, so a rule that is stored but
  // not running is still reported.
  for (const Rule& r : store_.list()) rules.push_back(RuleMetrics::of(manager_.status(r)));
  writeRuleMetrics(rules, out);
}

// The tail shared by create and update: store the rule, start it when it is
// enabled, answer its status. A failed store is 500; a failed start is 409
// and leaves the rule saved.
void RuleApi::saveAndStart(const Rule& rule, int okStatus, frame::Response& w) {
  auto saved = store_.save(rule);
  if (!saved) {
    frame::writeError(w, 500, saved.error());
    return;
  }
  // A disabled rule is only saved; with no start, its status has no live forwarder behind it.
  if (saved->Enabled)
    if (auto err = manager_.start(*saved)) {
      frame::writeError(w, 409, *err);
      return;
    }
  frame::writeJSON(w, okStatus, manager_.status(*saved));
}

asio::awaitable<void> RuleApi::list(frame::Request&, frame::Response& w) {
  std::vector<RuleStatus> out;
  for (const Rule& r : store_.list()) out.push_back(manager_.status(r));
  frame::writeJSON(w, 200, out);
  co_return;
}

asio::awaitable<void> RuleApi::create(frame::Request& req, frame::Response& w) {
  auto rule = decodeRule(req.body);
  if (!rule) {
    frame::writeError(w, 400, rule.error());
    co_return;
  }
  if (auto err = validateRuleID(rule->ID)) {
    frame::writeError(w, 400, *err);
    co_return;
  }
  // A create that names a stored rule replaces it: its forwarder goes first,
  // as in an update, or it would keep forwarding the old way.
  if (!rule->ID.empty()) manager_.stop(rule->ID);
  // 201 on success. The create path uses the same store-then-start steps as update, with the same
  // 500 and 409 answers.
  saveAndStart(*rule, 201, w);
  co_return;
}

asio::awaitable<void> RuleApi::update(frame::Request& req, frame::Response& w) {
  std::string id = req.param("id");
  auto existing = findRule(store_, id);
  if (!existing) {
    frame::writeError(w, 404, kNoSuchRule);
    co_return;
  }
  auto rule = decodeRule(req.body);
  if (!rule) {
    frame::writeError(w, 400, rule.error());
    co_return;
  }
  // The id from the path wins over any id in the body, and the stored CreatedAt is kept, so an
  // update can change neither.
  rule->ID = id;
  rule->CreatedAt = existing->CreatedAt;
  // Every accepted update restarts a running rule with fresh counters.
  manager_.stop(id);
  saveAndStart(*rule, 200, w);
  co_return;
}

asio::awaitable<void> RuleApi::remove(frame::Request& req, frame::Response& w) {
  std::string id = req.param("id");
  // The forwarder is stopped before the store lookup, so a failed removal (404) still leaves
  // nothing forwarding under that id.
  manager_.stop(id);
  if (auto err = store_.remove(id)) {
    frame::writeError(w, 404, *err);
    co_return;
  }
  w.status = 204;
  w.body.clear();
}

asio::awaitable<void> RuleApi::start(frame::Request& req, frame::Response& w) {
  auto rule = findRule(store_, req.param("id"));
  if (!rule) {
    frame::writeError(w, 404, kNoSuchRule);
    co_return;
  }
  // The rule is saved as enabled before it is started. Here a failed save answers 409, where
  // saveAndStart answers 500.
  rule->Enabled = true;
  auto saved = store_.save(*rule);
  if (!saved) {
    frame::writeError(w, 409, saved.error());
    co_return;
  }
  if (auto err = manager_.start(*saved)) {
    frame::writeError(w, 409, *err);
    co_return;
  }
  frame::writeJSON(w, 200, manager_.status(*saved));
}

asio::awaitable<void> RuleApi::stop(frame::Request& req, frame::Response& w) {
  auto rule = findRule(store_, req.param("id"));
  if (!rule) {
    frame::writeError(w, 404, kNoSuchRule);
    co_return;
  }
  // Forwarding stops before the disabled flag is saved. If the save fails (500), the forwarder is
  // stopped but the stored rule still reads enabled.
  manager_.stop(rule->ID);
  rule->Enabled = false;
  auto saved = store_.save(*rule);
  if (!saved) {
    frame::writeError(w, 500, saved.error());
    co_return;
  }
  frame::writeJSON(w, 200, manager_.status(*saved));
}

asio::awaitable<void> RuleApi::testTarget(frame::Request& req, frame::Response& w) {
  auto rule = decodeRule(req.body);
  if (!rule) {
    frame::writeError(w, 400, rule.error());
    co_return;
  }
  // The dial runs on a forwarding loop, where one thread owns the socket and
  // its cancellation from start to end.
  auto probe = [host = rule->TargetHost, port = rule->TargetPort, ctx = req.ctx,
                mgmt = managementPort_]() -> asio::awaitable<std::variant<double, mp::Error>> {
    // The dial has a 5 second limit, uses the request's context, and is given the management port.
    auto r = co_await testTCP(host, port, std::chrono::seconds(5), ctx, mgmt);
    // The error is carried in the variant so that the failure reaches the awaiting handler as a
    // value.
    if (!r) co_return r.error();
    co_return *r;
  };
  // The probe runs on a data-path loop picked by the manager, and the result comes back to this
  // handler once the probe has finished there.
  auto latency = co_await asio::co_spawn(manager_.executor(), probe, asio::use_awaitable);
  if (auto* err = std::get_if<mp::Error>(&latency)) {
    frame::writeError(w, 502, *err);
    co_return;
  }
  // Reachable is always true on this path, because an unreachable target answers 502 above.
  frame::writeJSON(w, 200, TargetTestResult{std::get<double>(latency), true});
}

asio::awaitable<void> RuleApi::connections(frame::Request& req, frame::Response& w) {
  auto rule = findRule(store_, req.param("id"));
  if (!rule) {
    frame::writeError(w, 404, kNoSuchRule);
    co_return;
  }
  // For a stored rule that is not running, the manager gives empty lists, so the answer is still
  // 200.
  frame::writeJSON(w, 200, co_await manager_.connections(rule->ID));
}

}  // namespace mp::publish
