// Published services come up by themselves once the node has its address:
// the watcher follows the node address file and starts every enabled rule
// when a new address appears.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "publish/publish.hpp"

namespace mp::publish {

namespace asio = boost::asio;

namespace {

// One read of the address file: a new address goes to the manager, and
// every enabled rule is started on it.
void readAndAct(const std::string& addressFile, Store& store, Manager& manager, std::string& last,
                std::string& lastFailure) {
  auto read = frame::readTrimmedText(addressFile);
  if (!read) {
    // A missing file is the node not being up yet; anything else is a
    // file that will not become an address by itself.
    if (!read.error().notFound() && read.error().message != lastFailure) {
      lastFailure = read.error().message;
      logLine("node address: " + lastFailure);
    }
    return;
  }
  lastFailure.clear();
  std::string address = std::move(read).value();
  if (address.empty() || address == last) return;
  manager.setAddress(address);
  // Says from when rules can start (tests wait on this line too).
  logLine("node address: " + address);
  for (const Rule& rule : store.list()) {
    if (!rule.Enabled) continue;
    if (auto err = manager.start(rule)) logLine("start rule " + text::quote(rule.ID) + ": " + err->message);
  }
  last = address;
}

asio::awaitable<void> watchAddress(ContextPtr ctx, std::string addressFile, Store& store, Manager& manager,
                                   AddressWatch watch) {
  // Shared with the cancel callback, which may run after this task is gone.
  auto ticker = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  auto reg = cancelWhenDone(ctx, ticker);

  std::string last;  // the address acted on; an empty read never replaces it
  std::string lastFailure;  // logged once, until the file reads again or fails otherwise
  const auto tick = watch.tick;
  auto next = std::chrono::steady_clock::now() + tick;
  for (;;) {
    if (ctx->done()) co_return;
    ticker->expires_at(next);
    boost::system::error_code ec;
    co_await ticker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ctx->done()) co_return;
    // Like a ticker that drops ticks it could not deliver in time.
    auto now = std::chrono::steady_clock::now();
    next += tick;
    if (next <= now) next = now + tick;
    readAndAct(addressFile, store, manager, last, lastFailure);
    if (watch.afterRead) watch.afterRead();
  }
}

}  // namespace

void startAddressWatcher(ContextPtr ctx, const asio::any_io_executor& ex, std::string addressFile, Store& store,
                         Manager& manager, AddressWatch watch) {
  // A strand: the cancel callback and the task never touch the timer at once.
  asio::co_spawn(asio::make_strand(ex),
                 watchAddress(std::move(ctx), std::move(addressFile), store, manager, std::move(watch)),
                 logFailure("address watcher"));
}

}  // namespace mp::publish
