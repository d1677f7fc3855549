#include "publish/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "publish/detached.hpp"
#include "publish/forwarder.hpp"
#include "publish/pipe_pool.hpp"

namespace mp::publish {

using tcp = boost::asio::ip::tcp;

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
enum class Round { Drained, EndOfStream, Failed, NoSplice };

// One direction, from `from` to `to`, which is `self` of Connection's
// direction bits. `dataLikely` tries the source before waiting for it, which
// saves a readiness round trip when the peer has already sent something (a
// client's request right after connecting).
Detached relay(std::shared_ptr<Connection> c, tcp::socket& from, tcp::socket& to, std::atomic<int64_t>& moved,
               bool dataLikely, uint8_t self) {
  const int in = from.native_handle();
  const int out = to.native_handle();
  bool splicing = true;
  bool ready = dataLikely;
  bool clean = false;  // ended by the source's end of stream, all of it passed on

  for (;;) {
    if (!ready && co_await WaitFor(from, tcp::socket::wait_read)) break;

    // One round: move chunks until the source has nothing more right now.
    Pipe pipe = splicing ? pipe_pool::take() : Pipe();
    Buffer buf = pipe ? Buffer() : takeBuffer();
    Round round = Round::Drained;
    bool broken = false;
    for (;;) {
      ssize_t n = pipe ? ::splice(in, nullptr, pipe.writeEnd(), nullptr, kSpliceChunk, kSpliceFlags)
                       : ::recv(in, buf.get(), kSpliceChunk, 0);
      if (n == 0) {
        round = Round::EndOfStream;
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        // A socket type without splice support: carry on with buffers.
        round = pipe && errno == EINVAL ? Round::NoSplice : Round::Failed;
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
        if (m < 0 && errno == EAGAIN && !co_await WaitFor(to, tcp::socket::wait_write)) continue;
        broken = true;
        break;
      }
      if (broken) break;
      // A short read means the socket's queue is empty: wait for more rather
      // than asking again.
      if (static_cast<size_t>(n) < kSpliceChunk) break;
    }
    if (broken) break;  // the pipe may still hold bytes: closed, not pooled
    pipe_pool::give(std::move(pipe));
    giveBuffer(std::move(buf));
    if (round == Round::EndOfStream) {
      clean = true;
      break;
    }
    if (round == Round::Failed) break;
    ready = round == Round::NoSplice;
    if (ready) splicing = false;
  }
  // Stopped or closed meanwhile: the sockets are gone already.
  if (c->closed) co_return;
  if (clean) {
    c->ended |= self;
    // The peer on the other side learns that nothing more comes and may
    // still answer; a half-closing client keeps reading until it has.
    if (c->ended != (Connection::kUp | Connection::kDown) && ::shutdown(out, SHUT_WR) == 0) co_return;
  }
  // Both directions done, or an error or reset in this one: no byte can
  // move any more, so nothing is kept waiting.
  c->close();
}

}  // namespace

void startRelays(const std::shared_ptr<Connection>& c) {
  relay(c, c->client, c->target, c->fwd->bytesIn, true, Connection::kUp);
  // The first relay may already have ended the connection.
  if (!c->closed) relay(c, c->target, c->client, c->fwd->bytesOut, false, Connection::kDown);
}

}  // namespace mp::publish
