// GET /api/peers/active-latency: waits for the latency probe of the
// discovery subsystem; until then it answers like an unknown route.
#include "frame/app.hpp"

namespace mp::frame {

boost::asio::awaitable<void> App::handleActivePeerLatency(Request&, Response& w) {
  writeNotFound(w);
  co_return;
}

}  // namespace mp::frame
