#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <unistd.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/net.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/http_client.hpp"
#include "discovery/discovery.hpp"
#include "frame/metrics_route.hpp"
#include "frame/routes.hpp"
#include "frame/server.hpp"
#include "peers/node_peers.hpp"
#include "publish/publish.hpp"

namespace asio = boost::asio;

namespace mp {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  logLine(message);
  ::_exit(1);
}

// Logs the launcher's end and keeps it for the status answer, unless the
// service itself ended it.
asio::awaitable<void> watchLauncher(std::shared_ptr<process::Child> launcher, ContextPtr ctx,
                                    std::shared_ptr<frame::LauncherExit> report) {
  Status st = co_await launcher->wait();
  if (ctx->done()) co_return;
  std::string text = "node launcher exited: " + (st ? st->message : std::string("exit status 0"));
  logLine(text);
  report->record(std::move(text));
}

int listenPort(const std::string& listen) {
  auto split = net::splitHostPort(listen);
  if (!split) return 0;
  return net::parsePort(split->second).value_or(0);
}

}  // namespace

int runService(const frame::Options& o) {
  using text::joinPath;
  (void)process::raiseOpenFileLimit();

  // 1. The rule store: a bad file ends start-up before anything else happens.
  auto store = publish::Store::open(joinPath(o.dataDir, "rules.json"));
  if (!store) fatal(store.error().message);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });

  // 2. The first SIGINT or SIGTERM ends the service context; later ones are absorbed.
  auto ctx = Context::background();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::function<void(boost::system::error_code, int)> onSignal = [&](boost::system::error_code ec, int) {
    if (ec) return;
    ctx->cancel();
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  // 3. The run directory.
  if (auto err = files::makeDirs(o.runDir, 0755)) fatal(err->message);

  // 4. The node launcher, killed when the service context ends and reaped
  // by its watch.
  auto launcherExit = std::make_shared<frame::LauncherExit>();
  std::future<void> launcherGone;
  if (!o.yggdrasilScript.empty()) {
    auto child = process::start(io.get_executor(), ctx, o.yggdrasilScript, {});
    if (!child) fatal(child.error().message);
    launcherGone = asio::co_spawn(io, watchLauncher(*child, ctx, launcherExit), asio::use_future);
  }
  // From here on a failure must not leave the node running: its admin
  // socket would be busy at the next start.
  auto fatalAfterLaunch = [&](const std::string& message) {
    logLine(message);
    ctx->cancel();
    if (launcherGone.valid()) launcherGone.wait_for(std::chrono::seconds(5));
    ::_exit(1);
  };

  // 5-7. The subsystems, each with the files and locks it owns.
  publish::Manager manager;
  const int managementPort = listenPort(o.listen);
  manager.setManagementPort(managementPort);
  manager.setLogConnections(o.logConnections);
  publish::RuleApi rules(**store, manager, managementPort);
  const frame::NodeFiles nodeFiles{joinPath(o.runDir, "address.txt"), joinPath(o.runDir, "status"), launcherExit};
  peers::NodePeers nodePeers(ctx, {.configFile = joinPath(o.yggdrasilDataDir, "yggdrasil.conf"),
                                   .adminEndpoint = "unix://" + joinPath(o.runDir, "admin.sock"),
                                   .candidatesFile = joinPath(o.dataDir, "peer-candidates.json")});
  HTTPClient http;
  discovery::AutoPeers autoPeers(ctx, io.get_executor(), http, nodePeers, joinPath(o.dataDir, "peer-auto.json"),
                                 o.publicPeersURL);

  // 8. The address watcher.
  publish::startAddressWatcher(ctx, io.get_executor(), nodeFiles.addressFile, **store, manager);
  // 9-10. Auto-selection settings and runner.
  autoPeers.start();

  // 11-12. Routes and server.
  auto router = std::make_shared<frame::Router>();
  frame::addStatusRoutes(*router, nodeFiles);
  nodePeers.addRoutes(*router);
  discovery::addActiveLatencyRoute(*router, nodePeers);
  autoPeers.addRoutes(*router);
  rules.addRoutes(*router);
  frame::addMetricsRoute(*router, {frame::nodeMetrics(nodeFiles),
                                   [&rules](metrics::Exposition& out) { rules.collectMetrics(out); },
                                   [&autoPeers](metrics::Exposition& out) { autoPeers.collectMetrics(out); },
                                   metrics::collectProcess});
  router->fallback(frame::serveConsoleFile);
  frame::Server server(io, frame::rootHandler(router, frame::HostCheck(o.allowedHosts, frame::machineHostName())));

  // 13. The shutdown task.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ctx->wait();
        manager.stopAll();
        server.shutdown(std::chrono::seconds(5));
      },
      asio::detached);

  // 14-16. Listen and serve until shutdown closes the listener.
  logLine("management server listening on " + o.listen);
  if (auto err = server.listen(o.listen)) fatalAfterLaunch(err->message);
  auto served = asio::co_spawn(io, server.serve(), asio::use_future);
  served.wait();
  // Requests in flight may finish within their allowance.
  server.waitDrained(std::chrono::seconds(5));

  // 17. The launcher was killed with the service context; its watch reaps it.
  if (launcherGone.valid()) launcherGone.wait();

  // 18-19. Release the signals and end.
  boost::system::error_code ignored;
  signals.cancel(ignored);
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace mp
