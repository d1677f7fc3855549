// Applying a peer list to the running node through its control tool, so a
// change takes effect without restarting the node.
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <set>

#include "base/process.hpp"
#include "base/text.hpp"
#include "peers/peers.hpp"

namespace asio = boost::asio;

namespace mp::peers {

namespace {
constexpr auto kControlTimeout = std::chrono::seconds(10);

std::vector<std::string> command(std::string verb, const std::string& peer) {
  std::vector<std::string> words;
  words.push_back(std::move(verb));
  words.push_back("uri=" + peer);
  return words;
}
}  // namespace

asio::awaitable<Status> runYggdrasilctl(ContextPtr ctx, std::string endpoint, std::vector<std::string> words) {
  auto ex = co_await asio::this_coro::executor;
  ContextPtr runCtx = ctx->withTimeout(ex, kControlTimeout);
  std::vector<std::string> args;
  args.reserve(words.size() + 1);
  args.push_back("-endpoint=" + endpoint);
  for (auto& w : words) args.push_back(std::move(w));
  process::Output out = co_await process::run(runCtx, "yggdrasilctl", std::move(args));
  std::string_view output = text::trimSpace(out.output);
  if (out.err) co_return Error(out.err->message + ": " + std::string(output), out.err->kind);
  // The Debian build exits 0 when it cannot reach the admin socket at all
  // (node down, wrong endpoint) and says so only in its output.
  if (output.find("Fatal error:") != std::string_view::npos)
    co_return Error("yggdrasilctl reported a fatal error: " + std::string(output));
  co_return std::nullopt;
}

bool isPeerNotConfiguredError(const Error& err) {
  // Newer control tools say "peer is not configured"; the 0.4.7 node that
  // ships with Debian says "peer not configured".
  return err.message.find("peer is not configured") != std::string::npos ||
         err.message.find("peer not configured") != std::string::npos;
}

asio::awaitable<Status> hotReloadPeers(ContextPtr ctx, std::string endpoint, std::vector<std::string> current,
                                       std::vector<std::string> desired) {
  if (endpoint.empty()) co_return Error("Yggdrasil admin endpoint is not configured");
  std::set<std::string> currentSet(current.begin(), current.end());
  std::set<std::string> desiredSet(desired.begin(), desired.end());
  std::vector<std::string> failures;

  for (const auto& peer : current) {
    if (desiredSet.contains(peer)) continue;
    Status err = co_await runYggdrasilctl(ctx, endpoint, command("removePeer", peer));
    if (err && !isPeerNotConfiguredError(*err)) failures.push_back("remove " + peer + ": " + err->message);
  }
  for (const auto& peer : desired) {
    if (currentSet.contains(peer)) continue;
    Status err = co_await runYggdrasilctl(ctx, endpoint, command("addPeer", peer));
    if (err) failures.push_back("add " + peer + ": " + err->message);
  }
  if (failures.empty()) co_return std::nullopt;
  co_return Error(text::join(failures, "; "));
}

}  // namespace mp::peers
