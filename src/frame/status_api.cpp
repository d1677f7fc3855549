// The node as the launcher reports it, and the service's own liveness.
#include "frame/routes.hpp"

namespace mp::frame {

namespace {
struct StatusBody {
  std::string Address;
  std::string NetworkStatus;
  bool Ready = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("address", &StatusBody::Address),
                           json::field("network_status", &StatusBody::NetworkStatus),
                           json::field("ready", &StatusBody::Ready));
  }
};
}  // namespace

void addStatusRoutes(Router& router, NodeFiles files) {
  router.add("GET /api/status", [files = std::move(files)](Request&, Response& w) -> boost::asio::awaitable<void> {
    StatusBody s;
    s.Address = readTrimmed(files.addressFile);
    s.NetworkStatus = readTrimmed(files.statusFile);
    s.Ready = !s.Address.empty();
    writeJSON(w, 200, s);
    co_return;
  });
  router.add("GET /healthz", serveHealth);
}

}  // namespace mp::frame
