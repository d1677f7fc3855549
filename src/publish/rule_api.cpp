// The HTTP face of service publishing. Each step locks what it touches (the
// store, the manager) only for that step; nothing here holds a lock across a
// suspension.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "frame/app.hpp"
#include "publish/decode_rule.hpp"
#include "publish/manager.hpp"
#include "publish/store.hpp"
#include "publish/target_test.hpp"

namespace mp::publish {

namespace asio = boost::asio;

namespace {

const char* const kNoSuchRule = "file does not exist";

struct TargetTestResult {
  double LatencyMS = 0;
  bool Reachable = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("latency_ms", &TargetTestResult::LatencyMS),
                           json::field("reachable", &TargetTestResult::Reachable));
  }
};

std::optional<Rule> findRule(const Store& store, const std::string& id) {
  for (auto& r : store.List())
    if (r.ID == id) return r;
  return std::nullopt;
}

// The tail shared by create and update: store the rule, start it when it is
// enabled, answer its status. A failed store is 500; a failed start is 409
// and leaves the rule saved.
void saveAndStart(Store& store, Manager& manager, const Rule& rule, int okStatus, frame::Response& w) {
  auto saved = store.Save(rule);
  if (!saved) {
    frame::writeError(w, 500, saved.error());
    return;
  }
  if (saved->Enabled)
    if (auto err = manager.Start(*saved)) {
      frame::writeError(w, 409, *err);
      return;
    }
  frame::writeJSON(w, okStatus, manager.Status(*saved));
}

}  // namespace

}  // namespace mp::publish

namespace mp::frame {

using publish::Rule;
using publish::RuleStatus;
namespace asio = boost::asio;

asio::awaitable<void> App::handleRules(Request&, Response& w) {
  std::vector<RuleStatus> out;
  for (const Rule& r : store.List()) out.push_back(manager.Status(r));
  writeJSON(w, 200, out);
  co_return;
}

asio::awaitable<void> App::handleCreateRule(Request& req, Response& w) {
  auto rule = publish::decodeRule(req.body);
  if (!rule) {
    writeError(w, 400, rule.error());
    co_return;
  }
  publish::saveAndStart(store, manager, *rule, 201, w);
  co_return;
}

asio::awaitable<void> App::handleUpdateRule(Request& req, Response& w) {
  std::string id = req.param("id");
  auto existing = publish::findRule(store, id);
  if (!existing) {
    writeError(w, 404, publish::kNoSuchRule);
    co_return;
  }
  auto rule = publish::decodeRule(req.body);
  if (!rule) {
    writeError(w, 400, rule.error());
    co_return;
  }
  rule->ID = id;
  rule->CreatedAt = existing->CreatedAt;
  // Every accepted update restarts a running rule with fresh counters.
  manager.Stop(id);
  publish::saveAndStart(store, manager, *rule, 200, w);
  co_return;
}

asio::awaitable<void> App::handleDeleteRule(Request& req, Response& w) {
  std::string id = req.param("id");
  manager.Stop(id);
  if (auto err = store.Delete(id)) {
    writeError(w, 404, *err);
    co_return;
  }
  w.status = 204;
  w.body.clear();
}

asio::awaitable<void> App::handleStartRule(Request& req, Response& w) {
  auto rule = publish::findRule(store, req.param("id"));
  if (!rule) {
    writeError(w, 404, publish::kNoSuchRule);
    co_return;
  }
  rule->Enabled = true;
  auto saved = store.Save(*rule);
  if (!saved) {
    writeError(w, 409, saved.error());
    co_return;
  }
  if (auto err = manager.Start(*saved)) {
    writeError(w, 409, *err);
    co_return;
  }
  writeJSON(w, 200, manager.Status(*saved));
}

asio::awaitable<void> App::handleStopRule(Request& req, Response& w) {
  auto rule = publish::findRule(store, req.param("id"));
  if (!rule) {
    writeError(w, 404, publish::kNoSuchRule);
    co_return;
  }
  manager.Stop(rule->ID);
  rule->Enabled = false;
  auto saved = store.Save(*rule);
  if (!saved) {
    writeError(w, 500, saved.error());
    co_return;
  }
  writeJSON(w, 200, manager.Status(*saved));
}

asio::awaitable<void> App::handleTestTarget(Request& req, Response& w) {
  auto rule = publish::decodeRule(req.body);
  if (!rule) {
    writeError(w, 400, rule.error());
    co_return;
  }
  // The dial runs on a forwarding loop, where one thread owns the socket and
  // its cancellation from start to end.
  auto probe = [host = rule->TargetHost, port = rule->TargetPort, ctx = req.ctx,
                mgmt = managementPort]() -> asio::awaitable<std::variant<double, mp::Error>> {
    auto r = co_await publish::testTCP(host, port, std::chrono::seconds(5), ctx, mgmt);
    if (!r) co_return r.error();
    co_return *r;
  };
  auto latency = co_await asio::co_spawn(manager.executor(), probe, asio::use_awaitable);
  if (auto* err = std::get_if<mp::Error>(&latency)) {
    writeError(w, 502, *err);
    co_return;
  }
  writeJSON(w, 200, publish::TargetTestResult{std::get<double>(latency), true});
}

}  // namespace mp::frame
