#pragma once
// Automatic selection: a run replaces the node's peers with the fastest
// reachable directory peers of the chosen countries; the runner task repeats
// runs while the stored settings are enabled.
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "discovery/auto_settings.hpp"
#include "frame/app.hpp"

namespace mp::discovery {

struct RunResult {
  PeerAutoSettings settings;  // with the outcome, as stored when storing was asked for
  Status err;
};

// One run, exclusive for its whole length (App::autoMu): fetch, keep the
// countries, measure, rank, write the best `Limit` addresses as the node's
// peers and hot-reload them (under App::configMu), record the outcome.
boost::asio::awaitable<RunResult> runAutoPeerSelection(frame::App& app, ContextPtr ctx, bool store,
                                                       PeerAutoSettings settings, RunOrigin origin);

// The runner task: reads the settings, runs, waits the interval, until the
// settings are disabled or unreadable or `ctx` ends.
boost::asio::awaitable<void> watchAutoPeers(ContextPtr ctx, frame::App& app);

// Cancels the current runner task, if any, and starts a new one when
// `settings` are enabled. The old task is not waited for.
void restartAutoPeers(frame::App& app, const PeerAutoSettings& settings);

namespace testing {
// How long one of the interval's minutes lasts; lets a test see the timer fire.
void setMinuteLength(std::chrono::nanoseconds d);
}  // namespace testing

}  // namespace mp::discovery
