#pragma once
// One GET over libcurl, off the I/O threads: a worker thread drives the
// transfer with the multi interface and wakes at once when the context ends.
// Certificates are checked against the system store plus the certificates
// that SSL_CERT_FILE and SSL_CERT_DIR name; proxies come from https_proxy
// and no_proxy as usual; redirects are followed.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace mp::discovery {

struct HTTPResponse {
  long code = 0;
  std::string status;  // "404 Not Found"
  std::string body;    // at most the cap; a longer body is cut without error
};

struct GetOptions {
  std::chrono::milliseconds timeout{15000};  // the whole exchange, redirects and body included
  size_t maxBody = 2 * 1024 * 1024;
};

// Transport failures, the time-out and cancellation come back as
// `Get "URL": <reason>`.
boost::asio::awaitable<Result<HTTPResponse>> httpGet(ContextPtr ctx, std::string url, GetOptions opts = {});

}  // namespace mp::discovery
