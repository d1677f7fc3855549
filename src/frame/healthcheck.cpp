#include "frame/healthcheck.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/net.hpp"

namespace asio = boost::asio;

namespace mp::frame {

namespace {

constexpr const char* kURL = "http://127.0.0.1:8080/healthz";

asio::awaitable<Status> probe(ContextPtr ctx) {
  std::string prefix = std::string("Get \"") + kURL + "\": ";
  auto sock = co_await net::dial("127.0.0.1", "8080", {std::chrono::seconds(0), ctx, nullptr});
  if (!sock) co_return sock.error().wrap(prefix);
  auto stream = std::make_shared<net::tcp::socket>(std::move(*sock));
  // reg is kept in scope so it lasts while the write and the read are awaited.
  auto reg = cancelWhenDone(ctx, stream);
  std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(*stream, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  asio::streambuf buf;
  if (!ec) co_await asio::async_read_until(*stream, buf, "\r\n", asio::redirect_error(asio::use_awaitable, ec));
  // Checked before ec so that a time-out reports the deadline rather than whatever error the
  // cut-short I/O left.
  if (ctx->done())
    co_return Error(prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  if (ec) co_return Error(prefix + (ec == asio::error::eof ? "EOF" : ec.message()));
  std::string line(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  line = line.substr(0, line.find("\r\n"));
  // "HTTP/1.1 200 OK" -> "200 OK"
  auto sp = line.find(' ');
  std::string status = sp == std::string::npos ? line : line.substr(sp + 1);
  // "HTTP/1.1 200 OK" leaves "200 OK", which passes; "2001" or "404 Not Found" fail with that
  // status text.
  if (status.rfind("200", 0) == 0 && (status.size() == 3 || status[3] == ' ')) co_return std::nullopt;
  co_return Error("unexpected status: " + status);
}

}  // namespace

Status healthcheck() {
  asio::io_context io;
  auto ctx = Context::background()->withTimeout(io.get_executor(), std::chrono::seconds(3));
  auto fut = asio::co_spawn(io, probe(ctx), asio::use_future);
  io.run();
  // get hands back probe's Status once run has drained the io_context.
  return fut.get();
}

}  // namespace mp::frame
