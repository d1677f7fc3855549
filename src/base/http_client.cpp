/*
 * Runs HTTP GETs for coroutines on one background thread that alone owns a libcurl multi handle.
 * get() builds an easy handle inside a shared Transfer, queues it under the worker's mutex and
 * wakes the worker. The worker adds queued transfers, drives them, and on completion,
 * cancellation, a multi-level error or shutdown removes each one and signals its one-slot channel,
 * which resumes the waiting coroutine. The header and body callbacks run on the worker thread and
 * fill the Transfer; get() reads those fields only after the channel fires. A context ending only
 * sets a flag and wakes the worker, which does the removal itself.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace mp {

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Used only when the status line carried no reason phrase: "HTTP/2 200" has no second space, so
// onHeader leaves the reason empty and get() builds "200 OK" from this table.
std::string_view standardReason(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// One transfer, shared by the waiting coroutine, the worker thread and the
// cancellation callback; the last of them to let go cleans up.
struct Transfer {
  // Capacity 1 lets the worker's single try_send succeed even before the coroutine starts waiting.
  explicit Transfer(const asio::any_io_executor& ex) : done(ex, 1) {}
  // The easy handle is freed only here, once the last shared owner lets go; finish() has already
  // detached it from the multi handle by then.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }

  CURL* easy = nullptr;
  // Set by the context callback on any thread and polled by the worker on each pass.
  std::atomic<bool> cancelled{false};
  DoneChannel done;

  // Written by the worker thread only, read after `done`.
  char errorText[CURL_ERROR_SIZE] = {};
  // onBody subtracts the body size from this; the body never grows past it, so the subtraction
  // cannot wrap. Zero refuses every body byte.
  size_t maxBody = 0;
  // Tells get() that a CURLE_WRITE_ERROR came from the cap, not from a real failure.
  bool capped = false;
  // True only when libcurl reported the transfer done; false means cancellation, shutdown or a
  // multi-level error removed it.
  bool finished = false;
  CURLcode result = CURLE_OK;
  CURLMcode multiResult = CURLM_OK;
  std::string reason;
  std::string body;
};

// Called once per header line. For "HTTP/1.1 404 Not Found\r\n" the text after the second space,
// trimmed, gives "Not Found". Returning the full length tells libcurl the line was taken.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer) starts afresh.
    t->body.clear();
    t->capped = false;
    t->reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) {
        std::string_view reason = rest.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
          reason.remove_suffix(1);
        t->reason = reason;
      }
    }
  }
  return size * count;
}

// Returning fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR. With maxBody 10, 8
// bytes held and a 5-byte chunk, 2 are kept and capped is set.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t take = std::min(n, t->maxBody - t->body.size());
  t->body.append(data, take);
  if (take < n) t->capped = true;  // stops the transfer; not a failure
  return take;
}

// Adds the certificates named by SSL_CERT_FILE and SSL_CERT_DIR to the store
// libcurl has already filled from the system's.
CURLcode addEnvironmentCertificates(CURL*, void* sslContext, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) X509_STORE_load_file(store, file);
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs && *dirs) {
    std::string_view rest(dirs);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // Empty segments, as in "a::b", are skipped.
      if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // A missing file is not our failure to report; leave no error behind for
  // the handshake to trip over.
  ERR_clear_error();
  return CURLE_OK;
}

// The global init must happen once per process before any handle is made; the constructor calls
// this first.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Held by shared_ptr so a context callback can hold a weak_ptr and find out whether the worker
// still exists.
struct HTTPClient::Worker {
  CURLM* multi = nullptr;
  std::mutex mu;
  std::vector<std::shared_ptr<Transfer>> incoming;  // guarded by mu
  bool stopping = false;                            // guarded by mu
  std::thread thread;

  void wake() { curl_multi_wakeup(multi); }
  void run();
};

// The worker owns the multi handle: only this thread adds, drives and
// removes transfers; other threads only queue work and wake it.
void HTTPClient::Worker::run() {
  // Touched only by this thread, so it needs no lock.
  std::vector<std::shared_ptr<Transfer>> active;
  // The handle is removed before the signal, so the woken coroutine never holds an attached
  // handle. Because erase shifts later entries, callers walk backwards or break right after.
  auto finish = [&](size_t i) {
    auto t = active[i];
    curl_multi_remove_handle(multi, t->easy);
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
    t->done.try_send(boost::system::error_code{});
  };
  for (;;) {
    bool stop;
    {
      std::lock_guard lock(mu);
      for (auto& t : incoming) {
        curl_multi_add_handle(multi, t->easy);
        active.push_back(std::move(t));
      }
      incoming.clear();
      stop = stopping;
    }
    // Backwards, so an erase does not skip the next entry. On stop, every transfer ends unfinished
    // with multiResult still OK, which get() reports as shutdown unless its context ended.
    for (size_t i = active.size(); i-- > 0;)
      if (stop || active[i]->cancelled) finish(i);
    if (stop) return;

    int running = 0;
    CURLMcode mr = curl_multi_perform(multi, &running);
    int queued = 0;
    // Each DONE message is matched to its Transfer by handle, which records the result and is
    // removed.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (size_t i = 0; i < active.size(); ++i)
        if (active[i]->easy == msg->easy_handle) {
          active[i]->finished = true;
          active[i]->result = msg->data.result;
          finish(i);
          break;
        }
    }
    // Waits up to a second; curl_multi_wakeup from wake() breaks the wait early, so queued work,
    // cancellation and stop are seen at once.
    if (mr == CURLM_OK) mr = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    // A multi-level error fails every active transfer with that code; the loop then carries on
    // with later ones.
    if (mr != CURLM_OK)
      while (!active.empty()) {
        active.back()->multiResult = mr;
        finish(active.size() - 1);
      }
  }
}

HTTPClient::HTTPClient() : worker_(std::make_shared<Worker>()) {
  initOnce();
  worker_->multi = curl_multi_init();
  // The raw pointer stays valid for the thread's life because the destructor joins before worker_
  // is released.
  worker_->thread = std::thread([w = worker_.get()] { w->run(); });
}

HTTPClient::~HTTPClient() {
  {
    std::lock_guard lock(worker_->mu);
    // Set under the same mutex get() checks, so a transfer is either queued before the flag and
    // finished by the worker, or refused.
    worker_->stopping = true;
  }
  worker_->wake();
  // Joined before the cleanup, since the thread still uses the multi handle until it returns.
  worker_->thread.join();
  curl_multi_cleanup(worker_->multi);
}


asio::awaitable<Result<HTTPResponse>> HTTPClient::get(ContextPtr ctx, std::string url, GetOptions opts) {
  const std::string prefix = "Get \"" + url + "\": ";
  // An already-ended context fails before any handle is made.
  if (ctx && ctx->done()) co_return ctx->err().wrap(prefix);

  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Transfer>(ex);
  t->maxBody = opts.maxBody;
  t->easy = curl_easy_init();
  if (!t->easy || !worker_->multi) co_return Error(prefix + "cannot start an HTTP client");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, such as alarms for name-lookup time-outs, inside a process
  // with other threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Both the first URL and every redirect target must be http or https; any other scheme fails the
  // transfer.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can undo
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, addEnvironmentCertificates);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  // A raw pointer is enough: the handle is a member of the Transfer, so the Transfer outlives
  // every callback.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  Context::Registration reg;
  if (ctx) {
    std::weak_ptr<Transfer> weakT = t;
    std::weak_ptr<Worker> weakW = worker_;
    // Weak pointers keep the callback from holding the transfer or worker alive; if either is gone
    // there is nothing to cancel.
    reg = ctx->onDone([weakT, weakW] {
      auto t = weakT.lock();
      auto w = weakW.lock();
      if (!t || !w) return;
      t->cancelled = true;
      w->wake();
    });
  }
  {
    std::lock_guard lock(worker_->mu);
    // Checked under the lock that the destructor takes to set the flag.
    if (worker_->stopping) co_return Error(prefix + "the HTTP client is shutting down");
    worker_->incoming.push_back(t);
  }
  worker_->wake();
  // Exactly one send arrives: finish() is the only sender and takes the transfer out of the active
  // list.
  co_await t->done.async_receive(asio::use_awaitable);
  reg.reset();

  // Cancellation and shutdown both leave multiResult OK, so the context is asked first to tell
  // them apart.
  if (!t->finished) {
    if (ctx && ctx->done()) co_return ctx->err().wrap(prefix);
    if (t->multiResult == CURLM_OK) co_return Error(prefix + "the HTTP client is shutting down");
    co_return Error(prefix + curl_multi_strerror(t->multiResult));
  }
  // A capped body ends as CURLE_WRITE_ERROR because onBody refused bytes; that is a cut body, not
  // a failure.
  if (t->result != CURLE_OK && !(t->result == CURLE_WRITE_ERROR && t->capped)) {
    // The error buffer holds libcurl's specific text when it wrote one; otherwise the generic text
    // for the code.
    std::string why = t->errorText[0] ? std::string(t->errorText) : std::string(curl_easy_strerror(t->result));
    co_return Error(prefix + why);
  }
  HTTPResponse resp;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.code);
  std::string reason = t->reason.empty() ? std::string(standardReason(resp.code)) : t->reason;
  // Code 204 with no reason phrase gives "204 No Content"; an unknown code such as 299 with no
  // phrase gives just "299".
  resp.status = std::to_string(resp.code) + (reason.empty() ? "" : " " + reason);
  resp.body = std::move(t->body);
  co_return resp;
}

}  // namespace mp
