#pragma once
#include "base/duration.hpp"
// Whether a target answers on TCP, before a rule is saved.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace mp::publish {

using mp::durationMS;

// Connect latency to host:port in milliseconds, name resolution included,
// under the same dial guard as forwarders. Connects and closes; no byte is
// sent or read.
boost::asio::awaitable<Result<double>> testTCP(std::string host, int64_t port, std::chrono::nanoseconds timeout,
                                               ContextPtr ctx, int managementPort);

// What a UDP target test can tell: a refusal is certain, silence is not.
struct UDPProbe {
  double latencyMS = 0;  // to the answer, or to the sent datagram when none came
  bool answered = false;  // a datagram came back, so something listens
};

// Resolves host:port under the dial guard, sends one empty datagram from a
// connected socket and waits up to `timeout` for an ICMP refusal (an
// error) or an answer. No refusal within the time-out counts as reachable:
// a UDP service need not answer an empty datagram, so that is all UDP can
// show.
boost::asio::awaitable<Result<UDPProbe>> testUDP(std::string host, int64_t port, std::chrono::nanoseconds timeout,
                                                 ContextPtr ctx, int managementPort);

}  // namespace mp::publish
