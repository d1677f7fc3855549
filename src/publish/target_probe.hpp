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

}  // namespace mp::publish
