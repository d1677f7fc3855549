#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <unistd.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/net.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "discovery/discovery.hpp"
#include "frame/app.hpp"
#include "frame/server.hpp"
#include "publish/publish.hpp"

namespace asio = boost::asio;

namespace mp {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  logLine(message);
  // Nothing is cleaned up on this path: not the launcher, not the forwarders.
  ::_exit(1);
}

int listenPort(const std::string& listen) {
  auto split = net::splitHostPort(listen);
  if (!split) return 0;
  try {
    return std::stoi(split->second);
  } catch (...) {
    return 0;
  }
}

}  // namespace

int runService(const frame::Options& o) {
  using text::joinPath;
  publish::raiseOpenFileLimit();

  // 1. The rule store: a bad file ends start-up before anything else happens.
  auto store = publish::OpenStore(joinPath(o.dataDir, "rules.json"));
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

  // 4. The node launcher, killed when the service context ends.
  std::shared_ptr<process::Child> launcher;
  if (!o.yggdrasilScript.empty()) {
    auto child = process::start(io.get_executor(), ctx, o.yggdrasilScript, {});
    if (!child) fatal(child.error().message);
    launcher = *child;
  }

  // 5-7. Manager, paths, the App record.
  auto manager = publish::NewManager();
  frame::App app(ctx, io.get_executor(), **store, *manager);
  app.addressFile = joinPath(o.runDir, "address.txt");
  app.statusFile = joinPath(o.runDir, "status");
  app.configFile = joinPath(o.yggdrasilDataDir, "yggdrasil.conf");
  app.adminEndpoint = "unix://" + joinPath(o.runDir, "admin.sock");
  app.autoConfigFile = joinPath(o.dataDir, "peer-auto.json");
  app.peerFile = joinPath(o.dataDir, "peer-candidates.json");
  app.publicPeersURL = o.publicPeersURL;
  app.managementPort = listenPort(o.listen);

  // 8. The address watcher.
  publish::startAddressWatcher(app);
  // 9-10. Auto-selection settings and runner.
  discovery::startAutoPeers(app);

  // 11-12. Routes and server.
  frame::Server server(io, frame::routes(app));

  // 13. The shutdown task.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ctx->wait();
        publish::StopAll(*manager);
        server.shutdown(std::chrono::seconds(5));
      },
      asio::detached);

  // 14-16. Listen and serve until shutdown closes the listener.
  logLine("management server listening on " + o.listen);
  if (auto err = server.listen(o.listen)) fatal(err->message);
  auto served = asio::co_spawn(io, server.serve(), asio::use_future);
  served.wait();
  // Requests in flight may finish within their allowance.
  server.waitDrained(std::chrono::seconds(5));

  // 17. The launcher was killed with the service context; reap it.
  if (launcher) launcher->waitBlocking();

  // 18-19. Release the signals and end.
  boost::system::error_code ignored;
  signals.cancel(ignored);
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace mp
