#include "frame/server.hpp"
#include "frame/url_escape.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sys/socket.h>

#include "base/log.hpp"
#include "base/net.hpp"
#include "base/text.hpp"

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
// Handlers read at most 512 KiB of a body; anything beyond this is refused whole.
constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;
constexpr auto kHeaderTimeout = 5s;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// Answers the server gives before any handler runs (malformed or oversized
// requests); they carry the security headers like every other answer, and
// close the connection.
http::response<http::string_body> closingAnswer(http::status status, const char* type, std::string body) {
  Response w;
  addSecurityHeaders(w);
  http::response<http::string_body> res{status, 11};
  for (const auto& [k, v] : w.headers) res.set(k, v);
  res.set(http::field::content_type, type);
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

bool isMeshAddress(const asio::ip::address& a) {
  if (!a.is_v6()) return false;
  return (a.to_v6().to_bytes()[0] & 0xFE) == 0x02;
}

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::io_context& io;
  HandlerFn handler;
  std::unique_ptr<tcp::acceptor> acceptor;
  // An operator who names a mesh address on purpose is served there.
  bool meshListenAllowed = false;
  ContextPtr ctx = Context::background();

  struct Conn {
    asio::strand<asio::any_io_executor> strand;
    beast::tcp_stream stream;
    bool idle = true;
    Conn(asio::strand<asio::any_io_executor> s, tcp::socket sock)
        : strand(s), stream(std::move(sock)) {}
  };
  std::mutex mu;
  std::condition_variable drained;
  bool shuttingDown = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::weak_ptr<Conn>> conns;

  explicit State(asio::io_context& io, HandlerFn h) : io(io), handler(std::move(h)) {}

  void closeConn(const std::shared_ptr<Conn>& c) {
    asio::post(c->strand, [c] {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.socket().close(ignored);
    });
  }

  asio::awaitable<void> session(std::shared_ptr<Conn> c, uint64_t id);
  asio::awaitable<bool> handleOne(Conn& c, http::request<http::string_body>& req, bool& keepAlive);
};

Server::Server(asio::io_context& io, HandlerFn handler)
    : state_(std::make_shared<State>(io, std::move(handler))) {}

Server::~Server() = default;

Status Server::listen(const std::string& address) {
  auto split = net::splitHostPort(address);
  if (!split) return Error("listen tcp " + address + ": " + split.error().message);
  auto [host, portText] = *split;
  int port = 0;
  try {
    size_t used = 0;
    port = portText.empty() ? 0 : std::stoi(portText, &used);
    if ((!portText.empty() && used != portText.size()) || port < 0 || port > 65535) throw std::out_of_range("port");
  } catch (...) {
    return Error("listen tcp " + address + ": address " + portText + ": invalid port");
  }
  tcp::endpoint ep;
  bool dual = false;
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    dual = true;
  } else {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(state_->io);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty())
        return Error("listen tcp " + address + ": lookup " + host + ": no such host");
      addr = results.begin()->endpoint().address();
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) {
          addr = r.endpoint().address();
          break;
        }
    }
    ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
    state_->meshListenAllowed = isMeshAddress(addr);
  }
  auto acc = std::make_unique<tcp::acceptor>(state_->io);
  boost::system::error_code ec;
  auto fail = [&](const char* op) {
    return Error("listen tcp " + address + ": " + op + ": " + lowerFirst(ec.message()));
  };
  acc->open(ep.protocol(), ec);
  if (ec) return fail("socket");
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (dual) acc->set_option(asio::ip::v6_only(false), ec);
  acc->bind(ep, ec);
  if (ec) return fail("bind");
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  state_->acceptor = std::move(acc);
  return std::nullopt;
}

int Server::port() const { return state_->acceptor ? state_->acceptor->local_endpoint().port() : 0; }

asio::awaitable<void> Server::serve() {
  auto st = state_;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await st->acceptor->async_accept(asio::make_strand(st->io),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!st->acceptor->is_open() || ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: back off briefly, as servers do.
      asio::steady_timer t(st->io, 50ms);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    boost::system::error_code lec;
    auto local = sock.local_endpoint(lec);
    // The API has no login: it must never answer on the mesh address.
    if (lec || (isMeshAddress(local.address()) && !st->meshListenAllowed)) {
      sock.close(lec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), lec);
    auto strand = asio::strand<asio::any_io_executor>(sock.get_executor());
    auto conn = std::make_shared<State::Conn>(strand, std::move(sock));
    uint64_t id;
    {
      std::lock_guard lock(st->mu);
      if (st->shuttingDown) continue;
      id = st->nextId++;
      st->conns[id] = conn;
    }
    asio::co_spawn(strand, st->session(conn, id), [st, id](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          logLine(std::string("http: panic serving connection: ") + ex.what());
        } catch (...) {
        }
      }
      std::lock_guard lock(st->mu);
      st->conns.erase(id);
      if (st->conns.empty()) st->drained.notify_all();
    });
  }
}

void Server::shutdown(std::chrono::milliseconds grace) {
  auto st = state_;
  std::vector<std::shared_ptr<State::Conn>> idle, all;
  {
    std::lock_guard lock(st->mu);
    st->shuttingDown = true;
    for (auto& [id, w] : st->conns)
      if (auto c = w.lock()) all.push_back(c);
  }
  asio::post(st->io, [st] {
    boost::system::error_code ec;
    if (st->acceptor) st->acceptor->close(ec);
  });
  for (auto& c : all) {
    asio::post(c->strand, [st, c] {
      if (c->idle) st->closeConn(c);
    });
  }
  // After the grace period nothing is left open.
  auto timer = std::make_shared<asio::steady_timer>(st->io, grace);
  timer->async_wait([st, timer](boost::system::error_code) {
    std::vector<std::shared_ptr<State::Conn>> left;
    {
      std::lock_guard lock(st->mu);
      for (auto& [id, w] : st->conns)
        if (auto c = w.lock()) left.push_back(c);
    }
    for (auto& c : left) st->closeConn(c);
  });
}

void Server::waitDrained(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  state_->drained.wait_for(lock, limit, [&] { return state_->conns.empty(); });
}

asio::awaitable<void> Server::State::session(std::shared_ptr<Conn> c, uint64_t) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    c->idle = true;
    {
      std::lock_guard lock(mu);
      if (shuttingDown) break;
    }
    c->stream.expires_after(kHeaderTimeout);
    co_await http::async_read_header(c->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    c->idle = false;
    if (ec == http::error::header_limit) {
      auto res = closingAnswer(http::status::request_header_fields_too_large, "text/plain; charset=utf-8",
                               "431 Request Header Fields Too Large");
      c->stream.expires_after(5s);
      co_await http::async_write(c->stream, res, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (ec && ec != http::error::body_limit) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
          buf.size() > 0) {
        // Malformed request: answer it as plain text and hang up.
        auto res = closingAnswer(http::status::bad_request, "text/plain; charset=utf-8", "400 Bad Request");
        c->stream.expires_after(5s);
        co_await http::async_write(c->stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    c->stream.expires_never();
    if (!ec && !parser.is_done())
      co_await http::async_read(c->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      // Handlers read at most 512 KiB; a body far beyond that is refused whole.
      auto res = closingAnswer(http::status::payload_too_large, "application/json",
                               "{\"error\":\"http: request body too large\"}\n");
      co_await http::async_write(c->stream, res, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (ec) break;
    auto req = parser.release();
    bool keepAlive = req.keep_alive();
    bool ok = co_await handleOne(*c, req, keepAlive);
    if (!ok || !keepAlive) break;
  }
  beast::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c->stream.socket().close(ignored);
}

asio::awaitable<bool> Server::State::handleOne(Conn& c, http::request<http::string_body>& req, bool& keepAlive) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string_view target = r.target;
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  r.path = unescapeURL(target.substr(0, q), false);
  if (r.path.empty() || r.path.front() != '/') r.path = "/" + r.path;
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req.body());
  r.ctx = ctx->child();

  // The request's context ends when the client hangs up while the handler runs.
  auto watchDone = std::make_shared<asio::experimental::channel<void(boost::system::error_code)>>(c.strand, 1);
  bool handlerDone = false;
  auto reqCtx = r.ctx;
  asio::co_spawn(
      c.strand,
      [&c, &handlerDone, reqCtx, watchDone]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await c.stream.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (!handlerDone) {
          char b;
          ssize_t n = ::recv(c.stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
          if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) reqCtx->cancel();
        }
        watchDone->try_send(boost::system::error_code{});
      },
      asio::detached);

  Response w;
  try {
    co_await handler(r, w);
  } catch (const std::exception& e) {
    logLine(std::string("http: panic serving ") + r.method + " " + r.path + ": " + e.what());
    w = Response{};
    addSecurityHeaders(w);
    w.status = 500;
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.body = "500 Internal Server Error\n";
    keepAlive = false;
  }
  handlerDone = true;
  boost::system::error_code ignored;
  c.stream.socket().cancel(ignored);
  co_await watchDone->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  bool clientGone = reqCtx->done();
  reqCtx->cancel();
  if (clientGone && !c.stream.socket().is_open()) co_return false;

  http::response<http::string_body> res{static_cast<http::status>(w.status), req.version()};
  for (const auto& [k, v] : w.headers) res.set(k, v);
  bool head = req.method() == http::verb::head;
  bool noBody = w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
  if (noBody) {
    w.body.clear();
  } else {
    res.content_length(w.body.size());
  }
  if (!head) res.body() = std::move(w.body);
  {
    std::lock_guard lock(mu);
    if (shuttingDown) keepAlive = false;
  }
  res.keep_alive(keepAlive);
  beast::error_code ec;
  http::serializer<false, http::string_body> sr{res};
  if (head) sr.split(true);
  if (head) {
    co_await http::async_write_header(c.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(c.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec;
}

}  // namespace mp::frame
