#include "frame/app.hpp"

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

boost::asio::awaitable<void> App::handleStatus(Request&, Response& w) {
  StatusBody s;
  s.Address = readTrimmed(addressFile);
  s.NetworkStatus = readTrimmed(statusFile);
  s.Ready = !s.Address.empty();
  writeJSON(w, 200, s);
  co_return;
}

}  // namespace mp::frame
