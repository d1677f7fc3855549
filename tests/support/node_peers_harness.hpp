#pragma once
// Drives the peers routes and the hot reload without a server, on the
// harness's own io_context, with the stand-in yggdrasilctl of support/.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "frame/http.hpp"
#include "peers/node_peers.hpp"
#include "support/fake_ctl.hpp"
#include "support/files.hpp"
#include "support/route_harness.hpp"
#include "support/temp_dir.hpp"

namespace mp::test {

// The peers routes on the harness's own loop. Tests may change the paths in
// `app` before a call; the NodePeers object is built afresh when they do.
struct AppHarness {
  struct Paths {
    std::string configFile;
    std::string peerFile;
    std::string adminEndpoint;
    bool operator==(const Paths&) const = default;
  };

  boost::asio::io_context io;
  ContextPtr ctx = Context::background();
  TempDir dir;
  Paths app{dir.path() + "/conf/yggdrasil.conf", dir.path() + "/data/peer-candidates.json",
            "unix://" + dir.path() + "/run/admin.sock"};

  peers::NodePeers& peers() {
    if (!peers_ || built_ != app) {
      peers_ = std::make_unique<peers::NodePeers>(ctx,
                                                  peers::NodePeersFiles{app.configFile, app.adminEndpoint, app.peerFile});
      built_ = app;
    }
    return *peers_;
  }

  // Routes of other subsystems that build on these peers.
  std::function<void(frame::Router&, const peers::NodePeers&)> moreRoutes;

  frame::Response call(std::string method, std::string path, std::string body = "") {
    auto router = std::make_shared<frame::Router>();
    peers().addRoutes(*router);
    if (moreRoutes) moreRoutes(*router, peers());
    auto done = serveOn(io.get_executor(), frame::rootHandler(router),
                        makeRequest(std::move(method), path, std::move(body), ctx->child()));
    io.restart();
    io.run();
    return done.get();
  }

  // Runs a coroutine to completion on the harness's loop.
  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> fn) {
    auto done = boost::asio::co_spawn(io, fn(), boost::asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }

 private:
  std::unique_ptr<peers::NodePeers> peers_;
  Paths built_;
};

}  // namespace mp::test
