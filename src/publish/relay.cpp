#include "publish/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/error_text.hpp"
#include "publish/detached.hpp"
#include "publish/forwarder.hpp"
#include "publish/pipe_pool.hpp"

namespace mp::publish {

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

// A direction whose last round moved less than this starts its next round
// with a plain read of at most this much: a request or an answer of a short
// exchange then costs one read and one write, where a pipe takes two splices
// and one more to learn that the queue is empty. A read that fills it is bulk
// data, and the rest of the round goes through a pipe.
constexpr size_t kProbeChunk = 16 * 1024;

// What one round of moving data ended with.
enum class Round { Drained, EndOfStream, Failed, NoSplice };

// One direction of `c`: `dir` 0 carries client to target, 1 target to client.
// The source's readiness bit is set when the connection starts with data
// likely there (a client's request right after connecting), which saves a
// wait for it.
Detached relay(std::shared_ptr<Connection> c, int dir) {
  const bool up = dir == 0;
  const int in = up ? c->client : c->target;
  const int out = up ? c->target : c->client;
  const uint8_t inBit = up ? Connection::kClientIn : Connection::kTargetIn;
  const uint8_t outBit = up ? Connection::kTargetOut : Connection::kClientOut;
  const uint8_t finalBit = up ? Connection::kClientFinal : Connection::kTargetFinal;
  const uint8_t self = up ? Connection::kUp : Connection::kDown;
  std::atomic<int64_t>& moved = up ? c->fwd->bytesIn : c->fwd->bytesOut;
  int64_t& movedHere = c->moved[dir];
  bool splicing = true;
  bool clean = false;  // ended by the source's end of stream, all of it passed on
  int failure = 0;     // the errno that ended this direction
  bool failedWriting = false;
  bool small = true;  // the last round moved less than kProbeChunk

  for (;;) {
    // Once closed, `in` and `out` may already name other sockets: every
    // wait is followed by a check.
    if (!(c->ready & inBit) && !co_await c->readiness(dir, inBit)) break;

    // One round: move chunks until the source has nothing more right now.
    bool probing = splicing && small;
    Pipe pipe = splicing && !probing ? pipe_pool::take() : Pipe();
    Buffer buf = pipe ? Buffer() : takeBuffer();
    Round round = Round::Drained;
    bool broken = false;
    int64_t roundBytes = 0;
    for (;;) {
      const size_t want = probing ? kProbeChunk : kSpliceChunk;
      ssize_t n = pipe ? ::splice(in, nullptr, pipe.writeEnd(), nullptr, want, kSpliceFlags)
                       : ::recv(in, buf.get(), want, 0);
      if (n == 0) {
        round = Round::EndOfStream;
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          c->ready &= static_cast<uint8_t>(~inBit);
          break;
        }
        // A socket type without splice support: carry on with buffers.
        round = pipe && errno == EINVAL ? Round::NoSplice : Round::Failed;
        failure = errno;
        break;
      }
      roundBytes += n;
      // A short recv means the socket's queue is empty: wait for more rather
      // than asking again. Edge-triggered readiness reports every arrival,
      // so nothing that comes later is missed, as long as the bit is cleared
      // now: an arrival while the write below waits sets it again. Not so for
      // splice: it stops early when the pipe runs out of slots for the
      // queue's segments, with bytes still queued; a sender whose window is
      // then full sends nothing more, no edge comes, and both would wait for
      // ever. Splice asks until EAGAIN.
      //
      // When the peer had finished sending before this read, everything it
      // sent was queued already (its end comes in order, after its data), so
      // a short read has taken the last byte: the end of stream is known
      // without one more call to be told so. The bytes are then held back
      // (MSG_MORE) for the shutdown or close that follows, which sends them
      // with the end in one segment: the receiver wakes once for both.
      const bool drained = !pipe && static_cast<size_t>(n) < want;
      const bool last = drained && (c->ready & finalBit);
      if (drained && !last) c->ready &= static_cast<uint8_t>(~inBit);
      const int sendFlags = MSG_NOSIGNAL | (last ? MSG_MORE : 0);
      size_t left = static_cast<size_t>(n);
      size_t off = 0;
      while (left > 0) {
        if (up && !c->targetNoDelay) c->beforeTargetWrite();
        ssize_t m = pipe ? ::splice(pipe.readEnd(), nullptr, out, nullptr, left, kSpliceFlags)
                         : ::send(out, buf.get() + off, left, sendFlags);
        if (m > 0) {
          moved.fetch_add(m, std::memory_order_relaxed);
          movedHere += m;
          left -= static_cast<size_t>(m);
          off += static_cast<size_t>(m);
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) {
          c->ready &= static_cast<uint8_t>(~outBit);
          if (co_await c->readiness(dir, outBit)) continue;
        }
        if (m < 0) failure = errno;
        failedWriting = true;
        broken = true;
        break;
      }
      if (broken) break;
      if (drained) {
        if (last) round = Round::EndOfStream;
        break;
      }
      if (probing) {
        // A full probe: bulk data, so the rest of the round is spliced.
        probing = false;
        if ((pipe = pipe_pool::take())) giveBuffer(std::move(buf));
      }
    }
    small = roundBytes < static_cast<int64_t>(kProbeChunk);
    if (broken) break;  // the pipe may still hold bytes: closed, not pooled
    pipe_pool::give(std::move(pipe));
    giveBuffer(std::move(buf));
    if (round == Round::EndOfStream) {
      clean = true;
      break;
    }
    if (round == Round::Failed) break;
    if (round == Round::NoSplice) {
      splicing = false;
      c->ready |= inBit;
    }
  }
  // Stopped or closed meanwhile: the sockets are gone already.
  if (c->closed) co_return;
  if (clean) {
    if (!c->ended) c->endedFirst = self;
    c->ended |= self;
    // The peer on the other side learns that nothing more comes and may
    // still answer; a half-closing client keeps reading until it has.
    if (c->ended == (Connection::kUp | Connection::kDown)) {
      c->close();
      co_return;
    }
    if (::shutdown(out, SHUT_WR) == 0) co_return;
    failure = errno;
    failedWriting = true;
  }
  // An error or reset in this direction: no byte can move any more, so
  // nothing is kept waiting.
  const bool clientSide = up != failedWriting;  // reading from the client, or writing to it
  if (!failure) failure = ECONNRESET;  // a write that took nothing and said nothing
  c->close(endReasonOf(failure), std::string(clientSide ? "client: " : "target: ") + errorText(failure));
}

}  // namespace

void startRelays(const std::shared_ptr<Connection>& c) {
  relay(c, 0);
  // The first relay may already have ended the connection.
  if (!c->closed) relay(c, 1);
}

}  // namespace mp::publish
