#include "publish/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <vector>

#include "publish/pipe_pool.hpp"

namespace mp::publish {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Buffers for the path without splice, pooled per thread like the pipes and
// held only while a chunk is in flight.
using Buffer = std::unique_ptr<char[]>;
constexpr size_t kMaxIdleBuffers = 8;
thread_local std::vector<Buffer> idleBuffers;

Buffer takeBuffer() {
  if (idleBuffers.empty()) return Buffer(new char[kSpliceChunk]);
  Buffer b = std::move(idleBuffers.back());
  idleBuffers.pop_back();
  return b;
}

void giveBuffer(Buffer b) {
  if (b && idleBuffers.size() < kMaxIdleBuffers) idleBuffers.push_back(std::move(b));
}

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// What one round of moving data ended with.
enum class Round { Drained, Ended, NoSplice };

}  // namespace

asio::awaitable<void> relay(tcp::socket& from, tcp::socket& to, std::atomic<int64_t>& moved, bool dataLikely) {
  const int in = from.native_handle();
  const int out = to.native_handle();
  bool splicing = true;
  bool ready = dataLikely;
  boost::system::error_code ec;

  for (;;) {
    if (!ready) {
      co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }

    // One round: move chunks until the source has nothing more right now.
    Pipe pipe = splicing ? pipe_pool::take() : Pipe();
    Buffer buf = pipe ? Buffer() : takeBuffer();
    Round round = Round::Drained;
    for (;;) {
      ssize_t n = pipe ? ::splice(in, nullptr, pipe.writeEnd(), nullptr, kSpliceChunk, kSpliceFlags)
                       : ::recv(in, buf.get(), kSpliceChunk, 0);
      if (n == 0) {
        round = Round::Ended;
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        // A socket type without splice support: carry on with buffers.
        round = pipe && errno == EINVAL ? Round::NoSplice : Round::Ended;
        break;
      }
      size_t left = static_cast<size_t>(n);
      size_t off = 0;
      while (left > 0) {
        ssize_t m = pipe ? ::splice(pipe.readEnd(), nullptr, out, nullptr, left, kSpliceFlags)
                         : ::send(out, buf.get() + off, left, MSG_NOSIGNAL);
        if (m > 0) {
          moved.fetch_add(m, std::memory_order_relaxed);
          left -= static_cast<size_t>(m);
          off += static_cast<size_t>(m);
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) {
          co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) continue;
        }
        // The destination is gone; the pipe may still hold bytes, so it is
        // closed rather than pooled.
        co_return;
      }
      // A short read means the socket's queue is empty: wait for more rather
      // than asking again.
      if (static_cast<size_t>(n) < kSpliceChunk) break;
    }
    pipe_pool::give(std::move(pipe));
    giveBuffer(std::move(buf));
    if (round == Round::Ended) co_return;
    if (round == Round::NoSplice) {
      splicing = false;
      ready = true;
      continue;
    }
    ready = false;
  }
}

}  // namespace mp::publish
