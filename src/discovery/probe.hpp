#pragma once
#include "base/duration.hpp"
// The latency probe: how long a plain TCP connection to a peer takes to open
// (name resolution plus handshake; nothing is sent), and the one ranking of
// measured peers. Used for directory peers, candidates and configured peers.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "discovery/public_peer.hpp"

namespace mp::discovery {

using mp::durationMS;

// A "tcp", "tls", "ws" or "wss" URI (scheme in any case) that parses.
bool isTCPPeer(std::string_view uri);

// The authority's "host:port" as written, IPv6 brackets kept; fails with
// "peer %q has no host" or "peer %q has no port".
Result<std::string> peerHostPort(std::string_view uri);

// One copy of each input, in input order, measured one after another: an
// empty LatencyError and the connect time in LatencyMS when the peer
// answered within `timeout`, otherwise a non-empty LatencyError. Never fails
// as a whole; once `ctx` ends, the remaining peers fail at once.
boost::asio::awaitable<std::vector<PublicPeer>> measurePeerLatencies(ContextPtr ctx, std::vector<PublicPeer> peers,
                                                                     std::chrono::nanoseconds timeout);

// Stable: reachable first, then lower latency, then higher reliability.
void sortMeasuredPeers(std::vector<PublicPeer>& peers);

namespace testing {
// The clock connect times are taken with; nullptr restores the steady clock.
// Lets a test give every peer the same latency.
using ProbeClock = std::chrono::steady_clock::time_point (*)();
void setProbeClock(ProbeClock now);
}  // namespace testing

}  // namespace mp::discovery
