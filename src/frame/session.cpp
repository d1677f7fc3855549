#include "frame/session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "frame/exchange.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace mp::frame {

namespace {

// A single header line longer than 64 KiB makes the parser throw instead of
// failing; keeping the whole header block below that turns it into a 431.
constexpr std::size_t kHeaderLimit = 60 * 1024;
// A body beyond this is refused whole; below it, only the first
// kMaxBodyRead bytes are kept (see KeptBody).
constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;
constexpr auto kHeaderTimeout = 5s;

// A request body of which only the first kMaxBodyRead bytes are kept: no
// endpoint reads further, and a client announcing megabytes gets nothing
// reserved for them. What is kept is charged to the server's body budget
// until the request is done.
struct KeptBody {
  struct value_type {
    std::string data;
    std::shared_ptr<BodyBudget> budget;
    size_t charged = 0;

    value_type() = default;
    value_type(value_type&& o) noexcept
        : data(std::move(o.data)), budget(std::move(o.budget)), charged(std::exchange(o.charged, 0)) {}
    value_type& operator=(value_type&&) = delete;
    ~value_type() {
      if (budget && charged) budget->give(charged);
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        std::size_t room = kMaxBodyRead - std::min(kMaxBodyRead, body_.data.size());
        std::size_t keep = std::min(room, b.size());
        if (body_.data.size() + keep > body_.data.capacity()) {
          // Charged by capacity, which is what the memory costs.
          std::size_t want = std::min(kMaxBodyRead, std::max({body_.data.capacity() * 2,
                                                               body_.data.size() + keep, std::size_t{4096}}));
          if (body_.budget && !body_.budget->take(want - body_.charged)) {
            ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
            return n;
          }
          body_.data.reserve(want);
          if (body_.budget) body_.charged = want;
        }
        body_.data.append(static_cast<const char*>(b.data()), keep);
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Ends the request's context when the client hangs up while the handler
// runs, so long work on its behalf stops. Completes `done` when it stops
// watching (the handler finished and cancelled the wait, or the client went).
asio::awaitable<void> watchClient(std::shared_ptr<Connection> c, const bool& handlerDone, ContextPtr reqCtx,
                                  std::shared_ptr<asio::experimental::channel<void(boost::system::error_code)>> done) {
  boost::system::error_code ec;
  co_await c->stream.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (!handlerDone) {
    char b;
    ssize_t n = ::recv(c->stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) reqCtx->cancel();
  }
  done->try_send(boost::system::error_code{});
}

// One request through the route table and its answer back. False when the
// connection is to end: the client went, the write failed, or the answer
// said it closes.
asio::awaitable<bool> handleOne(std::shared_ptr<Connection> c, const SessionSettings& s, BeastRequest& req,
                                bool keepAlive) {
  Request r = toRequest(req);
  r.ctx = s.serverCtx->child();

  auto watchDone = std::make_shared<asio::experimental::channel<void(boost::system::error_code)>>(c->strand, 1);
  bool handlerDone = false;
  auto reqCtx = r.ctx;
  asio::co_spawn(c->strand, watchClient(c, handlerDone, reqCtx, watchDone), asio::detached);

  Response w;
  try {
    co_await (*s.handler)(r, w);
  } catch (const std::exception& e) {
    logLine("http: panic serving " + r.method + " " + text::quote(r.path) + ": " + e.what());
    w = Response{};
    addSecurityHeaders(w);
    w.status = 500;
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.body = "500 Internal Server Error\n";
    keepAlive = false;
  }
  // The watch may still reference handlerDone: stop it and wait for it.
  handlerDone = true;
  boost::system::error_code ignored;
  c->stream.socket().cancel(ignored);
  co_await watchDone->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  bool clientGone = reqCtx->done();
  reqCtx->cancel();
  if (clientGone && !c->stream.socket().is_open()) co_return false;

  if (s.shuttingDown()) keepAlive = false;
  Answer a = toAnswer(std::move(w), req.version(), req.method() == http::verb::head, keepAlive);
  beast::error_code ec;
  http::serializer<false, http::string_body> sr{a.response};
  if (a.headerOnly) {
    sr.split(true);
    co_await http::async_write_header(c->stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(c->stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec && keepAlive;
}

asio::awaitable<void> writeClosing(Connection& c, const BeastResponse& res) {
  beast::error_code ec;
  c.stream.expires_after(5s);
  co_await http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

void Connection::close() {
  asio::post(strand, [self = shared_from_this()] {
    beast::error_code ignored;
    self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    self->stream.socket().close(ignored);
  });
}

asio::awaitable<void> runSession(std::shared_ptr<Connection> c, SessionSettings s) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<KeptBody> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    c->idle = true;
    if (s.shuttingDown()) break;
    auto deadline = std::chrono::steady_clock::now() + s.requestTimeout;
    c->stream.expires_after(std::min<std::chrono::steady_clock::duration>(kHeaderTimeout, s.requestTimeout));
    co_await http::async_read_header(c->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    c->idle = false;
    if (ec == http::error::header_limit) {
      co_await writeClosing(*c, closingAnswer(http::status::request_header_fields_too_large,
                                              "text/plain; charset=utf-8", "431 Request Header Fields Too Large"));
      break;
    }
    if (ec && ec != http::error::body_limit) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset && buf.size() > 0) {
        // Malformed request: answer it as plain text and hang up.
        co_await writeClosing(*c, closingAnswer(http::status::bad_request, "text/plain; charset=utf-8",
                                                "400 Bad Request"));
      }
      break;
    }
    if (!ec) {
      // HTTP/1.1 names exactly one host; which one decides who may ask.
      const auto& h = parser.get();
      auto hosts = h.version() >= 11 ? h.count(http::field::host) : 1;
      if (hosts != 1) {
        co_await writeClosing(*c, closingAnswer(http::status::bad_request, "text/plain; charset=utf-8",
                                                hosts == 0 ? "400 Bad Request: missing required Host header"
                                                           : "400 Bad Request: too many Host headers"));
        break;
      }
    }
    c->stream.expires_at(deadline);
    // The header may have needed a large buffer; a thousand idle or
    // trickling connections must not each keep one.
    buf.shrink_to_fit();
    parser.get().body().budget = s.bodies;
    if (!ec && !parser.is_done())
      co_await http::async_read(c->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      // Handlers read at most 512 KiB; a body far beyond that is refused whole.
      co_await writeClosing(*c, closingAnswer(http::status::payload_too_large, "application/json",
                                              "{\"error\":\"http: request body too large\"}\n"));
      break;
    }
    if (ec == boost::system::errc::not_enough_memory) {
      // Every body the server may hold is taken: come back later. What this
      // one held goes back before the client hears of it.
      { auto dropped = parser.release(); }
      co_await writeClosing(*c, closingAnswer(http::status::service_unavailable, "application/json",
                                              "{\"error\":\"too many request bodies in progress\"}\n"));
      break;
    }
    if (ec) break;
    c->stream.expires_never();
    // `parsed` keeps the body's charge until the answer is written.
    auto parsed = parser.release();
    BeastRequest req{std::move(parsed.base()), std::move(parsed.body().data)};
    bool keepAlive = req.keep_alive();
    if (!co_await handleOne(c, s, req, keepAlive)) break;
  }
  beast::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c->stream.socket().close(ignored);
}

}  // namespace mp::frame
