/*
 * Picks public peers for the node, once on request or on a schedule. runSelection fetches the
 * directory, filters it by country, measures latency, keeps up to Limit reachable peers, hands
 * them to the node through replacePeers and records the outcome in the settings file; runMu_ keeps
 * runs one at a time. restartRunner cancels the previous periodic task through its stored cancel
 * function, guarded by runnerMu_, and when enabled spawns runPeriodically on a child of the
 * service context. The schedule's minute comes from an atomic that tests can shorten.
 */
#include "discovery/discovery.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/log.hpp"
#include "discovery/directory.hpp"
#include "discovery/probe.hpp"

namespace asio = boost::asio;

// GCC 12 inlines Asio's coroutine-frame allocation (aligned_alloc inside the
// frame's operator new) and then misreads the frame's operator delete as a
// mismatched release; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace mp::discovery {

namespace {

constexpr std::string_view kNoReachablePeers = "no reachable public peers found";

// The length of one schedule minute, read at every sleep. testing::setMinuteLength changes it so
// tests do not wait for real minutes.
std::atomic<std::chrono::nanoseconds::rep> minuteLength{std::chrono::nanoseconds(std::chrono::minutes(1)).count()};

// False when `ctx` ended before `d` passed.
asio::awaitable<bool> sleepFor(ContextPtr ctx, std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // Index 1 means the timer finished first. The done() check also catches a context that ended at
  // the same moment.
  auto which = co_await (ctx->wait() || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 1 && !ctx->done();
}

// A failed run records its failure; storing it is best effort.
RunResult failedRun(AutoSettingsFile& file, PeerAutoSettings s, bool store, RunOrigin origin, uint64_t updatesAtStart,
                    std::string lastError, Error err) {
  s.LastError = std::move(lastError);
  // The result of recordRunOutcome is dropped; the caller gets the run's own error.
  if (store) (void)file.recordRunOutcome(s, origin, updatesAtStart);
  return RunResult{std::move(s), std::move(err)};
}

}  // namespace

void testing::setMinuteLength(std::chrono::nanoseconds d) { minuteLength.store(d.count()); }

AutoPeers::AutoPeers(ContextPtr serviceCtx, asio::any_io_executor ex, HTTPClient& http, peers::NodePeers& nodePeers,
                     std::string settingsFile, std::string directoryURL)
    : ctx_(std::move(serviceCtx)),
      ex_(std::move(ex)),
      http_(http),
      nodePeers_(nodePeers),
      settings_(std::move(settingsFile)),
      directoryURL_(std::move(directoryURL)) {}

// Restarting with default-constructed settings cancels any runner this object started.
AutoPeers::~AutoPeers() { restartRunner(PeerAutoSettings{}); }

asio::awaitable<RunResult> AutoPeers::runSelection(ContextPtr ctx, bool store, PeerAutoSettings settings,
                                                   RunOrigin origin) {
  auto normalized = normalizeAutoSettings(settings);
  // Invalid settings fail before the lock is taken, and nothing is stored.
  if (!normalized) co_return RunResult{std::move(settings), normalized.error()};
  PeerAutoSettings s = std::move(normalized).value();
  // The update count is read before waiting for the lock, so recordRunOutcome can see a settings
  // change made while this run waited or ran.
  const uint64_t updatesAtStart = settings_.updates();

  // Held until the run returns: runs never overlap, and their writes of the
  // node configuration and of the settings file come in run order.
  auto runGuard = co_await runMu_.lock();

  auto fail = [&](std::string lastError, Error err) {
    return failedRun(settings_, std::move(s), store, origin, updatesAtStart, std::move(lastError), std::move(err));
  };

  auto directory = co_await fetchPublicPeers(http_, ctx, directoryURL_);
  if (!directory) {
    // Only LastRunAt changes here; LastMeasured and LastSelected keep their earlier values.
    s.LastRunAt = Time::nowUTC();
    co_return fail(directory.error().message, directory.error());
  }

  auto kept = filterPeersByCountries(std::move(directory).value(), s.Countries.value_or(std::vector<std::string>{}));
  auto measured = co_await measurePeerLatencies(ctx, std::move(kept), std::chrono::milliseconds(s.TimeoutMS));
  sortMeasuredPeers(measured);
  std::vector<std::string> taken;
  for (const auto& p : measured) {
    // Limit counts reachable peers only. Unreachable ones are skipped and do not use up the limit.
    if (static_cast<int64_t>(taken.size()) >= s.Limit) break;
    if (p.reachable()) taken.push_back(p.Address);
  }
  s.LastRunAt = Time::nowUTC();
  s.LastMeasured = std::move(measured);
  s.LastSelected = taken;
  // With no reachable peer the node's peer list is left untouched.
  if (taken.empty()) co_return fail(std::string(kNoReachablePeers), Error(std::string(kNoReachablePeers)));

  // The peers API rewrites the same file; replacePeers takes one writer at a
  // time, and the running node ends with the list the file holds.
  auto replaced = co_await nodePeers_.replacePeers(taken);
  if (replaced.written) co_return fail(replaced.written->message, *replaced.written);
  if (replaced.reloaded) co_return fail("hot reload failed: " + replaced.reloaded->message, *replaced.reloaded);

  s.LastError.clear();
  // When store is false nothing is recorded. A failed recording comes back as an error alongside
  // the settings of the run, which did succeed.
  if (store)
    if (auto err = settings_.recordRunOutcome(s, origin, updatesAtStart)) co_return RunResult{s, *err};
  co_return RunResult{s, std::nullopt};
}

asio::awaitable<void> AutoPeers::runPeriodically(ContextPtr ctx) {
  for (;;) {
    // Settings are read again on every pass, so changes to the interval or to Enabled take effect
    // on the next loop.
    auto settings = settings_.read();
    if (!settings) {
      logLine("read auto peer settings: " + settings.error().message);
      co_return;
    }
    if (!settings->Enabled) co_return;
    auto run = co_await runSelection(ctx, true, *settings, RunOrigin::Scheduled);
    if (run.err) logLine("auto peer selection: " + run.err->message);
    // Example: IntervalMinutes 15 gives 15 real minutes, or 15 ms when tests set a minute to 1 ms.
    auto interval = std::chrono::nanoseconds(minuteLength.load()) * settings->IntervalMinutes;
    if (!co_await sleepFor(ctx, interval)) co_return;
  }
}

void AutoPeers::restartRunner(const PeerAutoSettings& settings) {
  std::lock_guard l(runnerMu_);
  // The old task is cancelled first, so this object has at most one runner at a time.
  if (cancelRunner_) {
    cancelRunner_();
    cancelRunner_ = nullptr;
  }
  // When disabled, or when no service context exists, no runner is started and runnerActive
  // reports false.
  if (!settings.Enabled || !ctx_) return;
  ContextPtr taskCtx = ctx_->child();
  cancelRunner_ = [taskCtx] { taskCtx->cancel(); };
  // Anything that escapes the coroutine is logged under this label.
  asio::co_spawn(ex_, runPeriodically(taskCtx), logFailure("auto peer runner stopped"));
}

bool AutoPeers::runnerActive() {
  std::lock_guard l(runnerMu_);
  return static_cast<bool>(cancelRunner_);
}

void AutoPeers::start() {
  auto settings = settings_.read();
  // When the settings cannot be read, the failure is logged and no runner starts.
  if (!settings) {
    logLine("read auto peer settings: " + settings.error().message);
    return;
  }
  restartRunner(*settings);
}

}  // namespace mp::discovery
