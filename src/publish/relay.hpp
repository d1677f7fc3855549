#pragma once
// One direction of a forwarded connection.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace mp::publish {

// Moves bytes from `from` to `to` until the source ends or either side fails,
// with splice(2) through a pooled pipe (plain reads and writes when no pipe
// can be had). Every write adds what it wrote to `moved`, one atomic addition
// each. `dataLikely` tries the source before waiting for it, which saves a
// readiness round trip when the peer has already sent something. Both sockets
// must be in non-blocking mode. Returns without closing anything.
boost::asio::awaitable<void> relay(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                   std::atomic<int64_t>& moved, bool dataLikely);

}  // namespace mp::publish
