#pragma once
// Outbound HTTP(S) GETs over libcurl, off the I/O threads: one worker thread,
// owned by the client and joined when it goes, drives every transfer with the
// multi interface and wakes at once when a request's context ends.
// Certificates are checked against the system store plus the certificates
// that SSL_CERT_FILE and SSL_CERT_DIR name; proxies come from https_proxy
// and no_proxy as usual; redirects are followed.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace mp {

struct HTTPResponse {
  long code = 0;
  std::string status;  // "404 Not Found"
  std::string body;    // at most the cap; a longer body is cut without error
};

struct GetOptions {
  std::chrono::milliseconds timeout{15000};  // the whole exchange, redirects and body included
  size_t maxBody = 2 * 1024 * 1024;
};

class HTTPClient {
 public:
  HTTPClient();
  // Ends every transfer still running (they fail as cancelled) and joins the worker.
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Transport failures, the time-out and cancellation come back as
  // `Get "URL": <reason>`.
  boost::asio::awaitable<Result<HTTPResponse>> get(ContextPtr ctx, std::string url, GetOptions opts = {});

  struct Worker;

 private:
  std::shared_ptr<Worker> worker_;
};

}  // namespace mp
